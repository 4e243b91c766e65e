#!/usr/bin/env python3
"""Figures of the Python module itself (not run by CI): search_log with limit 50 on a log of a
million records, fetch_documents of 10k ids, sql_stream of a 10k-row scan in pages of 128, and the
per-call cost of the binding (bulk_ingest_active, cache_stats, Table.search on an empty table).

Usage: python3 bench/python/bench_binding.py   (with the module installed; NYVALO_BENCH_LOG_RECORDS
sets the log size, default 1000000)
"""
import os
import statistics
import tempfile
import time

import _nyvalo_sdk as sdk

LOG_RECORDS = int(os.environ.get("NYVALO_BENCH_LOG_RECORDS", "1000000"))
DOCS = 10_000


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def per_call_us(fn, calls=100_000):
    fn()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls * 1e6


def bench_search_log(folder):
    db = sdk.local(folder)
    table = db.table("logged")
    table.add(["alpha beta gamma", "beta gamma delta"])
    table.search("alpha", top_k=2, explain=True)
    log_file = None
    for root, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".ndjson") and "logged" in root + name:
                log_file = os.path.join(root, name)
    assert log_file, "the explained search wrote no log"
    with open(log_file, "rb") as f:
        line = f.read().splitlines()[0] + b"\n"
    chunk = line * 10_000
    with open(log_file, "wb") as f:
        for _ in range(LOG_RECORDS // 10_000):
            f.write(chunk)
    size_mb = os.path.getsize(log_file) / 1e6
    best, median = best_of(20, lambda: db.search_log("logged", 50))
    assert len(db.search_log("logged", 50)) == 50
    print(f"search_log limit 50 on {LOG_RECORDS} records ({size_mb:.0f} MB): "
          f"best {best * 1e3:.3f} ms, median {median * 1e3:.3f} ms")
    os.remove(log_file)


def bench_reads(folder):
    db = sdk.local(folder)
    table = db.table("docs")
    docs = [{"text": f"document {i} about topic {i % 50}", "topic": f"t{i % 50}", "year": 1900 + i % 120}
            for i in range(DOCS)]
    table.add(docs)
    ids = list(range(DOCS))
    assert len(db.fetch_documents("docs", ids)) == DOCS
    best, median = best_of(10, lambda: db.fetch_documents("docs", ids))
    print(f"fetch_documents of {DOCS} ids: best {DOCS / best:,.0f} docs/s, median {DOCS / median:,.0f} docs/s")

    pages = db.sql_stream("SELECT id, topic FROM docs", batch_size=128)
    assert sum(len(p.to_pandas()["id"]) for p in pages) == DOCS
    best, median = best_of(5, lambda: db.sql_stream("SELECT id, topic FROM docs", batch_size=128))
    print(f"sql_stream of a {DOCS}-row scan, batch_size 128 ({len(pages)} pages): "
          f"best {DOCS / best:,.0f} rows/s, median {DOCS / median:,.0f} rows/s")


def bench_overhead(folder):
    db = sdk.local(folder)
    empty = db.table("empty")
    print(f"per call: bulk_ingest_active {per_call_us(lambda: db.bulk_ingest_active('empty')):.2f} us, "
          f"cache_stats {per_call_us(db.cache_stats):.2f} us, "
          f"Table.search on an empty table {per_call_us(lambda: empty.search('anything'), 20_000):.2f} us")


def main():
    for bench in (bench_overhead, bench_reads, bench_search_log):
        with tempfile.TemporaryDirectory(prefix="nyvalo_pybench_") as folder:
            bench(os.path.join(folder, "db"))


if __name__ == "__main__":
    main()
