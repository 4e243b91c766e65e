#!/usr/bin/env python3
"""Fixed cost of one Table.search: p50 latency of BM25, dense and hybrid top-10 calls (and a hybrid
call with facets and snippets) on a small on-disk hybrid table, where the retrieval itself is short
and what a search does around it (argument checks, admission, the reads of the table's files)
dominates. A second build of this module (NYVALO_BENCH_OLD, the folder holding an older
_nyvalo_sdk) runs in the same run, the two builds taking turns (A B A B ...), so that a change is
measured against what it replaces under the same load.

Each turn is a child process pinned to one CPU (both builds import the module by the same name);
every child makes the same table from the same seed (NYVALO_BENCH_DOCS documents of 12 words from
a 2,000-word vocabulary, a 64-d vector and a "cat" metadata field), twice: added by add_arrow, and
bulk-ingested (begin_bulk_ingest, add_arrow, finish_bulk_ingest: its indexes/build_status.json
says "ready"); then the database is reopened so that the tables are read from their files. Per
turn, table and kind of call: the p50 of
NYVALO_BENCH_QUERIES calls after one warm-up pass, and a digest of every answer (ids, scores,
facets, snippets), compared between the builds (a speed change changes no answer).

Usage: PYTHONPATH=<venv site-packages> python bench/python/bench_search_fixed_cost.py
NYVALO_BENCH_DOCS (default 2000), NYVALO_BENCH_QUERIES (default 2000), NYVALO_BENCH_TURNS (default
3 per build), NYVALO_BENCH_OLD.
"""
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "2000"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "2000"))
TURNS = int(os.environ.get("NYVALO_BENCH_TURNS", "3"))
OLD = os.environ.get("NYVALO_BENCH_OLD", "")
DIM = 64
TOP_K = 10
KINDS = ["bm25", "dense", "hybrid", "hybrid+facets+snippets"]
TABLES = ["added", "bulk"]


def make_set():
    rng = np.random.default_rng(5)
    words = [f"w{i}" for i in range(2000)]
    texts = [" ".join(rng.choice(words, 12)) for _ in range(DOCS)]
    vectors = rng.standard_normal((DOCS, DIM)).astype(np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    cats = [f"c{i % 7}" for i in range(DOCS)]
    queries = [" ".join(rng.choice(words, 2)) for _ in range(QUERIES)]
    qvecs = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    qvecs /= np.linalg.norm(qvecs, axis=1, keepdims=True)
    return texts, vectors, cats, queries, [q.tolist() for q in qvecs]


def calls(table, kind):
    if kind == "bm25":
        return lambda q, v: table.search(q, top_k=TOP_K, strategy="bm25")
    if kind == "dense":
        return lambda q, v: table.search("", top_k=TOP_K, strategy="dense", query_vector=v)
    if kind == "hybrid":
        return lambda q, v: table.search(q, top_k=TOP_K, strategy="hybrid", query_vector=v)
    return lambda q, v: table.search(q, top_k=TOP_K, strategy="hybrid", query_vector=v, facets=["cat"],
                                     highlight=True)


def child():
    import pyarrow as pa
    import _nyvalo_sdk as sdk

    texts, vectors, cats, queries, qvecs = make_set()
    out = {}
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "db")
        db = sdk.local(path)
        rows = {"text": texts, "embedding": list(vectors), "cat": cats}
        db.create_table("added", mode="hybrid").add_arrow(pa.table(rows))
        bulk = db.create_table("bulk", mode="hybrid")
        db.begin_bulk_ingest("bulk")
        bulk.add_arrow(pa.table({"id": np.arange(DOCS, dtype=np.int64), **rows}))
        db.finish_bulk_ingest("bulk")
        del bulk, db
        db = sdk.local(path)
        for name, kind in [(name, kind) for name in TABLES for kind in KINDS]:
            search = calls(db.table(name), kind)
            digest = hashlib.sha256()
            for q, v in zip(queries, qvecs):
                r = search(q, v)
                frame = r.to_pandas()
                digest.update(np.asarray(frame["id"], dtype=np.int64).tobytes())
                digest.update(np.asarray(frame["score"], dtype=np.float32).tobytes())
                digest.update(json.dumps([r.facets, r.snippets], sort_keys=True).encode())
            times = []
            for q, v in zip(queries, qvecs):
                start = time.perf_counter_ns()
                search(q, v)
                times.append(time.perf_counter_ns() - start)
            out[f"{name} {kind}"] = {"p50_us": statistics.median(times) / 1000, "answers": digest.hexdigest()[:16]}
    return out


def run_child(module_path):
    env = dict(os.environ)
    if module_path:
        env["PYTHONPATH"] = module_path
    proc = subprocess.run([sys.executable, __file__, "--child"], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        tail = proc.stderr.strip().splitlines()
        return {"error": tail[-1] if tail else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    if sys.argv[1:] == ["--child"]:
        print(json.dumps(child()))
        return
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[-1:])
    print(f"{DOCS} documents, {QUERIES} queries per kind, top {TOP_K}, one CPU ({cpus[-1]}), "
          f"{TURNS} turns per build; load {os.getloadavg()[0]:.1f}")
    sides = [("new", os.environ.get("PYTHONPATH", ""))] + ([("old", OLD)] if OLD else [])
    turns = {name: [] for name, _ in sides}
    for turn in range(TURNS):
        for name, path in sides:
            result = run_child(path)
            if "error" in result:
                print(f"turn {turn + 1} {name}: error: {result['error']}")
                continue
            turns[name].append(result)
            print(f"turn {turn + 1} {name:<4} " +
                  "  ".join(f"{key} {value['p50_us']:.1f}" for key, value in result.items()), flush=True)
    print(f"load after {os.getloadavg()[0]:.1f}")
    for kind in [f"{name} {kind}" for name in TABLES for kind in KINDS]:
        line = f"{kind:<30}"
        for name, _ in sides:
            p50s = [t[kind]["p50_us"] for t in turns[name]]
            if p50s:
                line += f"  {name} p50 {statistics.median(p50s):7.1f} us (turns {min(p50s):.1f}-{max(p50s):.1f})"
        if OLD and turns["new"] and turns["old"]:
            answers = {t[kind]["answers"] for name, _ in sides for t in turns[name]}
            line += "  answers " + ("identical" if len(answers) == 1 else "DIFFER")
        print(line)


if __name__ == "__main__":
    main()
