#!/usr/bin/env python3
"""Analytic SQL through Database.sql against the embedded peers, side by side in one run.

One table of NYVALO_BENCH_ROWS rows (default 1000000): an id, a ~100-byte text and six fields (two
low-cardinality strings, an int, a float, a date, and a join key drawn from 100,000 values), and a
second table k of NYVALO_BENCH_KEYS distinct join keys (default 10000). Eighteen statements (a
filtered COUNT(*), GROUP BY one string key with COUNT/SUM/AVG, GROUP BY two keys, WHERE + ORDER BY
a number LIMIT 20, COUNT with a LIKE filter, over t JOIN k: the first page of ids, COUNT(*),
GROUP BY; SELECT DISTINCT of one string key, of two, with a WHERE, over the JOIN, of the
100,000-value join key, also ordered, and of functions of one field: mod, lower and substr,
extract), each the median of NYVALO_BENCH_REPEAT runs (default 3), over the table held
in memory and over the same table bulk-ingested and reopened (read from segments). The peers (an
analytical SQL engine with NYVALO_BENCH_THREADS threads, default 4, and SQLite) run the same
statements; the loads from Arrow are timed too (the bulk load also split into writing the
segments and the index build that finishes it). The "1st" columns are the first run of each
statement alone (it builds the columns the statement reads and keeps them for the next ones);
"bulk cold" runs each statement once on a freshly reopened database (every column it reads comes
from the files); "bulk settled" is the median after NYVALO_BENCH_SETTLE rounds (default 10) of all
statements. Peers are optional: a missing one is skipped. The JOIN answers and the DISTINCT key sets
are checked against the analytical engine's. NYVALO_BENCH_ONLY (comma-separated words) runs only
the statements whose label holds one of them, e.g. NYVALO_BENCH_ONLY=DISTINCT.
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
KEYS = int(os.environ.get("NYVALO_BENCH_KEYS", "10000"))
KEY_SPACE = 100_000

STATEMENTS = [
    ("filtered COUNT(*)", "SELECT COUNT(*) FROM t WHERE qty > 500 AND category = 'c3'"),
    ("GROUP BY one key", "SELECT category, COUNT(*), SUM(price), AVG(qty) FROM t GROUP BY category"),
    ("GROUP BY two keys", "SELECT category, region, COUNT(*) FROM t GROUP BY category, region"),
    ("WHERE + ORDER BY LIMIT 20", "SELECT id, price FROM t WHERE qty > 900 ORDER BY price DESC LIMIT 20"),
    ("COUNT with LIKE", "SELECT COUNT(*) FROM t WHERE region LIKE 'r1%'"),
    # k holds each key once, so the join is the same as a semi-join: the peers answer alike.
    ("JOIN page LIMIT 10", "SELECT id FROM t JOIN k ON t.ukey = k.ukey LIMIT 10"),
    ("COUNT(*) over JOIN", "SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey"),
    ("GROUP BY over JOIN", "SELECT category, COUNT(*) FROM t JOIN k ON t.ukey = k.ukey GROUP BY category"),
    ("DISTINCT one column", "SELECT DISTINCT category FROM t LIMIT 100"),
    ("DISTINCT two columns", "SELECT DISTINCT category, region FROM t LIMIT 100"),
    ("DISTINCT with WHERE", "SELECT DISTINCT region FROM t WHERE qty > 900 LIMIT 100"),
    ("DISTINCT over JOIN", "SELECT DISTINCT category FROM t JOIN k ON t.ukey = k.ukey LIMIT 100"),
    ("DISTINCT 100k keys", "SELECT DISTINCT ukey FROM t LIMIT 100"),
    ("DISTINCT 100k ORDER BY", "SELECT DISTINCT ukey FROM t ORDER BY ukey DESC LIMIT 100"),
    ("DISTINCT key, mod()", "SELECT DISTINCT category, mod(qty, 7) FROM t LIMIT 100"),
    ("DISTINCT lower(), substr()", "SELECT DISTINCT lower(category), substr(region, 1, 2) FROM t LIMIT 100"),
    ("DISTINCT extract() year", "SELECT DISTINCT region, extract('year', day) FROM t LIMIT 1000"),
    ("DISTINCT mod() of 100k keys", "SELECT DISTINCT mod(ukey, 1000) FROM t LIMIT 100"),
]
# The peers' own text of a statement where the dialects differ (label -> (duckdb, sqlite)).
PEER_SQL = {
    "DISTINCT extract() year": ("SELECT DISTINCT region, date_part('year', day) FROM t LIMIT 1000",
                                "SELECT DISTINCT region, strftime('%Y', day) FROM t LIMIT 1000"),
}
# NYVALO_BENCH_ONLY: run only the statements whose label holds one of these comma-separated words.
ONLY = [word for word in os.environ.get("NYVALO_BENCH_ONLY", "").split(",") if word]
if ONLY:
    STATEMENTS = [entry for entry in STATEMENTS if any(word in entry[0] for word in ONLY)]
# The statements whose answers are compared with the peer's (ordered the same way).
CHECKED = {
    "COUNT(*) over JOIN": "SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey",
    "GROUP BY over JOIN": "SELECT category, COUNT(*) FROM t JOIN k ON t.ukey = k.ukey GROUP BY category "
                          "ORDER BY category",
    "JOIN page (first ids)": "SELECT t.id FROM t JOIN k ON t.ukey = k.ukey ORDER BY t.id LIMIT 10",
}
# DISTINCT key sets, compared as sets (the peer gives its rows in no set order).
DISTINCT_CHECKED = {
    "DISTINCT two columns (all pairs)": "SELECT DISTINCT category, region FROM t LIMIT 1000",
    "DISTINCT with WHERE (all)": "SELECT DISTINCT region FROM t WHERE qty > 900 LIMIT 1000",
    "DISTINCT over JOIN (all)": "SELECT DISTINCT category FROM t JOIN k ON t.ukey = k.ukey LIMIT 1000",
    "DISTINCT ukey (all)": "SELECT DISTINCT ukey FROM t LIMIT 200000",
    "DISTINCT ukey ORDER BY (top 100)": "SELECT DISTINCT ukey FROM t ORDER BY ukey DESC LIMIT 100",
    "DISTINCT lower(), substr() (all)": "SELECT DISTINCT lower(category), substr(region, 1, 2) FROM t LIMIT 1000",
    "DISTINCT mod() of 100k keys (all)": "SELECT DISTINCT mod(ukey, 1000) FROM t LIMIT 2000",
    "DISTINCT key, mod() of 100k keys (all)": "SELECT DISTINCT region, mod(ukey, 1000) FROM t LIMIT 40000",
}


def peer_sql(label, sql, peer):
    """The statement as the peer (0 duckdb, 1 sqlite) writes it."""
    return PEER_SQL[label][peer] if label in PEER_SQL else sql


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
        "ukey": pa.array([rng.randrange(KEY_SPACE) for _ in range(ROWS)], pa.int64()),
    })


def key_table():
    rng = random.Random(12)
    keys = rng.sample(range(KEY_SPACE), KEYS)
    return pa.table({"text": [f"key {k}" for k in keys], "ukey": pa.array(keys, pa.int64())})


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


CREATE = "CREATE TABLE t (category TEXT, region TEXT, qty INT, price FLOAT, day DATE, ukey INT) USING TEXT"
CREATE_KEYS = "CREATE TABLE k (ukey INT) USING TEXT"


def nyvalo_answers(db):
    """The checked statements' answers, in the peer's shape."""
    count = db.sql("SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey").to_pandas()["count"]
    groups = db.sql("SELECT category, COUNT(*) FROM t JOIN k ON t.ukey = k.ukey GROUP BY category").to_pandas()
    page = db.sql("SELECT id FROM t JOIN k ON t.ukey = k.ukey LIMIT 10").to_pandas()["id"]
    answers = {"COUNT(*) over JOIN": [(int(n),) for n in count],
               "GROUP BY over JOIN": [(c, int(n)) for c, n in zip(groups["category"], groups["count"])],
               "JOIN page (first ids)": [(i,) for i in page]}
    for label, sql in DISTINCT_CHECKED.items():
        frame = db.sql(sql).to_pandas()
        # Typed columns and functions of them answer their values as texts; the peer as numbers.
        rows = [tuple(int(v) if name == "ukey" or name.startswith("mod(") else v for name, v in zip(frame, row))
                for row in zip(*frame.values())]
        answers[label] = sorted(rows)
    return answers


def nyvalo_runs(table, keys, folder, which):
    import _nyvalo_sdk as sdk
    results = {}
    if "memory" in which:
        db = sdk.local(os.path.join(folder, "memory"))
        db.sql(CREATE)
        db.sql(CREATE_KEYS)
        start = time.perf_counter()
        db.table("t").add_arrow(table)
        results["load memory (add_arrow)"] = time.perf_counter() - start
        db.table("k").add_arrow(keys)
        times = [timed_ms(lambda: db.sql(sql)) for _, sql in STATEMENTS]
        results["memory"] = [statistics.median(t) for t in times]
        results["memory 1st"] = [t[0] for t in times]
        results["answers memory"] = nyvalo_answers(db)
        del db
    if "bulk" in which:
        path = os.path.join(folder, "bulk")
        db = sdk.local(path)
        db.sql(CREATE)
        db.sql(CREATE_KEYS)
        start = time.perf_counter()
        db.begin_bulk_ingest("t")
        db.table("t").add_arrow(table)
        written = time.perf_counter()
        db.finish_bulk_ingest("t")
        results["load bulk"] = time.perf_counter() - start
        results["load bulk: segments"] = written - start
        results["load bulk: index build"] = time.perf_counter() - written
        db.begin_bulk_ingest("k")
        db.table("k").add_arrow(keys)
        db.finish_bulk_ingest("k")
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
        results["answers bulk"] = nyvalo_answers(db)
    return results


def duckdb_run(table, keys, results):
    import duckdb
    con = duckdb.connect()
    con.execute(f"SET threads TO {THREADS}")
    start = time.perf_counter()
    con.register("incoming", table)
    con.execute("CREATE TABLE t AS SELECT row_number() OVER () - 1 AS id, text, category, region, qty, price, "
                "CAST(day AS DATE) AS day, ukey FROM incoming")
    con.unregister("incoming")
    results["load duckdb"] = time.perf_counter() - start
    con.register("incoming_keys", keys)
    con.execute("CREATE TABLE k AS SELECT ukey FROM incoming_keys")
    con.unregister("incoming_keys")
    results["duckdb"] = [median_ms(lambda: con.execute(peer_sql(label, sql, 0)).fetchall())
                         for label, sql in STATEMENTS]
    results["answers duckdb"] = {label: con.execute(sql).fetchall() for label, sql in CHECKED.items()}
    for label, sql in DISTINCT_CHECKED.items():
        results["answers duckdb"][label] = sorted(con.execute(sql).fetchall())


def sqlite_run(table, keys, results):
    import sqlite3
    con = sqlite3.connect(":memory:")
    con.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, text TEXT, category TEXT, region TEXT, qty INT, "
                "price REAL, day TEXT, ukey INT)")
    start = time.perf_counter()
    columns = table.to_pydict()
    con.executemany("INSERT INTO t VALUES (?,?,?,?,?,?,?,?)",
                    zip(range(ROWS), columns["text"], columns["category"], columns["region"], columns["qty"],
                        columns["price"], columns["day"], columns["ukey"]))
    results["load sqlite"] = time.perf_counter() - start
    con.execute("CREATE TABLE k (ukey INT PRIMARY KEY)")
    con.executemany("INSERT INTO k VALUES (?)", ((k,) for k in keys.column("ukey").to_pylist()))
    results["sqlite"] = [median_ms(lambda: con.execute(peer_sql(label, sql, 1)).fetchall())
                         for label, sql in STATEMENTS]


def main():
    which = set(sys.argv[1:]) or {"memory", "bulk", "duckdb", "sqlite"}
    table = arrow_table()
    keys = key_table()
    print(f"{ROWS} rows, {KEYS} join keys, medians of {REPEAT}, peer threads {THREADS}, load {os.getloadavg()[0]:.1f}",
          flush=True)
    with tempfile.TemporaryDirectory() as folder:
        results = nyvalo_runs(table, keys, folder, which)
    for name, run in (("duckdb", duckdb_run), ("sqlite", sqlite_run)):
        if name in which:
            try:
                run(table, keys, results)
            except ImportError:
                print(f"{name} not installed; skipped")
    if "answers duckdb" in results:
        for run in ("memory", "bulk"):
            if f"answers {run}" in results:
                same = results[f"answers {run}"] == results["answers duckdb"]
                print(f"JOIN and DISTINCT answers {run} vs duckdb: {'same' if same else 'DIFFERENT'}")
                if not same:
                    mine, peer = results[f"answers {run}"], results["answers duckdb"]
                    for label in peer:
                        if mine.get(label) != peer[label]:
                            print(f"  {label}: {str(mine.get(label))[:200]} vs {str(peer[label])[:200]}")
    columns = [c for c in ("memory", "memory 1st", "bulk cold", "bulk 1st", "bulk", "bulk settled", "duckdb", "sqlite")
               if c in results]
    print(f"{'statement':28s}" + "".join(f"{c:>14s}" for c in columns) + "   (ms)")
    for i, (label, _) in enumerate(STATEMENTS):
        print(f"{label:28s}" + "".join(f"{results[c][i]:14.1f}" for c in columns))
    print(f"load average after the run: {os.getloadavg()[0]:.1f}")
    for key, seconds in results.items():
        if key.startswith("load"):
            print(f"{key:28s}{seconds:10.2f} s")


if __name__ == "__main__":
    main()
