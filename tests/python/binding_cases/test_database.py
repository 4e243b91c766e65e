import os
import threading

import pytest

import _nyvalo_sdk as sdk


# ---- opening -----------------------------------------------------------------------------------

def test_relative_path_is_made_absolute_once_and_shown_as_passed(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = sdk.Database("rel/db")
    assert repr(db) == "Database(rel/db)"
    assert db.sql("__path") == f"{tmp_path}/rel/db reload"
    os.mkdir(tmp_path / "elsewhere")
    monkeypatch.chdir(tmp_path / "elsewhere")
    db.table("docs").add(["kept"])
    # The engine still works on the first folder; a reopen from there finds the document.
    monkeypatch.chdir(tmp_path)
    again = sdk.connect("rel/db")
    assert again.fetch_documents("docs", [0])[0]["text"] == "kept"


def test_path_is_not_resolved_through_links(tmp_path, monkeypatch):
    os.mkdir(tmp_path / "real")
    os.symlink(tmp_path / "real", tmp_path / "link")
    monkeypatch.chdir(tmp_path)
    assert sdk.local("link/db").sql("__path") == f"{tmp_path}/link/db reload"


@pytest.mark.parametrize("open_db,expected", [
    (lambda p: sdk.local(p), "reload"),
    (lambda p: sdk.connect(p), "reload"),
    (lambda p: sdk.local(p, reload=None), "reload"),
    (lambda p: sdk.local(p, reload=True), "reload"),
    (lambda p: sdk.connect(path=p, reload=False), "noreload"),
    (lambda p: sdk.Database(p), "reload"),
    (lambda p: sdk.Database(path=p), "reload"),
])
def test_open_forms_and_reload(tmp_path, open_db, expected):
    assert open_db(str(tmp_path)).sql("__path").endswith(expected)


@pytest.mark.parametrize("call,kind,text", [
    (lambda: sdk.Database(), TypeError, "Database() missing required argument 'path' (pos 1)"),
    (lambda: sdk.Database("a", "b"), TypeError, "Database() takes exactly 1 positional argument (2 given)"),
    (lambda: sdk.Database(reload=True), TypeError, "'reload' is an invalid keyword argument for Database()"),
    (lambda: sdk.local(), TypeError, "local() missing required argument 'path' (pos 1)"),
    (lambda: sdk.local("a", True, 3), TypeError, "local() takes at most 2 positional arguments (3 given)"),
    (lambda: sdk.local("a", path="b"), TypeError, "argument for local() given by name ('path') and position (1)"),
    (lambda: sdk.connect(b"x"), TypeError, "connect() argument 'path' must be str, not bytes"),
    (lambda: sdk.local("x", reload=1), TypeError, "local() argument 'reload' must be bool, not int"),
    (lambda: sdk.local("a\0b"), ValueError, "embedded null character"),
    (lambda: sdk.local("/tmp/unopenable"), OSError, "cannot open /tmp/unopenable"),
])
def test_open_failures(call, kind, text):
    with pytest.raises(kind) as info:
        call()
    assert str(info.value) == text


def test_table_keeps_its_database_alive(tmp_path):
    table = sdk.local(str(tmp_path)).table("docs")
    assert table.add(["x"]) == 1
    assert repr(table) == "Table(docs)"


# ---- methods and their exception kinds ---------------------------------------------------------

def test_sql_outcomes(db):
    assert db.sql("text:ok:0 stmts") == "ok:0 stmts"
    rows = db.sql("rows")
    assert isinstance(rows, sdk.SearchResults)
    analytics = db.sql("analytics:1")
    assert isinstance(analytics, sdk.AnalyticsResults)


@pytest.mark.parametrize("query,kind,text", [
    ("fail:value:parse error at 1", ValueError, "parse error at 1"),
    ("fail:os:cannot list tables", OSError, "cannot list tables"),
])
def test_sql_failures_keep_their_kind_and_text(db, query, kind, text):
    with pytest.raises(kind) as info:
        db.sql(query)
    assert str(info.value) == text


def test_messages_that_are_not_utf8_are_made_into_str_with_replacement(db):
    with pytest.raises(ValueError) as info:
        db.sql("fail:badbytes")
    assert str(info.value) == "bad \ufffd byte"


@pytest.mark.parametrize("call", [
    lambda d: d.sql(1),
    lambda d: d.sql(query=None),
    lambda d: d.search_log("t", limit=None),
    lambda d: d.search_log("t", "5"),
    lambda d: d.sql_stream("stream 1", batch_size=None),
    lambda d: d.finish_bulk_ingest("t", compact=None),
    lambda d: d.finish_bulk_ingest("t", reindex_bm25=1),
    lambda d: d.resume_index_build("t"),
    lambda d: d.fetch_documents("t", "12"),
    lambda d: d.fetch_documents("t", [1, "2"]),
    lambda d: d.create_table("t", schema=[("a", "TEXT")]),
    lambda d: d.create_table("t", schema={"a": 1}),
    lambda d: d.create_table("t", schema={1: "TEXT"}),
    lambda d: d.list_tables(1),
    lambda d: d.table(name="t", extra=1),
])
def test_wrong_argument_kinds_are_type_errors(db, call):
    with pytest.raises(TypeError):
        call(db)


def test_negative_ints_are_overflow_errors(db):
    with pytest.raises(OverflowError):
        db.search_log("t", -1)
    with pytest.raises(OverflowError):
        db.fetch_documents("t", [-1])


@pytest.mark.parametrize("name", ["", "..", "a/b"])
def test_every_method_taking_a_table_name_checks_it_first(db, name):
    calls = [
        lambda: db.search_log(name), lambda: db.create_table(name), lambda: db.table(name),
        lambda: db.reindex(name), lambda: db.begin_bulk_ingest(name),
        lambda: db.bulk_ingest_active(name), lambda: db.finish_bulk_ingest(name),
        lambda: db.index_build_status(name), lambda: db.resume_index_build(name, False),
        lambda: db.fetch_documents(name, []),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"invalid table name {name}"
    assert db.list_tables() == []


def test_create_table_sends_its_ddl_and_returns_the_table_as_named(db):
    table = db.create_table("docs")
    assert db.sql("__last_sql") == "CREATE TABLE DOCS USING TEXT"
    assert repr(table) == "Table(docs)"
    db.create_table("docs", mode="hybrid", schema={"title": "TEXT", "year": "INT"})
    assert db.sql("__last_sql") == "CREATE TABLE DOCS (title TEXT, year INT) USING HYBRID"
    db.create_table("ns.docs", None, {})
    assert db.sql("__last_sql") == "CREATE TABLE NS.DOCS USING TEXT"
    db.create_table("v", "vector", {"emb": "VECTOR(384)"})
    assert db.sql("__last_sql") == "CREATE TABLE V (emb VECTOR(384)) USING VECTOR"
    assert repr(db.create_table("Docs")) == "Table(Docs)"
    assert "Docs" in db.list_tables()


@pytest.mark.parametrize("kwargs,text", [
    (dict(name="t; DROP TABLE x"), "invalid table name t; DROP TABLE x"),
    (dict(name="a.b.c"), "invalid table name a.b.c"),
    (dict(name="t", mode="text; DELETE FROM t"), "invalid table mode text; DELETE FROM t"),
    (dict(name="t", schema={"a TEXT, b": "INT"}), "invalid column name a TEXT, b"),
    (dict(name="t", schema={"a": "INT) USING TEXT; DROP TABLE t --"}),
     "invalid column type INT) USING TEXT; DROP TABLE t --"),
    (dict(name="t", schema={"a": "VECTOR(3x)"}), "invalid column type VECTOR(3x)"),
])
def test_create_table_refuses_text_that_would_change_the_statement(db, kwargs, text):
    db.sql("text:before")
    with pytest.raises(ValueError) as info:
        db.create_table(**kwargs)
    assert str(info.value) == text
    assert db.sql("__last_sql") == "text:before"


def test_reindex_sends_its_statement_and_answers_the_status(db):
    assert db.reindex("docs") == "ok: CREATE INDEX sdk_reindex ON docs (text) USING BM25"
    assert db.reindex("docs", using="splade", column="body") == \
        "ok: CREATE INDEX sdk_reindex ON docs (body) USING splade"
    with pytest.raises(ValueError, match="invalid index method"):
        db.reindex("docs", using="BM25; DELETE FROM docs")
    with pytest.raises(ValueError, match="invalid column name"):
        db.reindex("docs", column="text) USING BM25; DROP TABLE docs --")


def test_search_log_converts_records_and_limits(db):
    assert db.search_log("never") == []
    assert db.search_log("logged", 0) == []
    records = db.search_log("logged")
    assert len(records) == 3
    assert records[0] == {"final_ids": [1, 2**64 - 1], "ok": True, "query": "q0", "strategy": None,
                          "tier1": {"f": 0.5, "n": -5}}
    assert list(records[0]) == sorted(records[0])
    assert len(db.search_log(table="logged", limit=2)) == 2
    with pytest.raises(RuntimeError, match="log unreadable"):
        db.search_log("unreadable")


def test_cache_stats_list_tables_and_status(db):
    assert db.cache_stats() == (7, 2**64 - 1)
    db.table("b")
    db.table("a")
    assert db.list_tables() == ["a", "b"]
    assert db.index_build_status("never") is None
    status = db.index_build_status("built")
    assert type(status).__name__ == "IndexBuildStatusPy"
    assert (status.state, status.phase, status.segments_done, status.segments_total,
            status.message, status.updated_unix_secs) == ("building", "merge_bm25", 3, 8, None, 1700000000)
    with pytest.raises(AttributeError):
        status.state = "ready"
    with pytest.raises(TypeError):
        type(status)()


def test_bulk_ingest_methods(db):
    assert db.bulk_ingest_active("t") is False
    assert db.begin_bulk_ingest("t") is None
    assert db.bulk_ingest_active(table="t") is True
    assert db.finish_bulk_ingest("t", compact=True, reindex_bm25=True) is None
    assert db.sql("__last_sql") == "finish t compact | resume t"
    with pytest.raises(OSError) as info:
        db.finish_bulk_ingest("t")
    assert str(info.value) == "table t is not in bulk ingest mode"
    assert db.resume_index_build("t", True) is None
    with pytest.raises(OSError, match="build failed"):
        db.resume_index_build("broken", compact=False)


def test_fetch_documents_builds_document_dicts(db):
    db.table("t").add(["zero", {"text": "one", "k": "v"}])
    assert db.fetch_documents("t", []) == {}
    docs = db.fetch_documents("t", (1, 0, 99))
    assert list(docs) == [1, 0]
    assert docs[1] == {"id": 1, "text": "one", "metadata": {"k": "v"}}
    assert list(docs[1]) == ["id", "text", "metadata"]
    with pytest.raises(OSError, match="unknown table nope"):
        db.fetch_documents("nope", [1])


# ---- sql_stream --------------------------------------------------------------------------------

@pytest.mark.parametrize("query,batch,pages,calls", [
    ("stream 300", 128, [128, 128, 44], "128:0,128:128,128:256"),
    ("stream 256", 128, [128, 128], "128:0,128:128,128:256"),
    ("stream 0", 128, [], "128:0"),
    ("stream 3", 0, [1, 1, 1], "1:0,1:1,1:2,1:3"),
    ("stream 20 offset 10", 8, [8, 2], "8:10,8:18"),
    ("stream 2", 2**32 + 1, [1, 1], "1:0,1:1,1:2"),
    ("stream 3", 2**32, [1, 1, 1], "0:0,0:1,0:2,0:3"),
    # The offset stops at the end of its 32-bit range instead of wrapping to row 0.
    ("stream 5000000000 offset 4294967290", 4, [4, 4], "4:4294967290,4:4294967294"),
])
def test_sql_stream_pages(db, query, batch, pages, calls):
    result = db.sql_stream(query, batch_size=batch)
    assert [len(page.to_pandas()["id"]) for page in result] == pages
    assert db.sql("__stream_calls") == calls
    for page in result:
        assert isinstance(page, sdk.SearchResults)
        assert page.explain().startswith("tier1=")


@pytest.mark.parametrize("query,text", [
    ("", "expected a single SELECT"),
    ("show tables", "sql_stream requires a retrieval SELECT"),
    ("aggregate", "sql_stream requires a retrieval SELECT"),
    ("stream 500 fail_page 2", "page failed"),
])
def test_sql_stream_failures_are_value_errors(db, query, text):
    with pytest.raises(ValueError) as info:
        db.sql_stream(query)
    assert str(info.value) == text


# ---- borrows and the interpreter lock ----------------------------------------------------------

def run_in_thread(fn):
    box = {}

    def body():
        try:
            box["value"] = fn()
        except Exception as e:  # handed to the test
            box["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    return thread, box


def test_shared_borrow_refuses_exclusive_calls_only(db, blocking_int):
    table = db.table("t")
    limit = blocking_int(5)
    thread, box = run_in_thread(lambda: db.search_log("logged", limit))
    assert limit.entered.wait(10)
    try:
        assert db.list_tables() == ["t"]
        assert db.index_build_status("built").state == "building"
        assert repr(db).startswith("Database(")
        assert db.bulk_ingest_active("t") is False
        for call in (lambda: db.sql("text:x"), lambda: db.table("t"), lambda: table.add(["x"]),
                     lambda: table.search("q"), lambda: db.fetch_documents("t", [])):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == "Already borrowed"
    finally:
        limit.release.set()
        thread.join()
    assert "error" not in box and len(box["value"]) == 3
    assert db.sql("text:free again") == "free again"


def test_exclusive_borrow_refuses_every_call(db, blocking_int):
    table = db.table("t")
    table.add(["x"])
    doc_id = blocking_int(0)
    thread, box = run_in_thread(lambda: db.fetch_documents("t", [doc_id]))
    assert doc_id.entered.wait(10)
    try:
        for call, text in [(lambda: db.list_tables(), "Already mutably borrowed"),
                           (lambda: repr(db), "Already mutably borrowed"),
                           (lambda: db.cache_stats(), "Already mutably borrowed"),
                           (lambda: db.sql("text:x"), "Already borrowed"),
                           (lambda: table.search("q"), "Already borrowed"),
                           (lambda: table.add_arrow(__import__("pyarrow").table({"text": ["a"]})),
                            "Already borrowed")]:
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == text
    finally:
        doc_id.release.set()
        thread.join()
    assert box["value"][0]["text"] == "x"
    assert db.list_tables() == ["t"]


def test_borrow_is_released_when_a_call_fails(db):
    with pytest.raises(ValueError):
        db.sql("fail:value:no")
    with pytest.raises(OverflowError):
        db.search_log("t", -1)
    with pytest.raises(OSError):
        db.fetch_documents("missing", [1])
    assert db.list_tables() == []
    assert db.sql("text:ok") == "ok"


@pytest.mark.parametrize("start", [
    lambda d: d.sql("wait"),
    lambda d: d.fetch_documents("wait", []),
])
def test_calls_that_release_the_lock_keep_their_borrow(tmp_path, start):
    db = sdk.local(str(tmp_path / "a"))
    db.table("wait")
    other = sdk.local(str(tmp_path / "b"))
    thread, box = run_in_thread(lambda: start(db))
    # The engine call waits with the interpreter lock released, so this thread runs meanwhile
    # and finds the database taken.
    for _ in range(100000):
        try:
            db.list_tables()
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            break
    else:
        pytest.fail("the call never took its borrow")
    assert other.sql("release") == "released"
    thread.join()
    assert "error" not in box
