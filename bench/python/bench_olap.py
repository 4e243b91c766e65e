#!/usr/bin/env python3
"""Analytic SQL through Database.sql against the embedded peers, side by side in one run.

One table of NYVALO_BENCH_ROWS rows (default 1000000): an id, a ~100-byte text and five fields (two
low-cardinality strings, an int, a float, a date). Five statements (a filtered COUNT(*), GROUP BY
one string key with COUNT/SUM/AVG, GROUP BY two keys, WHERE + ORDER BY a number LIMIT 20, COUNT
with a LIKE filter), each the median of NYVALO_BENCH_REPEAT runs (default 3), over the table held
in memory and over the same table bulk-ingested and reopened (read from segments). The peers (an
analytical SQL engine with NYVALO_BENCH_THREADS threads, default 4, and SQLite) run the same
statements; the loads from Arrow are timed too (the bulk load also split into writing the
segments and the index build that finishes it). The "1st" columns are the first run of each
statement alone (it builds the columns the statement reads and keeps them for the next ones);
"bulk cold" runs each statement once on a freshly reopened database (every column it reads comes
from the files); "bulk settled" is the median after NYVALO_BENCH_SETTLE rounds (default 10) of all
five. Peers are optional: a missing one is skipped.
NYVALO_BENCH_WARMUP (default 0) runs each statement that many more times, untimed, after its first
run and before the timed ones, for settled figures (the first statements after a large load also
pay the allocator tidying up what the load freed).

Run with the module on PYTHONPATH; install the peers from requirements-peer.txt into a virtual
environment of their own (bench/python/peer.sh shows how). Arguments pick the runs: memory, bulk,
duckdb, sqlite (default all).
"""
import os
import random
import statistics
import sys
import tempfile
import time

import pyarrow as pa

ROWS = int(os.environ.get("NYVALO_BENCH_ROWS", "1000000"))
REPEAT = int(os.environ.get("NYVALO_BENCH_REPEAT", "3"))
THREADS = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
SETTLE = int(os.environ.get("NYVALO_BENCH_SETTLE", "10"))
WARMUP = int(os.environ.get("NYVALO_BENCH_WARMUP", "0"))

STATEMENTS = [
    ("filtered COUNT(*)", "SELECT COUNT(*) FROM t WHERE qty > 500 AND category = 'c3'"),
    ("GROUP BY one key", "SELECT category, COUNT(*), SUM(price), AVG(qty) FROM t GROUP BY category"),
    ("GROUP BY two keys", "SELECT category, region, COUNT(*) FROM t GROUP BY category, region"),
    ("WHERE + ORDER BY LIMIT 20", "SELECT id, price FROM t WHERE qty > 900 ORDER BY price DESC LIMIT 20"),
    ("COUNT with LIKE", "SELECT COUNT(*) FROM t WHERE region LIKE 'r1%'"),
]


def arrow_table():
    rng = random.Random(11)
    words = [f"word{i}" for i in range(5000)]
    texts = [" ".join(rng.choices(words, k=12))[:100] for _ in range(ROWS)]
    return pa.table({
        "text": texts,
        "category": [f"c{rng.randrange(12)}" for _ in range(ROWS)],
        "region": [f"r{rng.randrange(30)}" for _ in range(ROWS)],
        "qty": pa.array([rng.randrange(1000) for _ in range(ROWS)], pa.int64()),
        "price": pa.array([round(rng.uniform(0, 500), 2) for _ in range(ROWS)], pa.float64()),
        "day": [f"20{10 + rng.randrange(15)}-{1 + rng.randrange(12):02d}-{1 + rng.randrange(28):02d}"
                for _ in range(ROWS)],
    })


def timed_ms(run):
    """The times of REPEAT runs; with WARMUP, the first run, then WARMUP untimed runs, then the rest."""
    times = []
    for i in range(REPEAT):
        if i == 1:
            for _ in range(WARMUP):
                run()
        start = time.perf_counter()
        run()
        times.append((time.perf_counter() - start) * 1e3)
    return times


def median_ms(run):
    return statistics.median(timed_ms(run))


CREATE = "CREATE TABLE t (category TEXT, region TEXT, qty INT, price FLOAT, day DATE) USING TEXT"


