#!/usr/bin/env python3
"""Runs the aggregate benchmark (bench_olap) and, in the same run, the same two queries in DuckDB
over the segment files the benchmark wrote, with the same thread count; prints rows per second
of each. DuckDB is used here only, as a yardstick: pip install duckdb.
Usage: python3 bench/bench_olap_peer.py [build-bench]   (NYVALO_BENCH_THREADS, default 4)
"""
import os
import subprocess
import sys
import tempfile
import time

import duckdb

ROWS = 1_000_000
QUERIES = {
    "filter": "SELECT COUNT(*) FROM t WHERE price > 50 AND category = 'books'",
    "group_by": "SELECT category, COUNT(*), SUM(price), AVG(price) FROM t GROUP BY category",
}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-bench"
    threads = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
    with tempfile.TemporaryDirectory(prefix="nyvalo_olap_") as folder:
        env = dict(os.environ, NYVALO_BENCH_DIR=folder, NYVALO_BENCH_THREADS=str(threads))
        subprocess.run([os.path.join(build, "bench", "bench_olap")], env=env, check=True)
        con = duckdb.connect()
        con.execute(f"SET threads TO {threads}")
        glob = os.path.join(folder, "seg_*.parquet")
        con.execute(f"CREATE VIEW t AS SELECT * FROM read_parquet('{glob}')")
        for name, sql in QUERIES.items():
            con.execute(sql).fetchall()  # warm the file cache
            best = float("inf")
            for _ in range(10):
                start = time.perf_counter()
                con.execute(sql).fetchall()
                best = min(best, time.perf_counter() - start)
            print(f"duckdb {name}: {best * 1000:.1f} ms, {ROWS / best / 1e6:.1f}M rows/s")


if __name__ == "__main__":
    main()
