"""The Python module end to end against the installed build: the main road (create, add, Arrow
ingest of real pyarrow tables, search, reopen), a writer killed with SIGKILL, the signatures of
every function and method, the exception table, metadata texts, declared date filters across a
reopen and an unreadable catalog.json."""
import inspect
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _nyvalo_sdk as sdk


def ids_of(results):
    return results.to_pandas()["id"]


# ---- the main road ----------------------------------------------------------------------------

def test_create_add_arrow_search_and_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = sdk.local(path)
    table = db.create_table("docs", mode="hybrid", schema={"topic": "TEXT", "year": "INT"})
    assert repr(table) == "Table(docs)"
    assert table.add(["plain solar text", {"text": "wind turbine blades", "topic": "wind", "year": 1999}]) == 2

    whole = pa.table({
        "text": [f"river delta sediment {i}" for i in range(10)],
        "topic": ["water"] * 10,
        "year": pa.array(range(2000, 2010), pa.int64()),
        "embedding": pa.array([[float(i), 1.0, 0.0, 0.5] for i in range(10)], pa.list_(pa.float32())),
    })
    assert table.add_arrow(whole.slice(3, 4)) == 4  # a slice reads only its own rows

    large = pa.table({
        "text": pa.array(["glacier ice core", "glacier moraine"], pa.large_string()),
        "vector": pa.array([[0.0, 1.0, 2.0, 3.0], [3.0, 2.0, 1.0, 0.0]], pa.large_list(pa.float64())),
    })
    assert table.add_arrow(large) == 2
    fixed = pa.table({
        "text": ["coral reef survey", "coral bleaching"],
        "embedding": pa.array([[1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 5.0]], pa.list_(pa.float32(), 4)),
    })
    assert table.add_arrow(fixed.slice(1)) == 1

    stored = db.fetch_documents("docs", list(range(10)))
    assert [d["text"] for d in stored.values()] == (
        ["plain solar text", "wind turbine blades"] + [f"river delta sediment {i}" for i in range(3, 7)]
        + ["glacier ice core", "glacier moraine", "coral bleaching"])
    assert stored[2]["metadata"] == {"topic": "water", "year": "2003"}

    queries = ["glacier", "sediment", "coral", "turbine"]
    before = {q: ids_of(table.search(q, top_k=5, strategy="sparse")) for q in queries}
    assert sorted(before["glacier"]) == [6, 7]
    assert sorted(before["sediment"]) == [2, 3, 4, 5]
    assert (before["coral"], before["turbine"]) == ([8], [1])
    nearest = ids_of(table.search("ignored", top_k=1, strategy="dense", query_vector=[0.0, 0.0, 0.0, 1.0]))
    assert nearest == [8]

    del table, db
    again = sdk.local(path)
    assert again.list_tables() == ["docs"]
    table = again.table("docs")
    assert {q: ids_of(table.search(q, top_k=5, strategy="sparse")) for q in queries} == before
    assert ids_of(table.search("ignored", top_k=1, strategy="dense", query_vector=[0.0, 0.0, 0.0, 1.0])) == nearest
    assert again.fetch_documents("docs", list(range(10))) == stored
    assert again.sql("SHOW CREATE TABLE docs") == "CREATE TABLE docs (topic text, year int) USING HYBRID"


def test_a_table_keeps_its_database_alive(tmp_path):
    table = sdk.Database(str(tmp_path / "db")).table("t")
    assert table.add(["kept alive"]) == 1
    assert ids_of(table.search("alive")) == [0]


KILLED_WRITER = textwrap.dedent("""
    import sys, _nyvalo_sdk as sdk
    table = sdk.local(sys.argv[1]).table("log")
    batch = 0
    while True:
        docs = [{"text": f"entry b{batch} r{r} marker{batch * 10 + r}", "batch": batch} for r in range(10)]
        table.add(docs)
        print(batch, flush=True)
        batch += 1
""")


