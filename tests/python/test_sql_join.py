"""JOIN ... ON through Database.sql against a plain Python reference, on every table kind (held in
memory, reopened from segments, bulk-ingested into segments only), before and after DELETE and
COMPACT FULL: a row
of the FROM table is kept once when the joined table holds its value, in row answers, COUNT(*),
aggregates and GROUP BY alike."""
import random

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

CATS = ["a", "b", "c", "d", "e"]


def rows():
    rng = random.Random(5)
    left = []
    for i in range(400):
        row = {"text": f"row {i} {'solar' if i % 3 == 0 else 'wind'}", "cat": rng.choice(CATS), "x": float(i) * 0.5}
        if i % 11 != 0:  # some rows have no key
            row["ukey"] = rng.randrange(60)
        left.append(row)
    # Keys held several times, and keys the left table never holds.
    right = [{"text": f"key {j}", "ukey": k, "c": CATS[j % 3]} for j, k in enumerate([3, 5, 5, 8, 13, 21, 21, 34, 55, 70, 99])]
    return left, right


def add(db, name, docs, bulk):
    if not bulk:
        assert db.table(name).add(docs) == len(docs)
        return
    db.begin_bulk_ingest(name)
    columns = sorted({key for doc in docs for key in doc})
    db.table(name).add_arrow(pa.table({key: [doc.get(key) for doc in docs] for key in columns}))
    db.finish_bulk_ingest(name)


def open_tables(path, kind):
    db = sdk.local(path)
    db.sql("CREATE TABLE t (cat TEXT, ukey INT, x FLOAT)")
    db.sql("CREATE TABLE k (ukey INT, c TEXT)")
    left, right = rows()
    add(db, "t", left, kind == "bulk")
    add(db, "k", right, kind == "bulk")
    if kind == "reopened":
        del db  # one open Database per folder
        db = sdk.local(path)
    return db


def counted(n):
    """COUNT(*) without GROUP BY: one "_all" group, none when no row passes the WHERE or JOIN."""
    return {"_all": ["_all"], "count": [float(n)]} if n else {"_all": [], "count": []}


def reference(left, right):
    """Each statement with its answer worked out in Python from the live rows (id -> row)."""
    keys = {row["ukey"] for row in right.values() if "ukey" in row}
    cats = {row["c"] for row in right.values()}
    joined = {i: row for i, row in left.items() if row.get("ukey") in keys}
    by_cat = {i: row for i, row in left.items() if row["cat"] in cats}

    def groups(rows_by_id, *values):
        out = {}
        for row in rows_by_id.values():
            out.setdefault(row["cat"], []).append(row)
        names = sorted(out)
        table = {"cat": names, "count": [float(len(out[c])) for c in names]}
        for name, fold in values:
            table[name] = [fold([r["x"] for r in out[c]]) for c in names]
        return table

    solar = sorted(i for i, row in joined.items() if "solar" in row["text"])
    return [
        ("SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey", counted(len(joined))),
        ("SELECT cat, COUNT(*) FROM t JOIN k ON t.cat = k.c GROUP BY cat", groups(by_cat)),
        ("SELECT cat, COUNT(*), SUM(x), MIN(x), MAX(x) FROM t JOIN k ON t.ukey = k.ukey GROUP BY cat",
         groups(joined, ("sum_x", sum), ("min_x", min), ("max_x", max))),
        ("SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey WHERE x > 50",
         counted(sum(row["x"] > 50 for row in joined.values()))),
        ("SELECT COUNT(*) FROM k JOIN t ON k.ukey = t.ukey",
         counted(sum(row.get("ukey") in {r.get("ukey") for r in left.values()} for row in right.values()))),
        ("SELECT id FROM t JOIN k ON t.ukey = k.ukey LIMIT 10", {"id": sorted(joined)[:10]}),
        ("SELECT id FROM t JOIN k ON t.ukey = k.ukey LIMIT 5 OFFSET 30", {"id": sorted(joined)[30:35]}),
        ("SELECT id, ukey FROM t JOIN k ON t.ukey = k.ukey ORDER BY x DESC LIMIT 5",
         {"id": sorted(joined, key=lambda i: -joined[i]["x"])[:5],
          "ukey": [str(joined[i]["ukey"]) for i in sorted(joined, key=lambda i: -joined[i]["x"])[:5]]}),
        ("SELECT DISTINCT cat FROM t JOIN k ON t.ukey = k.ukey LIMIT 100",
         {"cat": list(dict.fromkeys(joined[i]["cat"] for i in sorted(joined)))}),
        ("SELECT id FROM t JOIN k ON t.ukey = k.ukey WHERE id IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10)",
         {"id": [i for i in range(1, 11) if i in joined]}),
        ("SELECT id FROM t JOIN k ON t.ukey = k.ukey SPARSE SEARCH text BM25('solar') LIMIT 1000",
         {"id": solar}),
        ("SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey SPARSE SEARCH text BM25('solar') LIMIT 1000",
         counted(len(solar))),
    ]


