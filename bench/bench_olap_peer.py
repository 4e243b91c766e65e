#!/usr/bin/env python3
"""Runs the aggregate benchmark (bench_olap) and, in the same run, the same two queries in DuckDB
over the segment files the benchmark wrote, with the same thread count; prints rows per second
of each. Then SELECT DISTINCT (one column, two columns, with WHERE) over the same rows: the files'
rows loaded by add_arrow into a table of the Python module (held in memory, and bulk-ingested and
reopened), against DuckDB over the files; prints the best of 10 runs of each and checks that both
answer the same key sets. DuckDB is used here only, as a yardstick: pip install duckdb (the Python
module must be importable for the DISTINCT part, else it is skipped).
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
DISTINCT_QUERIES = {
    "distinct one column": "SELECT DISTINCT category FROM t LIMIT 100",
    "distinct two columns": "SELECT DISTINCT category, year FROM t LIMIT 1000",
    "distinct with WHERE": "SELECT DISTINCT year FROM t WHERE price > 50 LIMIT 100",
}


def best_ms(run):
    run()  # warm the file cache and the columns
    best = float("inf")
    for _ in range(10):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def key_set(frame):
    """The rows of a module answer as a set of tuples, the typed year read back as a number."""
    return {tuple(int(v) if name == "year" else v for name, v in zip(frame, row)) for row in zip(*frame.values())}


def distinct_runs(con, files, folder):
    try:
        import _nyvalo_sdk as sdk
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError:
        print("the Python module is not importable; DISTINCT skipped")
        return
    rows = pa.concat_tables([pq.read_table(f, columns=["text", "category", "price", "year"]) for f in files])
    create = "CREATE TABLE t (category TEXT, price FLOAT, year INT) USING TEXT"
    memory = sdk.local(os.path.join(folder, "memory"))
    memory.sql(create)
    memory.table("t").add_arrow(rows)
    path = os.path.join(folder, "bulk")
    bulk = sdk.local(path)
    bulk.sql(create)
    bulk.begin_bulk_ingest("t")
    bulk.table("t").add_arrow(rows)
    bulk.finish_bulk_ingest("t")
    del bulk
    reopened = sdk.local(path)
    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'statement':24s}{'memory':>10s}{'reopened':>10s}{'duckdb':>10s}   (ms, best of 10)")
    for name, sql in DISTINCT_QUERIES.items():
        times = [best_ms(lambda: db.sql(sql)) for db in (memory, reopened)]
        times.append(best_ms(lambda: con.execute(sql).fetchall()))
        peer = set(con.execute(sql).fetchall())
        same = all(key_set(db.sql(sql).to_pandas()) == peer for db in (memory, reopened))
        print(f"{name:24s}" + "".join(f"{t:10.1f}" for t in times) + ("" if same else "   DIFFERENT keys"))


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
            best = best_ms(lambda: con.execute(sql).fetchall()) / 1000
            print(f"duckdb {name}: {best * 1000:.1f} ms, {ROWS / best / 1e6:.1f}M rows/s")
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.startswith("seg_"))
        with tempfile.TemporaryDirectory(prefix="nyvalo_distinct_") as databases:
            distinct_runs(con, files, databases)


if __name__ == "__main__":
    main()
