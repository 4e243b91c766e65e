#!/usr/bin/env python3
"""Pages against one call, for every strategy, knob and table kind, of one or two builds.

A table of a few thousand rows (random 32-d vectors, texts from a skewed vocabulary, metadata for
the knobs) is made in four kinds: one add held in memory, several adds on disk, the same reopened,
and a bulk ingest kept in segment files. For each query, strategy and knob, the 11 pages of 10 at
offsets 0 to 100 are compared with one call of top_k 110 (ids and scores), and the calls of top_k
10 and 20 with its head; the same for SQL LIMIT/OFFSET and sql_stream. Printed: per build, the
queries whose pages differ from the one call, by strategy and knob, and the repeated or skipped
ids over all of them.

Run with the new build's module first on the path, the old build's module folder as an argument:
  PYTHONPATH=<new site-packages> python bench/python/bench_pages.py [--old <folder>] [--docs 3000]
"""
import argparse
import os
import pathlib
import tempfile

from build_worker import run_worker

TESTS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"

WORKER = r'''
import json, random, sys
sys.path.insert(0, sys.argv[1])  # tests/python: the table the page tests pin their answers on
from corpus_table import KINDS, VDIM, WORDS, corpus_rows, make_table

folder, docs, queries_n, out_file = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
rng = random.Random(7)
rows = corpus_rows(docs, rng)
queries = [(" ".join(rng.sample(WORDS[:20], 2)), [rng.uniform(-1.0, 1.0) for _ in range(VDIM)])
           for _ in range(queries_n)]

STRATEGIES = [None, "hybrid", "graph", "bm25", "dense", "hnsw", "diskann", "crag", "hyde", "ivf"]
KNOBS = {"none": ({}, ""), "boosts": ({"boosts": {"lang": 40.0}}, ""),
         "decay": ({"decay": ("published", 200.0)}, ""), "filter": ({}, " tag:red")}
SQL = {"vector": "VECTOR SEARCH vector ANN({v})", "both": "SPARSE SEARCH text BM25('{t}') VECTOR SEARCH vector ANN({v})",
       "boost": "SPARSE SEARCH text BM25('{t}') VECTOR SEARCH vector ANN({v}) BOOST(lang, 40.0)",
       "where": "VECTOR SEARCH vector ANN({v}) WHERE tag = 'red'"}

out = {}
for kind in KINDS:
    db = make_table(f"{folder}/{kind}", kind, rows)
    table = db.table("t")
    for strategy in STRATEGIES:
        for knob, (options, extra) in KNOBS.items():
            if knob != "none" and strategy not in (None, "hybrid", "dense", "bm25"):
                continue
            differ = repeated = skipped = 0
            for text, vector in queries:
                call = lambda **kw: table.search(text + extra, query_vector=vector, strategy=strategy, **options,
                                                 **kw).to_pandas()["id"]
                whole = call(top_k=110)
                pages = sum((call(top_k=10, offset=o) for o in range(0, 110, 10)), [])
                heads = call(top_k=10) == whole[:10] and call(top_k=20) == whole[:20]
                differ += pages != whole or not heads
                repeated += len(pages) - len(set(pages))
                skipped += len(set(whole) - set(pages))
            out[f"{kind} {strategy} {knob}"] = [differ, repeated, skipped]
    for name, clause in SQL.items():
        differ = repeated = skipped = 0
        for text, vector in queries:
            select = "SELECT id FROM t " + clause.format(t=text, v=[round(x, 6) for x in vector])
            whole = db.sql(select + " LIMIT 110").to_pandas()["id"]
            pages = sum((db.sql(f"{select} LIMIT 10 OFFSET {o}").to_pandas()["id"] for o in range(0, 110, 10)), [])
            # A stream pages the whole ranking; its first 110 rows are compared.
            streamed = sum((p.to_pandas()["id"] for p in db.sql_stream(select, batch_size=37)), [])[:len(whole)]
            differ += pages != whole or streamed != whole
            repeated += len(pages) - len(set(pages)) + len(streamed) - len(set(streamed))
            skipped += len(set(whole) - set(pages)) + len(set(whole) - set(streamed))
        out[f"{kind} sql:{name} -"] = [differ, repeated, skipped]
    del table, db
json.dump(out, open(out_file, "w"))
'''


def run(module_dir, folder, docs, queries, tag):
    work = os.path.join(folder, tag)
    os.makedirs(work)
    return run_worker(WORKER, module_dir, [str(TESTS), work, str(docs), str(queries)],
                      os.path.join(folder, f"out_{tag}.json"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="folder holding the old build's _nyvalo_sdk module")
    parser.add_argument("--docs", type=int, default=3000)
    parser.add_argument("--queries", type=int, default=20)
    args = parser.parse_args()
    print(f"load: {os.getloadavg()}", flush=True)
    builds = [("new", None)] + ([("old", args.old)] if args.old else [])
    with tempfile.TemporaryDirectory(prefix="bench_pages_") as folder:
        results = {tag: run(module_dir, folder, args.docs, args.queries, tag) for tag, module_dir in builds}
    print(f"{args.docs} docs, {args.queries} queries; per case: queries whose 11 pages of 10 (or heads of 10 and 20) "
          f"differ from one call of 110, ids repeated, ids skipped", flush=True)
    print(f"{'kind':9s} {'strategy':9s} {'knob':7s} " + " ".join(f"{tag:>14s}" for tag, _ in builds))
    for case in results["new"]:
        kind, strategy, knob = case.split(" ")
        cells = " ".join(f"{'/'.join(str(v) for v in results[tag][case]):>14s}" for tag, _ in builds)
        print(f"{kind:9s} {strategy:9s} {knob:7s} {cells}")
    for tag, _ in builds:
        total = [sum(v[i] for v in results[tag].values()) for i in range(3)]
        print(f"{tag}: {total[0]} differing, {total[1]} repeated, {total[2]} skipped over {len(results[tag])} cases",
              flush=True)
    print(f"load: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