def answers(db, statements):
    got = []
    for sql, _ in statements:
        table = db.sql(sql).to_pandas()
        if "BM25" in sql and "id" in table:
            table["id"] = sorted(table["id"])  # ranked by score; compared as a set
        got.append((sql, table))
    return got


@pytest.mark.parametrize("kind", ["memory", "reopened", "bulk"])
def test_join_counts_and_groups_match_a_python_reference(tmp_path, kind):
    db = open_tables(str(tmp_path / "db"), kind)
    left, right = rows()
    left = dict(enumerate(left))
    right = dict(enumerate(right))
    statements = reference(left, right)
    assert answers(db, statements) == statements

    # After DELETE on both sides (a deleted key no longer keeps rows; deleted rows are not counted).
    db.sql("DELETE FROM k WHERE id IN (1, 2, 4)")
    db.sql("DELETE FROM t WHERE id IN (0, 3, 6, 9, 12, 15, 100, 200)")
    for i in (1, 2, 4):
        del right[i]
    for i in (0, 3, 6, 9, 12, 15, 100, 200):
        del left[i]
    statements = reference(left, right)
    assert answers(db, statements) == statements
    # After the deletions are compacted away.
    db.sql("COMPACT TABLE t FULL")
    db.sql("COMPACT TABLE k FULL")
    assert answers(db, statements) == statements


def test_explain_shows_the_join(tmp_path):
    db = open_tables(str(tmp_path / "db"), "memory")
    assert db.sql("EXPLAIN SELECT COUNT(*) FROM t JOIN k ON t.ukey = k.ukey").explain() == (
        "AggregateScan(table=t group_by=[] limit=20 offset=0 join k on ukey=ukey)")
    assert db.sql("EXPLAIN SELECT COUNT(*) FROM t").explain() == "TrivialCountScan(table=t rows=400)"
    assert db.sql("EXPLAIN SELECT cat, COUNT(*) FROM t JOIN k ON t.cat = k.c GROUP BY cat").explain() == (
        'AggregateScan(table=t group_by=["cat"] limit=20 offset=0 join k on cat=c)')
    assert db.sql("EXPLAIN SELECT id FROM t JOIN k ON t.ukey = k.ukey LIMIT 10").explain() == (
        "TableScan(table=t mode=full where=false order_by=None distinct=false limit=10 offset=0 join k on ukey=ukey)")
    # A JOIN with a table that does not exist is refused, as a read of it is, and registers nothing.
    for sql in ("SELECT id FROM t JOIN nothing ON t.ukey = nothing.ukey",
                "SELECT COUNT(*) FROM t JOIN nothing ON t.ukey = nothing.ukey",
                "SELECT * FROM nothing"):
        with pytest.raises(ValueError, match="^unknown table nothing$"):
            db.sql(sql)
