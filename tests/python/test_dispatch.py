"""Database.sql, sql_stream and the administration methods against the installed module on real
database folders: every statement kind's answer or failure, streaming pages and executions, the
SQL that create_table and reindex send, refused caller text, the search log, bulk ingest with its
build status, an unreadable catalog.json and a borrow conflict while fetch_documents runs."""
import ctypes
import os
import shutil
import threading

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk
from blocking_int import BlockingInt


def ids_of(results):
    return results.to_pandas()["id"]


@pytest.fixture
def db(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    assert database.sql("CREATE TABLE Docs (Year INT, kind TEXT) USING TEXT") == "ok: created table docs"
    docs = [{"text": f"solar panel {i}" if i % 2 == 0 else f"wind farm {i}", "year": 2000 + i,
             "kind": "panel" if i % 2 == 0 else "wind"} for i in range(12)]
    assert database.table("docs").add(docs) == 12
    return database


# ---- one table over every statement kind -----------------------------------------------------

def answer(db, query):
    """The answer of one statement in a comparable form."""
    try:
        result = db.sql(query)
    except Exception as e:  # noqa: BLE001 - the kind is part of the answer
        return (type(e).__name__, str(e))
    if isinstance(result, str):
        return result
    return (type(result).__name__, result.to_pandas())


# Run in order on one database: later rows see what earlier rows did.
STATEMENTS = [
    # no statement, several statements
    ("", "ok:0 stmts"),
    ("SELEKT id FROM docs", ("ValueError", "unexpected SELEKT at line 1, column 1")),
    ("CREATE TABLE a (x INT); CREATE TABLE b (y TEXT)", "ok:2 stmts"),
    ("CREATE TABLE a (x INT); CREATE INDEX i ON a (x) USING BM25", "ok:2 stmts"),
    ("CREATE TABLE c (x INT); DROP TABLE docs",
     ("ValueError", "only CREATE TABLE and CREATE INDEX can be sent together")),
    ("SELECT id FROM docs; DELETE FROM docs WHERE id = 0",
     ("ValueError", "only CREATE TABLE and CREATE INDEX can be sent together")),
    ("CREATE TABLE d USING GRAPH; CREATE TABLE e (x INT)", ("ValueError", "unsupported CREATE TABLE USING GRAPH")),
    # Bound only, in order (the index made a's mode TEXT): the catalog answers, no columns on disk.
    ("SHOW CREATE TABLE a", "CREATE TABLE a USING TEXT"),
    ("SHOW CREATE TABLE c", ("ValueError", "unknown table c")),  # the refused text bound nothing
    # CREATE TABLE
    ("CREATE TABLE Ns.Items (Price INT) USING VECTOR", "ok: created table ns.items"),
    ("CREATE TABLE g USING GRAPH", ("ValueError", "unsupported CREATE TABLE USING GRAPH")),
    # CREATE INDEX
    ("CREATE INDEX Ix ON Docs (Body) USING bm25", "ok: created index IX on docs (BODY) USING BM25"),
    ("CREATE INDEX ix ON nothing (text) USING BM25", ("ValueError", "table nothing not found or has no documents")),
    ("CREATE INDEX ix ON docs (text) USING NOPE", ("ValueError", "unsupported index type NOPE")),
    # materialized views
    ("CREATE MATERIALIZED VIEW Top AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') LIMIT 100",
     "ok: created materialized view top (6 rows)"),
    ("REFRESH MATERIALIZED VIEW Top", "ok: refreshed materialized view top (6 rows)"),
    ("SHOW MATERIALIZED VIEWS", ("AnalyticsResults", {"view": ["top"], "rows": [6.0]})),
    ("DESCRIBE Top", "materialized_view: top\nrows: 6\nsource: cached search results"),
    ("DROP MATERIALIZED VIEW Top", "ok: dropped materialized view top"),
    ("DROP MATERIALIZED VIEW none", ("ValueError", "materialized view none does not exist")),
    # A view over a table that is not there writes nothing and leaves no table behind.
    ("CREATE MATERIALIZED VIEW v AS SELECT * FROM nosuch LIMIT 10", ("ValueError", "unknown table nosuch")),
    ("SELECT * FROM nosuch", ("ValueError", "unknown table nosuch")),
    ("DROP TABLE nosuch", ("ValueError", "unknown table nosuch")),
    ("SHOW MATERIALIZED VIEWS", ("AnalyticsResults", {"view": [], "rows": []})),
    # ALTER TABLE
    ("ALTER TABLE Docs SET SEGMENT_WORKERS = 2", "ok: set segment_workers=2 on docs"),
    ("ALTER TABLE nothing SET SEGMENT_WORKERS = 2", ("ValueError", "table nothing not found")),
    ("ALTER TABLE Docs ALTER COLUMN Year TYPE BIGINT", "ok: set column year type int on docs"),
    ("ALTER TABLE docs ALTER COLUMN year TYPE INT REWRITE",
     "ok: set column year type int on docs; compacted 1 -> 1 segments"),
    # COMPACT, DELETE
    ("COMPACT TABLE Docs", "ok: compacted docs merges=0 segments 1 -> 1"),
    ("DELETE FROM Docs WHERE id = 3", "ok: deleted 1 rows from docs"),
    ("DELETE FROM docs", ("ValueError", "DELETE requires a WHERE clause (use DROP TABLE to remove all rows)")),
    # SHOW and DESCRIBE
    ("SHOW INDEXES FROM Docs", "indexes on docs: bm25, segment_bm25"),
    ("SHOW INDEXES FROM nothing", ("ValueError", "unknown table nothing")),
    ("DESCRIBE nothing", ("ValueError", "unknown table nothing")),
    ("SHOW CREATE TABLE Docs", "CREATE TABLE docs (year int, kind text) USING TEXT"),
    ("SHOW CREATE TABLE nope", ("ValueError", "unknown table nope")),
    ("DESCRIBE Docs", "table: docs\nrows: 11\nvector_dim: none\nsegments: 4\nsegment_workers: 2\n"
                      "indexes: bm25, segment_bm25\ncolumn_types:\n  year int\n  kind text"),
    ("SHOW TABLES", ("AnalyticsResults", {"table": ["docs", "ns.items"], "rows": [11.0, 0.0]})),
    # SELECT
    ("SELECT id, kind FROM docs WHERE year > 2008",
     ("SearchResults", {"id": [9, 10, 11], "kind": ["wind", "panel", "wind"]})),
    ("SELECT kind, COUNT(*) FROM docs GROUP BY kind", ("AnalyticsResults", {"kind": ["panel", "wind"],
                                                                           "count": [6.0, 5.0]})),
    # A GROUP BY name that is a select-list alias groups by the aliased column or expression.
    ("SELECT kind AS k, COUNT(*) FROM docs GROUP BY k", ("AnalyticsResults", {"k": ["panel", "wind"],
                                                                             "count": [6.0, 5.0]})),
    ("SELECT kind, mod(year, 2) AS m, COUNT(*) FROM docs WHERE year > 2005 GROUP BY kind, m",
     ("AnalyticsResults", {"kind": ["panel", "wind"], "m": ["0", "1"], "count": [3.0, 3.0]})),
    ("SELECT kind, COUNT(*) AS n FROM docs GROUP BY n", ("ValueError", "GROUP BY n names an aggregate")),
    ("SELECT id FROM docs WHERE id < 3 STREAM", ("SearchResults", {"id": [0, 1, 2]})),
    ("STREAM EXPLAIN SELECT * FROM docs", ("ValueError", "EXPLAIN does not support STREAM")),
    ("SELECT FROM", ("ValueError", "expected table name")),
    ("WITH a AS (SELECT * FROM docs) SELECT * FROM b",
     ("ValueError", "WITH currently supports selecting from a defined CTE table name only")),
    # DROP TABLE
    ("DROP TABLE _views", ("OSError", "invalid table name _views")),
    ("DROP TABLE Docs", "ok: dropped table docs"),
    ("SHOW CREATE TABLE docs", "CREATE TABLE docs USING TEXT"),  # the catalog entry stays
]


def test_every_statement_kind(db):
    got = [(query, answer(db, query)) for query, _ in STATEMENTS]
    assert got == STATEMENTS


def test_explain_answers_search_results(db):
    plan = db.sql("EXPLAIN SELECT * FROM docs")
    assert type(plan) is sdk.SearchResults
    assert plan.explain().startswith("TableScan(table=docs ")


def test_show_tables_cannot_list(tmp_path):
    path = tmp_path / "db"
    database = sdk.local(str(path))
    database.table("t").add(["x"])
    shutil.rmtree(path)
    path.write_text("no longer a directory")
    with pytest.raises(OSError):
        database.sql("SHOW TABLES")


def test_index_and_bound_definitions_reach_catalog_json(tmp_path):
    path = str(tmp_path / "db")
    database = sdk.local(path)
    database.sql("CREATE TABLE t (x INT) USING HYBRID")
    database.table("t").add(["one", "two"])
    assert database.reindex("t") == "ok: created index SDK_REINDEX on t (TEXT) USING BM25"
    del database
    assert sdk.local(path).sql("SHOW CREATE TABLE t") == "CREATE TABLE t (x int) USING TEXT"


def test_unreadable_catalog_refuses_create_table_and_keeps_the_file(tmp_path):
    path = tmp_path / "db"
    sdk.local(str(path)).sql("CREATE TABLE first (x INT)")
    (path / "catalog.json").write_text("[1, 2")
    database = sdk.local(str(path))
    with pytest.raises(ValueError) as refused:
        database.sql("CREATE TABLE second (y INT)")
    with pytest.raises(ValueError) as again:
        database.create_table("third")
    assert str(refused.value) == str(again.value) != ""
    assert (path / "catalog.json").read_text() == "[1, 2"
    assert sorted(set(os.listdir(path)) - {"nyvalo.lock"}) == ["catalog.json", "first"]


# ---- streaming -------------------------------------------------------------------------------

_hook = ctypes.CDLL(sdk.__file__).nyvalo_sdk_stream_page_runs
_hook.restype = ctypes.c_uint64


def stream(db, query, batch_size=128):
    """The page sizes of a stream and how many times it ran its SELECT."""
    before = _hook()
    pages = db.sql_stream(query, batch_size=batch_size)
    return [len(ids_of(p)) for p in pages], _hook() - before


@pytest.fixture
def rows(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    database.table("t300").add([f"alpha row {i}" for i in range(300)])
    database.table("t256").add([f"alpha row {i}" for i in range(256)])
    return database


def test_stream_pages_and_executions(rows):
    assert stream(rows, "SELECT id FROM t300") == ([128, 128, 44], 3)
    assert stream(rows, "SELECT id FROM t256") == ([128, 128], 3)
    assert stream(rows, "SELECT id FROM t300 LIMIT 5 OFFSET 10", batch_size=100) == ([100, 100, 90], 3)
    assert stream(rows, "SELECT id FROM t300 OFFSET 296", batch_size=0) == ([1, 1, 1, 1], 5)
    # Beyond 32 bits only the low bits count: 2^32 is a LIMIT of 0, which the SELECT answers with
    # one row, and no page is ever short of 0 rows, so only the empty page ends the stream.
    assert stream(rows, "SELECT id FROM t256 OFFSET 250", batch_size=2**32) == ([1] * 6, 7)
    assert stream(rows, "SELECT id FROM t300", batch_size=2**32 + 200) == ([200, 100], 2)
    with pytest.raises(ValueError, match="^unknown table nothing$"):
        stream(rows, "SELECT id FROM nothing")
    # A retrieval streams past its first hundred rows, every row once.
    pages = rows.sql_stream("SELECT id FROM t300 SPARSE SEARCH text BM25('alpha')", batch_size=64)
    streamed = [i for p in pages for i in ids_of(p)]
    assert sorted(streamed) == list(range(300))


def test_stream_runs_only_its_first_statement(rows):
    assert stream(rows, "SELECT id FROM t256 WHERE id < 3; DELETE FROM t256 WHERE id = 1") == ([3], 1)
    assert sorted(rows.fetch_documents("t256", [1])) == [1]


@pytest.mark.parametrize("query,message", [
    ("", "expected a single SELECT"),
    ("SHOW TABLES", "sql_stream requires a retrieval SELECT"),
    ("DELETE FROM t300 WHERE id = 1", "sql_stream requires a retrieval SELECT"),
    ("EXPLAIN SELECT kind, COUNT(*) FROM t300 GROUP BY kind", "sql_stream does not support GROUP BY"),
    ("EXPLAIN SELECT * FROM t300", "sql_stream does not support EXPLAIN"),
    ("SELECT COUNT(*) FROM t300", "sql_stream requires a retrieval SELECT"),
    ("SELECT FROM", "expected table name"),
])
def test_stream_refusals(rows, query, message):
    before = _hook()
    with pytest.raises(ValueError, match=f"^{message}$"):
        rows.sql_stream(query)
    assert _hook() - before == (1 if "COUNT" in query and "GROUP" not in query else 0)


# ---- create_table and reindex ----------------------------------------------------------------

def test_create_table_sends_its_ddl(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    assert repr(database.create_table("docs")) == "Table(docs)"
    assert database.sql("SHOW CREATE TABLE docs") == "CREATE TABLE docs USING TEXT"
    database.create_table("hy", mode="hybrid", schema={"title": "TEXT", "year": "INT"})
    assert database.sql("SHOW CREATE TABLE hy") == "CREATE TABLE hy (title text, year int) USING HYBRID"
    database.create_table("empty", mode="Vector", schema={})
    assert database.sql("SHOW CREATE TABLE empty") == "CREATE TABLE empty USING VECTOR"
    database.create_table("sized", schema={"code": "VARCHAR(12)"})
    assert database.sql("SHOW CREATE TABLE sized").startswith("CREATE TABLE sized (code ")

    with pytest.raises(ValueError, match="^unsupported CREATE TABLE USING GRAPH$"):
        database.create_table("graphs", mode="graph")
    assert not (tmp_path / "db" / "graphs").exists()
    with pytest.raises(ValueError, match="^unknown table graphs$"):
        database.sql("SHOW CREATE TABLE graphs")

    # A capital letter: SQL makes the lower-cased table, the handle keeps the name as passed.
    handle = database.create_table("Mixed")
    assert repr(handle) == "Table(Mixed)"
    assert database.sql("SHOW CREATE TABLE mixed") == "CREATE TABLE mixed USING TEXT"
    handle.add(["through the handle"])
    assert sorted(database.fetch_documents("Mixed", [0])) == [0]
    assert database.fetch_documents("mixed", [0]) == {}


INJECTIONS = [
    ("create_table", {"name": "docs USING TEXT; DROP TABLE keep; --"}, "invalid table name"),
    ("create_table", {"name": "a.b.c"}, "invalid table name"),
    ("create_table", {"name": "x", "mode": "TEXT; DROP TABLE keep"}, "invalid table mode"),
    ("create_table", {"name": "x", "schema": {"a INT, b": "TEXT"}}, "invalid column name"),
    ("create_table", {"name": "x", "schema": {"a": "INT) USING VECTOR; DROP TABLE keep; --"}},
     "invalid column type"),
    ("create_table", {"name": "x", "schema": {"a": "VARCHAR(1x)"}}, "invalid column type"),
    ("create_table", {"name": "../keep"}, "invalid table name"),
    ("reindex", {"table": "keep (text) USING BM25; DROP TABLE keep; --"}, "invalid table name"),
    ("reindex", {"table": "keep", "using": "BM25; DROP TABLE keep"}, "invalid index method"),
    ("reindex", {"table": "keep", "column": "text) USING BM25; DROP TABLE keep; --"}, "invalid column name"),
    ("reindex", {"table": "keep", "column": ""}, "invalid column name"),
]


@pytest.mark.parametrize("method,kwargs,message", INJECTIONS)
def test_caller_text_never_becomes_sql(tmp_path, method, kwargs, message):
    path = tmp_path / "db"
    database = sdk.local(str(path))
    database.sql("CREATE TABLE keep (x INT)")
    database.table("keep").add(["kept document"])
    catalog = (path / "catalog.json").read_text()
    with pytest.raises(ValueError, match=f"^{message} "):
        getattr(database, method)(**kwargs)
    assert sorted(set(os.listdir(path)) - {"nyvalo.lock"}) == ["catalog.json", "keep"]
    assert (path / "catalog.json").read_text() == catalog
    assert sorted(database.fetch_documents("keep", [0])) == [0]
    assert database.sql("SHOW CREATE TABLE keep") == "CREATE TABLE keep (x int) USING HYBRID"


def test_reindex_answers_and_refusals(db):
    assert db.reindex("docs") == "ok: created index SDK_REINDEX on docs (TEXT) USING BM25"
    assert db.reindex("docs", using="hybrid", column="body") == (
        "ok: created index SDK_REINDEX on docs (BODY) USING HYBRID")
    with pytest.raises(ValueError, match="^unsupported index type NOPE$"):
        db.reindex("docs", using="nope")
    with pytest.raises(ValueError, match="^table ghost not found or has no documents$"):
        db.reindex("ghost")


# ---- the other administration methods ----------------------------------------------------------

def test_search_log_limits(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    table = database.table("t")
    table.add([f"alpha beta {i}" for i in range(20)])
    for i in range(60):
        table.search(f"alpha q{i}", top_k=3, explain=True)
    table.search("not logged", top_k=3)
    assert database.search_log("t", limit=0) == []
    fifty = database.search_log("t")
    assert len(fifty) == 50
    assert [r["query"] for r in fifty] == [f"alpha q{i}" for i in range(10, 60)]
    everything = database.search_log("t", 500)
    assert [r["query"] for r in everything] == [f"alpha q{i}" for i in range(60)]
    for record in everything:
        assert list(record) == sorted(record)
    with pytest.raises(RuntimeError, match="^unknown table never$"):
        database.search_log("never")


def test_admin_readers(db):
    assert db.list_tables() == ["docs"]
    hits, misses = db.cache_stats()
    assert isinstance(hits, int) and isinstance(misses, int)
    got = db.fetch_documents("docs", (5, 999, 5, 0))
    assert list(got) == [5, 0]
    assert got[5] == {"id": 5, "text": "wind farm 5", "metadata": {"year": "2005", "kind": "wind"}}
    assert list(got[5]) == ["id", "text", "metadata"]
    assert db.fetch_documents("docs", []) == {}
    assert db.index_build_status("docs") is None
    assert db.bulk_ingest_active("docs") is False


def test_bulk_ingest_from_python_with_build_status(tmp_path):
    path = tmp_path / "db"
    database = sdk.local(str(path))
    table = database.table("bulk")
    assert database.index_build_status("bulk") is None
    database.begin_bulk_ingest("bulk")
    assert database.bulk_ingest_active("bulk") is True
    for part in range(3):
        batch = pa.table({"text": [f"gamma part{part} row{r}" for r in range(100)],
                          "part": pa.array([part] * 100, pa.int64())})
        assert table.add_arrow(batch) == 100
    assert database.index_build_status("bulk") is None  # nothing built while batches arrive
    database.finish_bulk_ingest("bulk", compact=True, reindex_bm25=True)
    assert database.bulk_ingest_active("bulk") is False
    status = database.index_build_status("bulk")
    assert type(status).__name__ == "IndexBuildStatusPy"
    assert not hasattr(sdk, "IndexBuildStatusPy")
    assert (status.state, status.phase, status.message) == ("ready", None, None)
    assert status.segments_done == status.segments_total == 0  # "ready" carries no count
    assert status.updated_unix_secs > 1_600_000_000
    with pytest.raises(AttributeError):
        status.state = "failed"
    assert sorted(ids_of(table.search("part1", top_k=200, strategy="sparse"))) == list(range(100, 200))
    assert database.fetch_documents("bulk", [299])[299]["metadata"] == {"part": "2"}
    with pytest.raises(TypeError):
        database.resume_index_build("bulk")
    database.resume_index_build("bulk", compact=False)
    assert database.index_build_status("bulk").state == "ready"
    del database, table
    assert sorted(ids_of(sdk.local(str(path)).table("bulk").search("part2", top_k=200, strategy="sparse"))) == (
        list(range(200, 300)))


# ---- a borrow conflict ------------------------------------------------------------------------

def test_calls_from_another_thread_meet_the_borrow(db):
    table = db.table("docs")
    blocker = BlockingInt(2)
    fetched = {}
    worker = threading.Thread(target=lambda: fetched.update(db.fetch_documents("docs", [0, blocker])))
    worker.start()
    try:
        assert blocker.entered.wait(10)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            table.search("solar")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            db.sql("SHOW TABLES")
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            db.list_tables()
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            repr(db)
    finally:
        blocker.release.set()
        worker.join(10)
    assert sorted(fetched) == [0, 2]
    assert ids_of(table.search("solar", top_k=1, strategy="sparse"))  # free again