def test_acknowledged_documents_survive_sigkill(tmp_path):
    path = str(tmp_path / "db")
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, path], stdout=subprocess.PIPE, text=True)
    acknowledged = -1
    try:
        for line in child.stdout:
            acknowledged = int(line)
            if acknowledged >= 12:
                break
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert acknowledged >= 12
    db = sdk.local(path)
    want = (acknowledged + 1) * 10
    got = db.fetch_documents("log", list(range(want)))
    assert sorted(got) == list(range(want))
    assert got[want - 1]["text"].endswith(f"marker{want - 1}")
    table = db.table("log")
    for n in [0, want // 2, want - 1]:
        assert ids_of(table.search(f"marker{n}", top_k=1)) == [n]


def test_relative_path_survives_a_change_of_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db = sdk.local("rel/db")
    assert repr(db) == "Database(rel/db)"
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert db.table("t").add(["written after chdir"]) == 1
    assert db.sql("CREATE TABLE c (x INT)") == "ok: created table c"
    assert not (tmp_path / "elsewhere" / "rel").exists()
    assert (tmp_path / "rel" / "db" / "catalog.json").exists()
    del db  # one open Database per folder
    again = sdk.local(str(tmp_path / "rel" / "db"))
    assert again.fetch_documents("t", [0])[0]["text"] == "written after chdir"


# ---- signatures ------------------------------------------------------------------------------

SIGNATURES = [
    (sdk.local, "(path, reload=None)"),
    (sdk.connect, "(path, reload=None)"),
    (sdk.Database, "(path)"),
    (sdk.Database.sql, "(self, /, query)"),
    (sdk.Database.search_log, "(self, /, table, limit=50)"),
    (sdk.Database.sql_stream, "(self, /, query, batch_size=128)"),
    (sdk.Database.create_table, "(self, /, name, mode=None, schema=None)"),
    (sdk.Database.table, "(self, /, name)"),
    (sdk.Database.list_tables, "(self, /)"),
    (sdk.Database.reindex, "(self, /, table, using=None, column=None)"),
    (sdk.Database.begin_bulk_ingest, "(self, /, table)"),
    (sdk.Database.bulk_ingest_active, "(self, /, table)"),
    (sdk.Database.finish_bulk_ingest, "(self, /, table, compact=False, reindex_bm25=False)"),
    (sdk.Database.cache_stats, "(self, /)"),
    (sdk.Database.index_build_status, "(self, /, table)"),
    (sdk.Database.resume_index_build, "(self, /, table, compact)"),
    (sdk.Database.fetch_documents, "(self, /, table, ids)"),
    (sdk.Table.add, "(self, /, docs)"),
    (sdk.Table.add_arrow, "(self, /, table)"),
    (sdk.Table.search, "(self, /, query, top_k=None, offset=None, strategy=None, explain=None, graph_expand=None, "
                       "depth=None, query_vector=None, facets=None, facet_top_n=None, sparse=None, k1=None, b=None, "
                       "boosts=None, decay=None, highlight=None, snippet_len=None)"),
    (sdk.SearchResults.to_pandas, "(self, /)"),
    (sdk.SearchResults.to_polars, "(self, /)"),
    (sdk.SearchResults.explain, "(self, /)"),
    (sdk.AnalyticsResults.to_pandas, "(self, /)"),
    (sdk.AnalyticsResults.to_polars, "(self, /)"),
]


@pytest.mark.parametrize("function,expected", SIGNATURES, ids=[s[0].__qualname__ for s in SIGNATURES])
def test_signature(function, expected):
    assert str(inspect.signature(function)) == expected


def test_module_layout():
    assert sdk.__doc__ == ""
    public = [name for name in vars(sdk) if not name.startswith("__")]
    assert public == ["local", "connect", "Database", "Table", "SearchResults", "AnalyticsResults"]
    assert [name for name, value in vars(sdk.Database).items()
            if callable(value) and not name.startswith("__")] == [s[0].__name__ for s in SIGNATURES[3:17]]
    for cls in (sdk.Table, sdk.SearchResults, sdk.AnalyticsResults):
        with pytest.raises(TypeError):
            cls()


# ---- the exception table ---------------------------------------------------------------------

def _calls(db, table, plain):
    class BadStream:
        def __arrow_c_stream__(self, requested_schema=None):
            raise RuntimeError("stream broke")

    return [
        # (call, exception kind, message pattern)
        (lambda: sdk.local(str(plain)), OSError, ""),
        (lambda: sdk.Database(), TypeError, "path"),
        (lambda: sdk.local("a\0b"), ValueError, "^embedded null character$"),
        (lambda: sdk.local(path=1), TypeError, "path"),
        (lambda: db.sql("SELECT FROM"), ValueError, ""),
        (lambda: db.sql("SHOW CREATE TABLE nope"), ValueError, "^unknown table nope$"),
        (lambda: db.sql(5), TypeError, "query"),
        (lambda: db.sql_stream("SHOW TABLES"), ValueError, "^sql_stream requires a retrieval SELECT$"),
        (lambda: db.sql_stream("SELECT * FROM t", batch_size=None), TypeError, "batch_size"),
        (lambda: db.sql_stream("SELECT * FROM t", batch_size=-1), (OverflowError, ValueError), "batch_size"),
        (lambda: db.create_table("t", mode="graph"), ValueError, "^unsupported CREATE TABLE USING GRAPH$"),
        (lambda: db.create_table("t", schema=["x"]), TypeError, "schema"),
        (lambda: db.create_table("t", schema={"x": 1}), TypeError, "schema"),
        (lambda: db.create_table("t", schema={1: "INT"}), TypeError, "schema"),
        (lambda: db.reindex("t", using="NOPE"), ValueError, ""),
        (lambda: db.search_log("t", limit=None), TypeError, "limit"),
        (lambda: db.finish_bulk_ingest("t"), OSError, "^table t is not in bulk ingest mode$"),
        (lambda: db.finish_bulk_ingest("t", compact=None), TypeError, "compact"),
        (lambda: db.finish_bulk_ingest("t", reindex_bm25=1), TypeError, "reindex_bm25"),
        (lambda: db.resume_index_build("t"), TypeError, "compact"),
        (lambda: db.fetch_documents("t", "12"), TypeError, "ids"),
        (lambda: db.fetch_documents("t", [-1]), (OverflowError, ValueError), "ids"),
        (lambda: db.table("../escape"), ValueError, r"^invalid table name \.\./escape$"),
        (lambda: db.list_tables(1), TypeError, ""),
        (lambda: db.cache_stats(x=1), TypeError, ""),
        (lambda: db.index_build_status(table=None), TypeError, "table"),
        (lambda: table.add("not a list"), TypeError, "docs"),
        (lambda: table.add([1]), TypeError, "^document must be str or dict$"),
        (lambda: table.add([{"title": "x"}]), ValueError, "^dict document requires a 'text' field$"),
        (lambda: table.add([{"text": 3}]), TypeError, ""),
        (lambda: table.add([{"text": "a", 5: "b"}]), TypeError, ""),
        (lambda: table.add_arrow([1, 2]), ValueError, "^Expected an object with dunder __arrow_c_stream__$"),
        (lambda: table.add_arrow(BadStream()), RuntimeError, "stream broke"),
        (lambda: table.add_arrow(pa.table({"n": [1]})), ValueError, "^Arrow batch requires a Utf8 text column$"),
        (lambda: table.add_arrow(pa.table({"text": [1]})), ValueError, "^missing text at row 0$"),
        (lambda: table.add_arrow(pa.table({"text": ["a", None]})), ValueError, "^missing text at row 1$"),
        (lambda: table.search("q", facets="cat"), TypeError, "facets"),
        (lambda: table.search("q", query_vector="1,2"), TypeError, "query_vector"),
        (lambda: table.search("q", top_k=-1), (OverflowError, ValueError), "top_k"),
        (lambda: table.search("q", decay=["f", 3]), TypeError, "decay"),
        (lambda: table.search("q", decay=("f", 3, 4)), TypeError, "decay"),
    ]


def test_exception_table(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    plain = tmp_path / "plain"
    plain.write_text("x")
    table = db.table("t")
    failures = []
    for i, (call, kind, pattern) in enumerate(_calls(db, table, plain)):
        try:
            call()
        except Exception as e:  # noqa: BLE001 - every kind is checked below
            if not isinstance(e, kind) or not re.search(pattern, str(e)):
                failures.append((i, type(e).__name__, str(e)))
        else:
            failures.append((i, "no exception", ""))
    assert failures == []
    assert table.add(["still usable"]) == 1  # every failure released the borrow
    assert sorted(set(os.listdir(tmp_path / "db")) - {"nyvalo.lock"}) == ["t"]


# ---- metadata texts --------------------------------------------------------------------------

class Index:
    """An integer object that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


METADATA_TEXTS = [
    ("str", "as is", "as is"),
    ("small", 3, "3"),
    ("negative", -7, "-7"),
    ("true", True, "1"),
    ("false", False, "0"),
    ("i64_max", 2**63 - 1, "9223372036854775807"),
    ("i64_min", -2**63, "-9223372036854775808"),
    ("past_i64", 2**63 + 1, "9223372036854775809"),
    ("past_u64", 2**64 + 5, "18446744073709551621"),
    ("very_negative", -(2**70), "-1180591620717411303424"),
    ("huge", 10**30, "1" + "0" * 30),
    ("index_object", Index(42), "42"),
    ("two", 2.0, "2"),
    ("neg_zero", -0.0, "-0"),
    ("half", 1.5, "1.5"),
    ("tenth", 0.1, "0.1"),
    ("tiny", 1e-7, "0.0000001"),
    ("big_float", 1e20, "1" + "0" * 20),
    ("nan", math.nan, "NaN"),
    ("inf", math.inf, "inf"),
    ("minus_inf", -math.inf, "-inf"),
    ("none", None, None),
    ("list", [1, 2], None),
    ("dict", {"a": 1}, None),
]


def test_metadata_texts_survive_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    doc = {"text": "metadata holder"}
    doc.update({name: value for name, value, _ in METADATA_TEXTS})
    assert sdk.local(path).table("m").add([doc]) == 1
    expected = {name: text for name, _, text in METADATA_TEXTS if text is not None}
    assert sdk.local(path).fetch_documents("m", [0])[0]["metadata"] == expected


# ---- Arrow input -----------------------------------------------------------------------------

def _bad_utf8_table():
    offsets = pa.py_buffer((b"\x00\x00\x00\x00" b"\x02\x00\x00\x00" b"\x04\x00\x00\x00"))
    data = pa.py_buffer(b"ok\xff\xfe")
    text = pa.Array.from_buffers(pa.string(), 2, [None, offsets, data])
    return pa.table({"text": text})


@pytest.mark.parametrize("bulk", [False, True])
def test_invalid_arrow_input_writes_nothing(tmp_path, bulk):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    if bulk:
        db.begin_bulk_ingest("t")
    with pytest.raises(ValueError):
        table.add_arrow(_bad_utf8_table())
    assert table.add(["valid"]) == 1
    assert list(db.fetch_documents("t", [0, 1, 2])) == [0]


def test_float64_vectors_match_in_bulk_and_normal_ingest(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    rows = pa.table({
        "text": [f"vector row {i}" for i in range(40)],
        "embedding": [[math.sin(i + k) + 1.0 / 3.0 for k in range(8)] for i in range(40)],
    })
    assert rows.schema.field("embedding").type == pa.list_(pa.float64())
    db.table("normal").add_arrow(rows)
    db.begin_bulk_ingest("bulk")
    db.table("bulk").add_arrow(rows)
    db.finish_bulk_ingest("bulk")
    normal = db.sql("SELECT id FROM normal VECTOR SEARCH embedding ANN([1, 0, 0, 0, 0, 0, 0, 0]) LIMIT 5")
    assert len(normal.to_pandas()["id"]) == 5  # the normal table holds its vectors in memory
    # Both tables keep their vectors in their segment files: the same 32-bit values.
    stored = {}
    for name in ["normal", "bulk"]:
        files = sorted((tmp_path / "db" / name / "segments").glob("*.parquet"))
        assert files
        table = pa.concat_tables([pq.read_table(f, columns=["id", "embedding"]) for f in files]).sort_by("id")
        stored[name] = table.column("embedding").to_pylist()
        assert table.schema.field("embedding").type == pa.list_(pa.float32())
    assert stored["normal"] == stored["bulk"]
    assert stored["bulk"][5] == [float(pa.scalar(v, pa.float32()).as_py()) for v in rows.column("embedding")[5].as_py()]


# ---- declared dates and timestamps across a reopen ---------------------------------------------

DATE_QUERIES = [
    "SELECT id FROM ev WHERE day >= '2024-01-10'",
    "SELECT id FROM ev WHERE day BETWEEN '2024-01-03' AND '2024-01-06'",
    "SELECT id FROM ev WHERE day = '2024-01-15'",
    "SELECT id FROM ev WHERE at < '2024-01-05T12:00:00'",
    "SELECT id FROM ev WHERE at > '2024-01-18'",
    "SELECT id FROM ev WHERE day IN ('2024-01-02', '2024-01-20') ORDER BY day DESC",
]


@pytest.mark.parametrize("bulk", [False, True])
def test_date_filters_give_the_same_rows_after_reopen(tmp_path, bulk):
    import datetime as dt
    path = str(tmp_path / "db")
    db = sdk.local(path)
    db.sql("CREATE TABLE ev (day DATE, at TIMESTAMP) USING TEXT")
    days = [dt.date(2024, 1, 1) + dt.timedelta(days=i) for i in range(24)]
    stamps = [dt.datetime(2024, 1, 1, 6) + dt.timedelta(days=i) for i in range(24)]
    if bulk:
        db.begin_bulk_ingest("ev")
        db.table("ev").add_arrow(pa.table({
            "text": [f"event {i}" for i in range(24)],
            "day": [d.isoformat() for d in days],
            "at": [s.isoformat() for s in stamps],
        }))
        db.finish_bulk_ingest("ev")
    else:
        db.table("ev").add([{"text": f"event {i}", "day": d.isoformat(), "at": s.isoformat()}
                            for i, (d, s) in enumerate(zip(days, stamps))])
    before = [db.sql(q).to_pandas()["id"] for q in DATE_QUERIES]
    assert before == [list(range(9, 24)), [2, 3, 4, 5], [14], [0, 1, 2, 3, 4], list(range(17, 24)), [19, 1]]
    del db
    again = sdk.local(path)
    assert [again.sql(q).to_pandas()["id"] for q in DATE_QUERIES] == before


# ---- an unreadable catalog.json ----------------------------------------------------------------

def test_an_unreadable_catalog_is_remembered_at_open(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    assert db.sql("CREATE TABLE kept (x INT)") == "ok: created table kept"
    del db
    (path / "catalog.json").write_text("{broken")
    db = sdk.local(str(path))  # the open still succeeds
    with pytest.raises(ValueError) as refused:
        db.sql("CREATE TABLE fresh (y INT)")
    assert str(refused.value)
    with pytest.raises(ValueError, match=re.escape(str(refused.value))):
        db.create_table("other")
    assert (path / "catalog.json").read_text() == "{broken"
    assert not (path / "fresh").exists()
    with pytest.raises(ValueError, match="^unknown table kept$"):
        db.sql("SHOW CREATE TABLE kept")  # the catalog stays empty
    assert db.table("t").add(["documents still go in"]) == 1


# The element types of an Arrow vector column, one table for both modes of add_arrow (the
# engine's one conversion states them once: engine::arrow_batch::vector_value_type_taken): each is
# stored as the nearest 32-bit floats, or refused naming the column's type, ValueError outside
# bulk ingest and OSError in it, with nothing written.
VECTOR_ELEMENT_TYPES = [
    # (element type, stored; None: refused)
    (pa.float32(), [[0.5, 1.0, -2.0, 0.25]]),
    (pa.float64(), [[0.5, 1.0, -2.0, 0.25]]),
    (pa.float16(), [[0.5, 1.0, -2.0, 0.25]]),
    (pa.int64(), [[0.0, 1.0, -2.0, 0.0]]),
    (pa.int32(), [[0.0, 1.0, -2.0, 0.0]]),
    (pa.int16(), None),
    (pa.int8(), None),
    (pa.uint32(), None),
]


@pytest.mark.parametrize("bulk", [False, True], ids=["add_arrow", "bulk add_arrow"])
@pytest.mark.parametrize("element,expected", VECTOR_ELEMENT_TYPES, ids=[str(v[0]) for v in VECTOR_ELEMENT_TYPES])
def test_vector_element_types_taken_by_both_modes(tmp_path, element, expected, bulk):
    import numpy as np
    path = tmp_path / "db"
    db = sdk.local(str(path))
    values = pa.array([np.array([0.5, 1.0, -2.0, 0.25]).astype(element.to_pandas_dtype())], pa.list_(element))
    rows = pa.table({"text": ["vector holder"], "embedding": values})

    def stored():
        files = sorted((path / "t" / "segments").glob("*.parquet"))
        return pq.read_table(files[0]).column("embedding").to_pylist() if files else None

    if bulk:
        db.begin_bulk_ingest("t")
    if expected is None:
        with pytest.raises(OSError if bulk else ValueError,
                           match=f"^unsupported vector column type list<item: {element}>$"):
            db.table("t").add_arrow(rows)
    else:
        assert db.table("t").add_arrow(rows) == 1
    if bulk:
        db.finish_bulk_ingest("t")
    assert stored() == expected


def test_names_that_are_not_utf8_are_replaced(tmp_path):
    path = tmp_path / "db"
    sdk.local(str(path)).table("good").add(["x"])
    bad = os.fsencode(str(path)) + b"/bad\xffname"
    os.mkdir(bad)
    shutil.copy(path / "good" / "manifest.json", os.fsdecode(bad + b"/manifest.json"))
    assert sdk.local(str(path)).list_tables() == ["bad\ufffdname", "good"]
