#!/usr/bin/env python3
"""A table's files, its close and its reopen through the Python module.

NYVALO_BENCH_DOCS (default 100000) documents with 384-d vectors and ~300-byte texts go in through
add_arrow batches of NYVALO_BENCH_BATCH (default 1000); the close is timed (it writes the
table-level files), then the folder's bytes per file kind against the raw text and vectors, then
NYVALO_BENCH_REOPENS (default 3) reopens: the open (every table loaded) and the searches, timed
apart. Every reopen answers NYVALO_BENCH_QUERIES (default 20) queries per strategy (dense, diskann,
hybrid, bm25); their ids and scores are compared with the answers given before the close (a close
that catches up the per-segment graphs may change approximate answers) and with the first
reopen's (a difference there fails the run). Graph builds run in parallel, so two runs need not
give the same graphs: compare builds by the figures, not the answers.
"""
import collections
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np

import _nyvalo_sdk as sdk
# The data and the file kinds of the batched-ingest benchmark, so the figures compare.
from bench_batched_ingest import file_kind, files_of, hybrid_batch, texts, unit_vectors

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
BATCH = int(os.environ.get("NYVALO_BENCH_BATCH", "1000"))
REOPENS = int(os.environ.get("NYVALO_BENCH_REOPENS", "3"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "20"))
STRATEGIES = ("dense", "diskann", "hybrid", "bm25")


def kinds_of(folder):
    out = collections.Counter()
    for path, (_, size, _) in files_of(folder).items():
        out[file_kind(path)] += size
    return out


def answers(table, queries):
    out = []
    for strategy in STRATEGIES:
        for text, vector in queries:
            hits = table.search(text, top_k=10, strategy=strategy, query_vector=vector).to_pandas()
            out.append((strategy, list(hits["id"]), list(hits["score"])))
    return out


def main():
    folder = tempfile.mkdtemp(prefix="nyvalo-reopen-")
    path = os.path.join(folder, "db")
    try:
        rng = random.Random(7)
        nrng = np.random.default_rng(7)
        db = sdk.local(path)
        table = db.create_table("docs", mode="hybrid")
        raw = 0
        start = time.perf_counter()
        for first in range(0, DOCS, BATCH):
            batch, batch_raw = hybrid_batch(rng, nrng, min(BATCH, DOCS - first))
            raw += batch_raw
            table.add_arrow(batch)
        adds = time.perf_counter() - start
        qrng = np.random.default_rng(99)
        queries = [(t, v.tolist()) for t, v in zip(texts(random.Random(5), QUERIES, k=3), unit_vectors(qrng, QUERIES))]
        before = answers(table, queries)
        t0 = time.perf_counter()
        del table
        del db
        close = time.perf_counter() - t0
        kinds = kinds_of(path)
        disk = sum(kinds.values())
        print(f"{DOCS} docs: adds {adds:.1f} s, close {close:.2f} s; disk {disk / 1e6:.1f} MB for {raw / 1e6:.1f} MB "
              f"raw ({disk / raw:.2f}x)", flush=True)
        for kind, size in kinds.most_common():
            if size >= 100_000:
                print(f"    {kind:32s} {size / 1e6:10.3f} MB  {size / raw:6.2f}x raw", flush=True)
        failed = False
        first_answers = None
        for run in range(REOPENS):
            t0 = time.perf_counter()
            db = sdk.local(path)
            table = db.table("docs")
            opened = time.perf_counter() - t0
            t0 = time.perf_counter()
            after = answers(table, queries)
            searched = time.perf_counter() - t0
            if first_answers is None:
                first_answers = after
                differ = collections.Counter(want[0] for want, got in zip(before, after) if want != got)
                print(f"  answers after the reopen differing from those before the close: "
                      f"{', '.join(f'{s} {differ[s]}/{QUERIES}' for s in STRATEGIES)}", flush=True)
            same = after == first_answers
            failed |= not same
            print(f"  reopen {run + 1}: open {opened:.2f} s, {len(after)} searches {searched:.2f} s; answers "
                  f"{'as' if same else 'DIFFER from'} the first reopen's", flush=True)
            if not same:
                for want, got in zip(first_answers, after):
                    if want != got:
                        print(f"    {want[0]}: first {want[1][:5]} {want[2][:5]}, now {got[1][:5]} {got[2][:5]}")
                        break
            del table
            del db
        if failed:
            sys.exit(1)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