def nyvalo_runs(table, folder, which):
    import _nyvalo_sdk as sdk
    results = {}
    if "memory" in which:
        db = sdk.local(os.path.join(folder, "memory"))
        db.sql(CREATE)
        start = time.perf_counter()
        db.table("t").add_arrow(table)
        results["load memory (add_arrow)"] = time.perf_counter() - start
        times = [timed_ms(lambda: db.sql(sql)) for _, sql in STATEMENTS]
        results["memory"] = [statistics.median(t) for t in times]
        results["memory 1st"] = [t[0] for t in times]
        del db
    if "bulk" in which:
        path = os.path.join(folder, "bulk")
        db = sdk.local(path)
        db.sql(CREATE)
        start = time.perf_counter()
        db.begin_bulk_ingest("t")
        db.table("t").add_arrow(table)
        written = time.perf_counter()
        db.finish_bulk_ingest("t")
        results["load bulk"] = time.perf_counter() - start
        results["load bulk: segments"] = written - start
        results["load bulk: index build"] = time.perf_counter() - written
        del db
        # Each statement first alone after a reopen (it reads every column it needs from the files).
        cold = []
        for _, sql in STATEMENTS:
            db = sdk.local(path)
            start = time.perf_counter()
            db.sql(sql)
            cold.append((time.perf_counter() - start) * 1e3)
            del db
        results["bulk cold"] = cold
        db = sdk.local(path)
        times = [timed_ms(lambda: db.sql(sql)) for _, sql in STATEMENTS]
        results["bulk"] = [statistics.median(t) for t in times]
        results["bulk 1st"] = [t[0] for t in times]
        for _ in range(SETTLE):
            for _, sql in STATEMENTS:
                db.sql(sql)
        results["bulk settled"] = [median_ms(lambda: db.sql(sql)) for _, sql in STATEMENTS]
    return results


def duckdb_run(table, results):
    import duckdb
    con = duckdb.connect()
    con.execute(f"SET threads TO {THREADS}")
    start = time.perf_counter()
    con.register("incoming", table)
    con.execute("CREATE TABLE t AS SELECT row_number() OVER () - 1 AS id, text, category, region, qty, price, "
                "CAST(day AS DATE) AS day FROM incoming")
    con.unregister("incoming")
    results["load duckdb"] = time.perf_counter() - start
    results["duckdb"] = [median_ms(lambda: con.execute(sql).fetchall()) for _, sql in STATEMENTS]


def sqlite_run(table, results):
    import sqlite3
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT, category TEXT, region TEXT, qty INT, "
                "price REAL, day TEXT)")
    start = time.perf_counter()
    columns = table.to_pydict()
    con.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?)",
                    zip(range(ROWS), columns["text"], columns["category"], columns["region"], columns["qty"],
                        columns["price"], columns["day"]))
    results["load sqlite"] = time.perf_counter() - start
    results["sqlite"] = [median_ms(lambda: con.execute(sql).fetchall()) for _, sql in STATEMENTS]


def main():
    which = set(sys.argv[1:]) or {"memory", "bulk", "duckdb", "sqlite"}
    table = arrow_table()
    print(f"{ROWS} rows, medians of {REPEAT}, peer threads {THREADS}", flush=True)
    with tempfile.TemporaryDirectory() as folder:
        results = nyvalo_runs(table, folder, which)
    for name, run in (("duckdb", duckdb_run), ("sqlite", sqlite_run)):
        if name in which:
            try:
                run(table, results)
            except ImportError:
                print(f"{name} not installed; skipped")
    columns = [c for c in ("memory", "memory 1st", "bulk cold", "bulk 1st", "bulk", "bulk settled", "duckdb", "sqlite")
               if c in results]
    print(f"{'statement':28s}" + "".join(f"{c:>14s}" for c in columns) + "   (ms)")
    for i, (label, _) in enumerate(STATEMENTS):
        print(f"{label:28s}" + "".join(f"{results[c][i]:14.1f}" for c in columns))
    for key, seconds in results.items():
        if key.startswith("load"):
            print(f"{key:28s}{seconds:10.2f} s")


if __name__ == "__main__":
    main()
