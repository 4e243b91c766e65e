#!/usr/bin/env python3
"""Fixed cost per query of Table.search: queries per second of one dense top-10 search per call
at the default breadth on a small table (where the walk itself is short and the cost around it
dominates) and a larger one, beside hnswlib (M 16, ef_construction 200, ef 64) on the same
vectors in the same run. Optionally a second build of this module (NYVALO_BENCH_OLD, the folder
holding an older _nyvalo_sdk) runs beside them, so that a change is measured against what it
replaces in the same run.

Each side runs in a child process pinned to one CPU (the module is imported by the same name by
both builds); every child makes the same data from the same seed. Per size and side:
- q/s of `table.search("", top_k=10, strategy="dense", query_vector=<list>)` (the result object
  only), and of the same followed by reading the ids (`.to_pandas()["id"]`);
- the ids and scores of every query, compared between the two builds (a speed change changes no
  answer).

Usage: PYTHONPATH=<venv site-packages> <peer venv>/bin/python bench/python/bench_query_overhead.py
NYVALO_BENCH_SIZES (default "2000,100000"), NYVALO_BENCH_DIM (default 64), NYVALO_BENCH_QUERIES
(default 2000), NYVALO_BENCH_ROUNDS (default 3; the best round is reported) and NYVALO_BENCH_OLD.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

SIZES = [int(s) for s in os.environ.get("NYVALO_BENCH_SIZES", "2000,100000").split(",")]
DIM = int(os.environ.get("NYVALO_BENCH_DIM", "64"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "2000"))
ROUNDS = int(os.environ.get("NYVALO_BENCH_ROUNDS", "3"))
OLD = os.environ.get("NYVALO_BENCH_OLD", "")
TOP_K = 10


def make_set(rows):
    rng = np.random.default_rng(7)
    data = rng.standard_normal((rows, DIM)).astype(np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    queries = rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    queries /= np.linalg.norm(queries, axis=1, keepdims=True)
    return data, queries


def best_qps(call, queries):
    best = 0.0
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for q in queries:
            call(q)
        best = max(best, len(queries) / (time.perf_counter() - start))
    return best


def side_module(rows):
    import pyarrow as pa
    import _nyvalo_sdk as sdk

    data, queries = make_set(rows)
    lists = [q.tolist() for q in queries]
    os.environ.pop("NYVALO_HNSW_EF_SEARCH", None)
    with tempfile.TemporaryDirectory() as folder:
        db = sdk.local(os.path.join(folder, "db"))
        table = db.create_table("g", mode="vector")
        table.add_arrow(pa.table({"text": ["v"] * len(data), "embedding": list(data)}))

        def search(q):
            return table.search("", top_k=TOP_K, strategy="dense", query_vector=q)

        answers = hashlib.sha256()
        for q in lists:
            frame = search(q).to_pandas()
            answers.update(np.asarray(frame["id"], dtype=np.int64).tobytes())
            answers.update(np.asarray(frame["score"], dtype=np.float32).tobytes())
        out = {"qps": best_qps(search, lists), "qps_ids": best_qps(lambda q: search(q).to_pandas()["id"], lists),
               "answers": answers.hexdigest()[:16]}
        return out


def side_peer(rows):
    import hnswlib

    data, queries = make_set(rows)
    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=1)
    index.set_num_threads(1)
    index.add_items(data, np.arange(len(data)))
    index.set_ef(64)
    return {"qps": best_qps(lambda q: index.knn_query(q, k=TOP_K), queries)}


def run_side(side, rows, module_path):
    env = dict(os.environ)
    if module_path:
        env["PYTHONPATH"] = module_path
    proc = subprocess.run([sys.executable, __file__, "--side", side, str(rows)], env=env, capture_output=True,
                          text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--side":
        side, rows = sys.argv[2], int(sys.argv[3])
        print(json.dumps(side_peer(rows) if side == "peer" else side_module(rows)))
        return
    cpus = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cpus[-1:])
    print(f"{DIM}-d, {QUERIES} queries x {ROUNDS} rounds (best), one CPU ({cpus[-1]}), top {TOP_K}, "
          f"default breadth; load {os.getloadavg()[0]:.1f}")
    current = os.environ.get("PYTHONPATH", "")
    for rows in SIZES:
        sides = [("new", current)] + ([("old", OLD)] if OLD else []) + [("hnswlib", current)]
        results = {name: run_side("peer" if name == "hnswlib" else "module", rows, path) for name, path in sides}
        for name, r in results.items():
            if "error" in r:
                print(f"{rows:>7} rows  {name:<8} error: {r['error']}")
                continue
            us = 1e6 / r["qps"]
            extra = f"  +ids {r['qps_ids']:8.0f} q/s  answers {r['answers']}" if "qps_ids" in r else ""
            print(f"{rows:>7} rows  {name:<8} {r['qps']:8.0f} q/s ({us:6.1f} us/query){extra}")
        if OLD and "answers" in results.get("new", {}) and "answers" in results.get("old", {}):
            print(f"{rows:>7} rows  answers {'identical' if results['new']['answers'] == results['old']['answers'] else 'DIFFER'}")


if __name__ == "__main__":
    main()
