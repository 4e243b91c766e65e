"""Database.sql and Database.sql_stream over real database folders: status texts, row and
analytics answers, EXPLAIN, DELETE, views, streaming pages and the exception kinds."""
import hashlib
import os

import pytest

import _nyvalo_sdk as sdk


def ids(results):
    return results.to_pandas()["id"]


@pytest.fixture
def db(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    docs = [{"text": f"solar panel {i}" if i % 2 == 0 else f"wind farm {i}", "year": 1990 + i,
             "kind": "panel" if i % 2 == 0 else "wind"} for i in range(300)]
    assert database.table("docs").add(docs) == 300
    return database


def test_status_failures_and_catalog(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    assert database.sql("") == "ok:0 stmts"
    assert database.sql(" ;\n-- nothing\n") == "ok:0 stmts"
    assert database.sql("CREATE TABLE A (x INT); CREATE TABLE b (y TEXT)") == "ok:2 stmts"
    assert database.list_tables() == []
    assert database.sql("SHOW CREATE TABLE a").startswith("CREATE TABLE a")
    assert database.sql("CREATE TABLE Items (price INT, title TEXT)") == "ok: created table items"
    assert "price" in database.sql("SHOW CREATE TABLE items")
    assert database.sql("SHOW INDEXES FROM items") == "indexes on items: (none)"
    with pytest.raises(ValueError, match="^unknown table nothing$"):
        database.sql("DESCRIBE nothing")
    with pytest.raises(ValueError, match="unknown table nope"):
        database.sql("SHOW CREATE TABLE nope")
    assert database.sql("DROP TABLE items") == "ok: dropped table items"
    assert database.sql("SHOW CREATE TABLE items").startswith("CREATE TABLE items")


def test_select_paths(db):
    rows = db.sql("SELECT id, year FROM docs WHERE year > 2280 ORDER BY year DESC LIMIT 3").to_pandas()
    assert rows == {"id": [299, 298, 297], "year": ["2289", "2288", "2287"]}
    agg = db.sql("SELECT kind, COUNT(*) FROM docs GROUP BY kind")
    assert agg.to_pandas() == {"kind": ["panel", "wind"], "count": [150.0, 150.0]}
    hits = db.sql("SELECT id, kind FROM docs SPARSE SEARCH text BM25('solar') LIMIT 5").to_pandas()
    assert hits["kind"] == ["panel"] * 5
    assert db.sql("EXPLAIN SELECT * FROM docs").explain() == (
        "TableScan(table=docs mode=full where=false order_by=None distinct=false limit=20 offset=0)")
    with pytest.raises(ValueError, match="EXPLAIN does not support STREAM"):
        db.sql("STREAM EXPLAIN SELECT * FROM docs")
    with pytest.raises(ValueError, match="WITH currently supports"):
        db.sql("WITH a AS (SELECT * FROM docs) SELECT * FROM b")
    assert len(ids(db.sql("SELECT id FROM docs LIMIT 1000"))) == 300


def test_delete_and_views(db):
    assert db.sql("DELETE FROM Docs WHERE id IN (0, 2) OR id = 4") == "ok: deleted 3 rows from docs"
    with pytest.raises(ValueError, match="DELETE id value must be an integer, got '-5'"):
        db.sql("DELETE FROM docs WHERE id = -5")
    assert ids(db.sql("SELECT id FROM docs WHERE id IN (0, 1, 1)")) == [1]
    assert db.sql("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') "
                  "WHERE year > 2200 LIMIT 500") == "ok: created materialized view top (44 rows)"
    assert db.sql("REFRESH MATERIALIZED VIEW top") == "ok: refreshed materialized view top (44 rows)"
    assert db.sql("SHOW MATERIALIZED VIEWS").to_pandas() == {"view": ["top"], "rows": [44.0]}
    assert db.sql("DESCRIBE top") == "materialized_view: top\nrows: 44\nsource: cached search results"
    assert len(ids(db.sql("SELECT id, year FROM top LIMIT 5"))) == 5
    with pytest.raises(ValueError, match="does not support WHERE"):
        db.sql("SELECT * FROM top WHERE year > 1")
    assert db.sql("DROP MATERIALIZED VIEW top") == "ok: dropped materialized view top"


def test_stream_pages(db):
    pages = db.sql_stream("SELECT id FROM docs LIMIT 5", batch_size=128)
    assert [len(ids(p)) for p in pages] == [128, 128, 44]
    assert ids(pages[2])[-1] == 299
    assert len(db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('solar')", batch_size=100)) >= 2
    assert [len(ids(p)) for p in db.sql_stream("SELECT id FROM docs OFFSET 290", batch_size=4)] == [4, 4, 2]
    for bad, message in [("", "expected a single SELECT"), ("SHOW TABLES", "sql_stream requires a retrieval SELECT"),
                         ("SELECT kind, COUNT(*) FROM docs GROUP BY kind", "sql_stream does not support GROUP BY"),
                         ("EXPLAIN SELECT * FROM docs", "sql_stream does not support EXPLAIN"),
                         ("SELECT COUNT(*) FROM docs", "sql_stream requires a retrieval SELECT")]:
        with pytest.raises(ValueError, match=message):
            db.sql_stream(bad)


def disk_state(root):
    """Every file under the database folder with a digest of its bytes."""
    state = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                state[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return state


# Texts the parser cannot read whole: each is refused with the token and where it stands, and
# nothing of it runs (several of them used to drop, delete from or compact another table).
REFUSED = [
    ("SELEC * FROM docs", "unexpected SELEC at line 1, column 1"),
    ("DELET FROM docs WHERE id = 5", "unexpected DELET at line 1, column 1"),
    ("DROP INDEX i", "unexpected INDEX at line 1, column 6"),
    ("DROP TABLE docs\u00e9", "unexpected character \u00e9 (U+00E9) at line 1, column 16"),
    ("DROP TABLE docs\u20ac", "unexpected character \u20ac (U+20AC) at line 1, column 16"),
    ('DROP TABLE "docs"', 'unexpected character " at line 1, column 12'),
    ('CREATE TABLE "docs/b" (x INT)', 'unexpected character " at line 1, column 14'),
    ("DELETE FROM docs\u00e9 WHERE id = 5", "unexpected character \u00e9 (U+00E9) at line 1, column 17"),
    ("DELETE FROM docs WHER id = 5", "unexpected WHER at line 1, column 18"),
    ("DELETE FROM docs WHERE id = 5 LIMIT 1", "unexpected LIMIT at line 1, column 31"),
    ("DELETE FROM docs WHERE kind = 'wind", "unexpected unterminated literal 'wind at line 1, column 31"),
    ("DELETE FROM docs /* WHERE id = 5", "unexpected unterminated comment at line 1, column 18"),
    ("COMPACT TABLE docs\u00e9 FULL", "unexpected character \u00e9 (U+00E9) at line 1, column 19"),
    ("COMPACT TABLE docs FULLL", "unexpected FULLL at line 1, column 20"),
    ("ALTER TABLE docs SET SEGMENT_WORKERS = 3 x", "unexpected X at line 1, column 42"),
    ("ALTER TABLE docs ALTER COLUMN year TYPE INT REWRITTE", "unexpected REWRITTE at line 1, column 45"),
    ("CREATE TABLE fresh (x INT) USING", "unexpected end of text at line 1, column 33"),
    ("CREATE TABLE fresh (x INT(a 'q'))", "unexpected 'q' at line 1, column 29"),
    ("CREATE INDEX ix ON docs (text) USING", "unexpected end of text at line 1, column 37"),
    ("CREATE MATERIALIZED VIEW t\u00f6p AS SELECT * FROM docs", "unexpected character \u00f6 (U+00F6) at line 1, column 27"),
    ("CREATE MATERIALIZED VIEW fresh AS SELECT * FROM docs LIMT 5", "unexpected LIMT at line 1, column 54"),
    ("REFRESH MATERIALIZED VIEW top x", "unexpected X at line 1, column 31"),
    ("DROP MATERIALIZED VIEW top\u00e9", "unexpected character \u00e9 (U+00E9) at line 1, column 27"),
    ("CREATE TABLE a (x INT); DROP TABLE docs x", "unexpected X at line 1, column 41"),
    ("SELECT * FROM docs LIMT 5", "unexpected LIMT at line 1, column 20"),
    ("SELECT * FROM docs\nWHER year = 1991", "unexpected WHER at line 2, column 1"),
    ("SELECT * FROM docs WHERE kind = 'wind", "unexpected unterminated literal 'wind at line 1, column 33"),
    ("SELECT * FROM docs WHERE year = 1991 + 1", "unexpected character + at line 1, column 38"),
]


def test_refused_texts_change_nothing(db, tmp_path):
    assert db.sql("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') "
                  "LIMIT 5") == "ok: created materialized view top (5 rows)"
    root = str(tmp_path / "db")
    before = disk_state(root)
    got = []
    for query, _ in REFUSED:
        try:
            got.append((query, "ran: " + repr(db.sql(query))))
        except ValueError as e:
            got.append((query, str(e)))
        assert disk_state(root) == before, query
    assert got == REFUSED
    for query, message in REFUSED:
        with pytest.raises(ValueError) as raised:
            db.sql_stream(query)
        assert str(raised.value) == message
    assert len(ids(db.sql("SELECT id FROM docs LIMIT 1000"))) == 300
    assert db.sql("SHOW MATERIALIZED VIEWS").to_pandas() == {"view": ["top"], "rows": [5.0]}
    # Outside quotes only; a literal holds any character.
    assert ids(db.sql("SELECT id FROM docs WHERE kind = 'p\u00e4nel \u20ac \"#\"'")) == []
    assert ids(db.sql("SELECT id FROM docs WHERE text LIKE 'w\u00efnd%'")) == []


# Definitions and reads of tables that cannot be done: each is refused by name and nothing changes
# (no file, no catalog entry, no table registered by the attempt). The folder holds the table docs
# and the materialized view top: tables and views share one namespace.
DDL_REFUSED = [
    ("CREATE MATERIALIZED VIEW docs AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') LIMIT 5",
     "table docs already exists"),
    ("CREATE TABLE top (x INT)", "materialized view top already exists"),
    ("CREATE TABLE Top", "materialized view top already exists"),
    ("CREATE MATERIALIZED VIEW deeper AS SELECT * FROM top SPARSE SEARCH text BM25('solar') LIMIT 5",
     "materialized view deeper cannot read materialized view top"),
    ("REFRESH MATERIALIZED VIEW docs", "materialized view docs does not exist"),
    ("DROP MATERIALIZED VIEW docs", "materialized view docs does not exist"),
    ("DROP TABLE top", "unknown table top"),
    ("ALTER TABLE nosuch ALTER COLUMN n TYPE INT", "unknown table nosuch"),
    ("ALTER TABLE top ALTER COLUMN n TYPE INT REWRITE", "unknown table top"),
    ("ALTER TABLE nosuch SET SEGMENT_WORKERS = 2", "table nosuch not found"),
    ("COMPACT TABLE nosuch", "unknown table nosuch"),
    ("COMPACT TABLE top FULL", "unknown table top"),
    ("DELETE FROM nosuch WHERE id = 1", "unknown table nosuch"),
    ("DELETE FROM top WHERE id = 1", "unknown table top"),
    ("CREATE INDEX ix ON nosuch (text) USING BM25", "table nosuch not found or has no documents"),
    ("SHOW INDEXES FROM nosuch", "unknown table nosuch"),
    ("DESCRIBE nosuch", "unknown table nosuch"),
    ("SELECT * FROM docs JOIN nosuch ON docs.kind = nosuch.kind", "unknown table nosuch"),
    # Two outputs of one name: one of them would be lost from the answer.
    ("SELECT kind, year AS kind FROM docs", "output column kind is named twice"),
    ("SELECT *, text FROM docs SPARSE SEARCH text BM25('solar')", "output column text is named twice"),
    ("SELECT id, kind AS snippet FROM docs SPARSE SEARCH text BM25('solar') HIGHLIGHT",
     "output column snippet is named twice"),
    ("SELECT DISTINCT kind, mod(year, 7) AS kind FROM docs", "output column kind is named twice"),
    ("SELECT kind, COUNT(*), COUNT(*) FROM docs GROUP BY kind", "output column count is named twice"),
    ("SELECT kind, SUM(year) AS count, COUNT(*) FROM docs GROUP BY kind", "output column count is named twice"),
    ("DROP TABLE ns.docs", "DROP TABLE takes a table name without namespace, got ns.docs"),
    ("DROP TABLE IF EXISTS ns.docs", "DROP TABLE takes a table name without namespace, got ns.docs"),
    ("DROP TABLE nosuch", "unknown table nosuch"),
    ("DROP TABLE IF EXISTS", "table name after DROP TABLE IF EXISTS"),
    ("CREATE TABLE z (x NOTATYPE)", "column x: unknown type NOTATYPE"),
    ("CREATE TABLE z (x INT, x TEXT)", "column x is declared twice in CREATE TABLE"),
    ("CREATE TABLE z (v VECTOR(3 4))", "unexpected 4 at line 1, column 28"),
    ("CREATE TABLE z (v VECTOR(3, 4))", "column v: a vector takes one dimension up to 4294967295: VECTOR(3,4)"),
    ("CREATE TABLE a (x INT); CREATE TABLE z (y NOTATYPE)", "column y: unknown type NOTATYPE"),
    ("ALTER TABLE docs ALTER COLUMN year TYPE NOTATYPE", "column year: unknown type notatype"),
    ("SELECT * FROM nosuch", "unknown table nosuch"),
    ("SELECT COUNT(*) FROM nosuch", "unknown table nosuch"),
    ("SELECT kind, COUNT(*) FROM nosuch GROUP BY kind", "unknown table nosuch"),
    ("SELECT id FROM nosuch SPARSE SEARCH text BM25('solar')", "unknown table nosuch"),
    ("EXPLAIN SELECT * FROM nosuch", "unknown table nosuch"),
    ("WITH a AS (SELECT * FROM nosuch) SELECT * FROM a", "unknown table nosuch"),
]


# Calls that name a table that is not there, or a view's name for a new table: the exception of
# each call's kind, and nothing changes.
CALLS_REFUSED = [
    ("resume_index_build", ("nosuch", False), OSError, "unknown table nosuch"),
    ("resume_index_build", ("top", True), OSError, "unknown table top"),
    ("finish_bulk_ingest", ("nosuch",), OSError, "unknown table nosuch"),
    ("bulk_ingest_active", ("nosuch",), OSError, "unknown table nosuch"),
    ("index_build_status", ("nosuch",), RuntimeError, "unknown table nosuch"),
    ("fetch_documents", ("nosuch", [0]), OSError, "unknown table nosuch"),
    ("search_log", ("nosuch",), RuntimeError, "unknown table nosuch"),
    ("begin_bulk_ingest", ("top",), OSError, "materialized view top already exists"),
    ("create_table", ("top",), ValueError, "materialized view top already exists"),
    ("table", ("top",), RuntimeError, "materialized view top already exists"),
]


def test_ddl_and_reads_of_missing_tables_are_refused_and_change_nothing(db, tmp_path):
    assert db.sql("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') "
                  "LIMIT 5") == "ok: created materialized view top (5 rows)"
    root = str(tmp_path / "db")
    before = disk_state(root)
    tables = db.sql("SHOW TABLES").to_pandas()
    got = []
    for query, _ in DDL_REFUSED:
        try:
            got.append((query, "ran: " + repr(db.sql(query))))
        except ValueError as e:
            got.append((query, str(e)))
        assert disk_state(root) == before, query
        assert db.sql("SHOW TABLES").to_pandas() == tables, query
    assert got == DDL_REFUSED
    for method, args, kind, message in CALLS_REFUSED:
        with pytest.raises(kind) as raised:
            getattr(db, method)(*args)
        assert (method, str(raised.value)) == (method, message)
        assert disk_state(root) == before, method
        assert db.sql("SHOW TABLES").to_pandas() == tables, method
    assert db.sql("SELECT id FROM top LIMIT 10").to_pandas()["id"] == ids(
        db.sql("SELECT id FROM docs SPARSE SEARCH text BM25('solar') LIMIT 5"))
    assert db.sql("DROP MATERIALIZED VIEW top") == "ok: dropped materialized view top"
    before = disk_state(root)
    with pytest.raises(ValueError, match="^unknown table nosuch$"):
        db.sql_stream("SELECT id FROM nosuch")
    with pytest.raises(ValueError, match="^unknown table z$"):
        db.sql("SHOW CREATE TABLE z")
    assert len(ids(db.sql("SELECT id FROM docs LIMIT 1000"))) == 300

    # IF EXISTS: a missing table is no failure; a table may be named "if".
    assert db.sql("DROP TABLE IF EXISTS nosuch") == "ok: no table nosuch to drop"
    assert disk_state(root) == before
    assert db.sql("CREATE TABLE if (x INT)") == "ok: created table if"
    assert db.sql("DROP TABLE IF EXISTS if") == "ok: dropped table if"
    assert db.sql("CREATE TABLE kept (v VECTOR(3), d DECIMAL(10, 2))") == "ok: created table kept"
    assert db.sql("SHOW CREATE TABLE kept") == "CREATE TABLE kept (v vector(3), d float) USING HYBRID"
    assert db.sql("DROP TABLE kept") == "ok: dropped table kept"
    with pytest.raises(ValueError, match="^unknown table kept$"):
        db.sql("SELECT * FROM kept")
    assert db.sql("DROP TABLE docs") == "ok: dropped table docs"
    with pytest.raises(ValueError, match="^unknown table docs$"):
        db.sql("DROP TABLE docs")


# Number literals as written in SQL, the exponent form included, against Python's reading of them.
LITERALS = ["0.5", "-2", "1e-05", "2.5E3", "-1.5e+3", "1E2", "3.e1", "7e0", str(1e-05), str(-2.5e-07), str(1.5e16)]


def test_number_literals_take_the_exponent_form(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.sql("CREATE TABLE t (x FLOAT) USING HYBRID")
    values = [-2000.0, -1500.0, -2.0, -2.5e-07, 0.0, 1e-05, 0.5, 30.0, 100.0, 2500.0, 1.5e16, 3e16]
    db.table("t").add([{"text": f"row {i}", "x": v, "vector": [1.0, float(i)]} for i, v in enumerate(values)])
    for literal in LITERALS:
        number = float(literal)
        for op, test in (("<", lambda v: v < number), ("=", lambda v: v == number), (">=", lambda v: v >= number)):
            want = [i for i, v in enumerate(values) if test(v)]
            got = ids(db.sql(f"SELECT id FROM t WHERE x {op} {literal} LIMIT 100"))
            assert got == want, (literal, op)
        count = db.sql(f"SELECT COUNT(*) FROM t WHERE x < {literal}").to_pandas()["count"]
        assert count == [float(sum(v < number for v in values))], literal
    between = ids(db.sql("SELECT id FROM t WHERE x BETWEEN -1.5e+3 AND 1e2 LIMIT 100"))
    assert between == [i for i, v in enumerate(values) if -1500 <= v <= 100]
    # A vector written with Python's str() of its floats.
    query = [0.5, 1e-05]
    hits = db.sql(f"SELECT id FROM t VECTOR SEARCH embedding ANN([{', '.join(map(str, query))}]) LIMIT 3")
    assert len(ids(hits)) == 3
    with pytest.raises(ValueError, match="^number out of range: 1e400$"):
        db.sql("SELECT id FROM t WHERE x < 1e400")


def test_a_distinct_search_page_is_filled_from_deeper_in_the_ranking(tmp_path):
    # The best-ranked 250 rows share one key: the page's other keys lie past the first levels.
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add([{"text": f"alpha doc {i}", "cat": "a" if i < 250 else f"b{i}"} for i in range(300)])
    ranked = list(db.sql("SELECT cat FROM t SPARSE SEARCH text BM25('alpha') LIMIT 300").to_pandas()["cat"])
    firsts = list(dict.fromkeys(ranked))
    assert len(firsts) == 51
    for limit, offset in ((5, 0), (10, 3), (60, 0)):
        page = db.sql(f"SELECT DISTINCT cat FROM t SPARSE SEARCH text BM25('alpha') LIMIT {limit} OFFSET {offset}")
        assert page.to_pandas()["cat"] == firsts[offset:offset + limit]
