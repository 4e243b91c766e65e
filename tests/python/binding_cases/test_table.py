import decimal
import fractions
import math
import re

import numpy as np
import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk


@pytest.fixture
def table(db):
    return db.table("docs")


def stored(table, db):
    docs = db.fetch_documents("docs", list(range(100)))
    return [docs[i] for i in sorted(docs)]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class Floaty:
    def __float__(self):
        return 0.25


# ---- add ---------------------------------------------------------------------------------------

METADATA_TEXTS = [
    (3, "3"), (-7, "-7"), (True, "1"), (False, "0"), (2**63 - 1, "9223372036854775807"),
    (-2**63, "-9223372036854775808"), (2**63 + 1, "9223372036854775809"),
    (-2**70 - 1, "-1180591620717411303425"), (Index(42), "42"), (np.int64(-5), "-5"),
    (2.0, "2"), (-0.0, "-0"), (1.5, "1.5"), (1e-7, "0.0000001"), (1e20, "1" + "0" * 20),
    (0.1, "0.1"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (np.float32(0.5), "0.5"), (Floaty(), "0.25"), (decimal.Decimal("2.5"), "2.5"),
    (fractions.Fraction(1, 4), "0.25"), ("text", "text"), ("", ""),
]


def test_metadata_values_become_text(db, table):
    doc = {"text": "t"}
    doc.update({f"k{i}": value for i, (value, _) in enumerate(METADATA_TEXTS)})
    doc.update({"none": None, "list": [1], "dict": {}, "bytes": b"x", "id": 77})
    assert table.add([doc]) == 1
    metadata = stored(table, db)[0]["metadata"]
    expected = {f"k{i}": text for i, (_, text) in enumerate(METADATA_TEXTS)}
    expected["id"] = "77"
    assert metadata == expected


def test_strings_and_dicts_become_documents(db, table):
    assert table.add([]) == 0
    assert table.add(["a", {"text": "b", "n": 3, "f": 2.0, "flag": True, "none": None}]) == 2
    docs = stored(table, db)
    assert docs[0] == {"id": 0, "text": "a", "metadata": {}}
    assert docs[1] == {"id": 1, "text": "b", "metadata": {"n": "3", "f": "2", "flag": "1"}}


class ListSubclass(list):
    pass


class DictSubclass(dict):
    pass


def test_vectors_and_sparse_weights(db, table):
    table.add(ListSubclass([
        DictSubclass(text="a", vector=[1, 2.5, np.float32(3)]),
        {"text": "b", "vector": "not a vector"},
        {"text": "c", "vector": [1.0], "embedding": [2.0]},
        {"text": "d", "embedding": [2.0], "vector": (3.0,)},
        {"text": "e", "vector": None, "embedding": [1, "x"]},
        {"text": "f", "vector": np.array([0.5, 1.5], dtype=np.float32)},
        {"text": "g", "vector": np.array([0.1, 2.0], dtype=np.float64)},
        {"text": "h", "sparse": {"w": 1.5, "v": 2}},
        {"text": "i", "sparse": {"w": "x"}},
        {"text": "j", "sparse": [("w", 1.0)]},
    ]))
    docs = stored(table, db)
    vectors = [d["metadata"].get("__vector") for d in docs]
    assert vectors == ["[1,2.5,3]", None, "[2]", "[3]", None, "[0.5,1.5]", "[0.1,2]", None, None, None]
    sparse = [d["metadata"].get("__sparse") for d in docs]
    assert sparse[7] == "{w:1.5,v:2}"
    assert sparse[8] is None and sparse[9] is None


@pytest.mark.parametrize("docs,kind,text", [
    ("a string", TypeError, "add() argument 'docs' must be list, not str"),
    (("a",), TypeError, "add() argument 'docs' must be list, not tuple"),
    (["ok", 5], TypeError, "document must be str or dict"),
    (["ok", {"title": "x"}], ValueError, "dict document requires a 'text' field"),
    ([{"text": 5}], TypeError, "add() document field 'text' must be str, not int"),
    ([{"text": "a", 1: "x"}], TypeError, "add() document keys must be str, not int"),
])
def test_add_refusals_write_nothing(db, table, docs, kind, text):
    with pytest.raises(kind) as info:
        table.add(docs)
    assert str(info.value) == text
    assert stored(table, db) == []


def test_engine_failure_of_add_is_an_os_error(db):
    with pytest.raises(OSError) as info:
        db.table("fail_add").add(["x"])
    assert str(info.value) == "disk full"


# ---- add_arrow ---------------------------------------------------------------------------------

def test_arrow_rows_become_documents(db, table):
    t = pa.table({
        "id": pa.array([10, 11, 12], pa.int64()),
        "text": ["a", "", "c"],
        "i32": pa.array([-1, 2, None], pa.int32()),
        "u64": pa.array([2**64 - 1, 0, 1], pa.uint64()),
        "u32": pa.array([4, 5, 6], pa.uint32()),
        "f32": pa.array([0.1, 2.0, float("nan")], pa.float32()),
        "f64": pa.array([1e20, -0.0, float("-inf")], pa.float64()),
        "s": pa.array(["x", "y", None], pa.large_string()),
        "flag": [True, False, True],
        "i16": pa.array([1, 2, 3], pa.int16()),
        "vector": [[1.0, 2.0], [3.0], None],
    })
    assert table.add_arrow(t) == 2
    docs = stored(table, db)
    assert [d["text"] for d in docs] == ["a", "c"]
    assert docs[0]["metadata"] == {"id": "10", "i32": "-1", "u64": "18446744073709551615", "u32": "4",
                                   "f32": "0.1", "f64": "100000000000000000000", "s": "x", "flag": "1",
                                   "i16": "1", "__vector": "[1,2]"}
    assert docs[1]["metadata"] == {"id": "12", "u64": "1", "u32": "6", "f32": "NaN", "f64": "-inf",
                                   "flag": "1", "i16": "3"}
    with pytest.raises(ValueError, match="^Arrow column 'view' has type string_view, which add_arrow does not take$"):
        table.add_arrow(pa.table({"text": ["a"], "view": pa.array(["v"], pa.string_view())}))


def vectors_of(table, db, t):
    table.add_arrow(t)
    return [d["metadata"].get("__vector") for d in stored(table, db)]


@pytest.mark.parametrize("column,expected", [
    (pa.array([[1.5, 2.5], [3.0]], pa.list_(pa.float64())), ["[1.5,2.5]", "[3]"]),
    (pa.array([[1.5, 2.5], [3.0]], pa.large_list(pa.float32())), ["[1.5,2.5]", "[3]"]),
    (pa.array([[1.5, 2.5], [3.0, 4.0]], pa.list_(pa.float32(), 2)), ["[1.5,2.5]", "[3,4]"]),
    (pa.array([[1, 2], [3]], pa.list_(pa.int32())), ["[1,2]", "[3]"]),
    (pa.array([[16777217], [3]], pa.list_(pa.int64())), ["[16777216]", "[3]"]),
    (pa.array([[np.float16(0.5)], [np.float16(2)]], pa.list_(pa.float16())), ["[0.5]", "[2]"]),
    (pa.array([["a"], ["b"]], pa.list_(pa.string())), "list<item: string>"),
    (pa.array([[1], [2]], pa.list_(pa.int16())), "list<item: int16>"),
    (pa.array([1.0, 2.0]), "double"),
    (pa.array([[1.0, None], None], pa.list_(pa.float64())), ["[1,0]", None]),
])
def test_vector_columns(db, table, column, expected):
    t = pa.table({"text": ["a", "b"], "embedding": column})
    if isinstance(expected, str):  # a column no vector is made of is refused, not dropped
        with pytest.raises(ValueError, match=f"^unsupported vector column type {re.escape(expected)}$"):
            table.add_arrow(t)
        return
    assert vectors_of(table, db, t) == expected


def test_a_vector_column_beside_embedding_is_refused_and_slices_read_their_own_rows(db, table):
    t = pa.table({"text": ["a", "b", "c"], "vector": [[9.0], [9.0], [9.0]],
                  "embedding": pa.array([[1.0], [2.0], [3.0]], pa.list_(pa.float32(), 1))})
    with pytest.raises(ValueError, match="^Arrow column 'vector' is not taken beside the column 'embedding'"):
        table.add_arrow(t)
    assert vectors_of(table, db, t.drop_columns(["vector"]).slice(1, 2)) == ["[2]", "[3]"]


def test_sliced_list_column_inside_one_batch(db, table):
    column = pa.array([[0.0], [1.0, 1.5], [2.0], [3.0]], pa.large_list(pa.float64())).slice(1, 2)
    assert vectors_of(table, db, pa.table({"text": ["a", "b"], "vector": column})) == ["[1,1.5]", "[2]"]


def test_text_column_choice(db, table):
    t = pa.table({"n": [1, 2], "body": ["x", "y"], "title": ["t1", "t2"]})
    assert table.add_arrow(t) == 2
    docs = stored(table, db)
    assert docs[0] == {"id": 0, "text": "x", "metadata": {"n": "1", "body": "x", "title": "t1"}}


def test_batches_are_chosen_one_by_one_and_empty_ones_skipped(db, table):
    schema = pa.schema([("text", pa.string()), ("k", pa.int64())])
    batches = [pa.record_batch([pa.array([], pa.string()), pa.array([], pa.int64())], schema=schema),
               pa.record_batch([pa.array(["a"]), pa.array([1])], schema=schema),
               pa.record_batch([pa.array(["b", "c"]), pa.array([2, 3])], schema=schema)]
    assert table.add_arrow(pa.Table.from_batches(batches)) == 3
    assert [d["metadata"]["k"] for d in stored(table, db)] == ["1", "2", "3"]
    assert table.add_arrow(pa.table({"text": pa.array([], pa.string())})) == 0
    assert table.add_arrow(pa.Table.from_batches([], schema=schema)) == 0


@pytest.mark.parametrize("t,text", [
    (pa.table({"n": [1]}), "Arrow batch requires a Utf8 text column"),
    (pa.table({"text": [1, 2]}), "missing text at row 0"),
    (pa.table({"text": ["a", None]}), "missing text at row 1"),
    (pa.table({"text": pa.array(["a"], pa.string_view())}), "missing text at row 0"),
])
def test_arrow_conversion_failures_write_nothing(db, table, t, text):
    with pytest.raises(ValueError) as info:
        table.add_arrow(t)
    assert str(info.value) == text
    assert stored(table, db) == []


def test_object_without_the_stream_protocol(table):
    with pytest.raises(ValueError) as info:
        table.add_arrow([{"text": "a"}])
    assert str(info.value) == "Expected an object with dunder __arrow_c_stream__"


def test_invalid_utf8_fails_validation_in_both_modes(db, table):
    offsets = pa.py_buffer(np.array([0, 2], dtype=np.int32).tobytes())
    bad = pa.Array.from_buffers(pa.string(), 1, [None, offsets, pa.py_buffer(b"\xff\xfe")])
    t = pa.table({"text": bad})
    with pytest.raises(ValueError, match="UTF8"):
        table.add_arrow(t)
    db.begin_bulk_ingest("docs")
    with pytest.raises(ValueError, match="UTF8"):
        table.add_arrow(t)
    assert stored(table, db) == []


def test_a_failing_producer_fails_the_call(table):
    class Broken:
        def __arrow_c_stream__(self, requested_schema=None):
            raise KeyError("producer")

    with pytest.raises(KeyError):
        table.add_arrow(Broken())

    class NotACapsule:
        def __arrow_c_stream__(self, requested_schema=None):
            return 5

    with pytest.raises(ValueError):
        table.add_arrow(NotACapsule())


def test_bulk_mode_hands_batches_to_the_engine(db):
    bulk = db.table("bulk")
    db.begin_bulk_ingest("bulk")
    t = pa.Table.from_batches([pa.record_batch({"text": ["a", "b"]}), pa.record_batch({"text": ["c"]})])
    assert bulk.add_arrow(t) == 3
    db.begin_bulk_ingest("fail_bulk")
    with pytest.raises(OSError) as info:
        db.table("fail_bulk").add_arrow(t)
    assert str(info.value) == "segment write failed"


# ---- search ------------------------------------------------------------------------------------

def options(table, *args, **kwargs):
    text = table.search(*args, **kwargs).explain()
    return dict(part.split("=", 1) for part in text.split(";"))


def test_search_defaults(table):
    o = options(table, "q")
    assert o == {"table": "docs", "query": "q", "top_k": "-", "offset": "-", "strategy": "-",
                 "explain": "0", "graph_expand": "-", "depth": "-", "query_vector": "-",
                 "facets": "[]", "facet_top_n": "-", "sparse": "-", "bm25": "-", "boosts": "{}",
                 "decay": "-", "highlight": "0", "snippet_len": "0"}
    assert options(table, "q", None, None, None, None, None, None, None, None, None, None,
                   None, None, None, None, None, None) == o


def test_search_arguments_reach_the_options(table):
    o = options(table, "q", top_k=5, offset=2**32 - 1, strategy="dense", explain=True,
                graph_expand=False, depth=3, query_vector=[1, 0.5], facets=("topic", "year"),
                facet_top_n=2**40, sparse={"w": 2}, boosts={"year": 0.5}, decay=("ts", 30),
                highlight=True, snippet_len=80)
    assert o["top_k"] == "5" and o["offset"] == "4294967295" and o["strategy"] == "dense"
    assert o["explain"] == "1" and o["graph_expand"] == "0" and o["depth"] == "3"
    assert o["query_vector"] == "[1,0.5]" and o["facets"] == "[topic,year]"
    assert o["facet_top_n"] == str(2**40) and o["sparse"] == "{w:2}" and o["boosts"] == "{year:0.5}"
    assert o["decay"] == "ts,30" and o["highlight"] == "1" and o["snippet_len"] == "80"


@pytest.mark.parametrize("kwargs,bm25", [
    (dict(k1=2.0, b=0.5), "2,0.5"), (dict(k1=2.0), "2,0.75"), (dict(b=0.5), "1.2,0.5"),
    (dict(), "-"), (dict(k1=None, b=None), "-"), (dict(k1=1), "1,0.75"),
])
def test_bm25_rule(table, kwargs, bm25):
    assert options(table, "q", **kwargs)["bm25"] == bm25


@pytest.mark.parametrize("vector", [
    np.array([0.25, 1.5], dtype=np.float32), np.array([0.25, 1.5]), [0.25, 1.5], (0.25, 1.5),
    np.array([[0.25, 1.5]], dtype=np.float32)[0], np.array([0.25, 9, 1.5], dtype=np.float32)[::2],
])
def test_query_vector_forms(table, vector):
    assert options(table, "q", query_vector=vector)["query_vector"] == "[0.25,1.5]"


@pytest.mark.parametrize("kwargs,kind,name", [
    (dict(top_k=-1), OverflowError, "top_k"),
    (dict(offset=2**32), OverflowError, "offset"),
    (dict(top_k="5"), TypeError, "top_k"),
    (dict(facet_top_n=-1), OverflowError, "facet_top_n"),
    (dict(facets="topic"), TypeError, "facets"),
    (dict(facets=["a", 1]), TypeError, "facets"),
    (dict(query_vector="1,2"), TypeError, "query_vector"),
    (dict(query_vector=[1, "2"]), TypeError, "query_vector"),
    (dict(decay=["ts", 30]), TypeError, "decay"),
    (dict(decay=("ts", 30, 1)), TypeError, "decay"),
    (dict(decay=(30, "ts")), TypeError, "decay"),
    (dict(explain=1), TypeError, "explain"),
    (dict(highlight="yes"), TypeError, "highlight"),
    (dict(boosts={"a": "x"}), TypeError, "boosts"),
    (dict(sparse={1: 1.0}), TypeError, "sparse"),
    (dict(k1="x"), TypeError, "k1"),
    (dict(strategy=1), TypeError, "strategy"),
])
def test_search_argument_refusals_name_the_argument(table, kwargs, kind, name):
    with pytest.raises(kind) as info:
        table.search("q", **kwargs)
    assert f"'{name}'" in str(info.value)


def test_search_argument_matching(table):
    with pytest.raises(TypeError, match="missing required argument 'query'"):
        table.search()
    with pytest.raises(TypeError, match="invalid keyword argument"):
        table.search("q", limit=3)
    with pytest.raises(TypeError, match="at most 17"):
        table.search(*["q"] + [None] * 17)


def test_engine_failure_of_search_is_a_runtime_error(table):
    with pytest.raises(RuntimeError) as info:
        table.search("fail")
    assert str(info.value) == "search failed"


# ---- results -----------------------------------------------------------------------------------

def test_search_results_members(table):
    table.add(["a", "b"])
    r = table.search("facets", highlight=True)
    assert r.to_pandas() == {"id": [0, 1], "score": [1.0, 0.5]}
    assert r.to_polars() == r.to_pandas() and r.to_pandas() is not r.to_pandas()
    assert r.facets == {"topic": {"x": 2, "y": 1}, "year": {"2020": 3}}
    assert r.snippets == ["<b>a</b>", "<b>b</b>"]
    assert r.provenance is None and r.provenance_dict is None
    with pytest.raises(AttributeError):
        r.snippets = []


def test_explain_falls_back_to_the_counters_and_provenance_parses(table):
    r = table.search("provenance")
    assert r.explain() == "tier1=5 tier2=4 tier3=3 decompressions=2"
    # The binding writes the engine's record: pretty JSON, two-space indent, keys in record order.
    assert r.provenance.startswith('{\n  "query": "provenance",\n  "strategy": null,\n  "tier1": {\n'
                                   '    "bm25_candidates": [\n      {\n        "id": 7,\n        "score": 0.5\n')
    d = r.provenance_dict
    assert list(d) == sorted(d)
    assert d["query"] == "provenance" and d["final_ids"] == [7] and d["total_latency_ms"] == 1.5
    assert d["tier1"]["bm25_candidates"] == [{"id": 7, "score": 0.5}] and d["tier2"]["drops"] == []
    # A non-finite number in the record is written as null, and the text still parses.
    nan = table.search("nan provenance")
    assert '"total_latency_ms": null' in nan.provenance
    assert nan.provenance_dict["total_latency_ms"] is None


def test_sql_rows_results(db):
    r = db.sql("rows")
    # A later column of the same name replaces the list and keeps the first position.
    assert r.to_pandas() == {"title": [1.5, 2.5], "id": [7, 9], "snippet": ["s7", "s9"]}
    assert list(r.to_pandas()) == ["title", "id", "snippet"]
    assert r.snippets == ["s7", "s9"]
    assert r.facets == {"topic": {"x": 5, "y": 1}}
    assert r.explain() == "tier1=3 tier2=2 tier3=1 decompressions=4"


@pytest.mark.parametrize("groups,expected", [
    (0, {"_all": ["a|b", "c", "d|e|f", "g|"], "count": [1.0, 2.0, 3.0, 4.0], "g0": [10.0, 0.0, 30.0, 40.0]}),
    (1, {"g0": [10.0, 0.0, 30.0, 40.0], "count": [1.0, 2.0, 3.0, 4.0]}),
    (2, {"g0": [10.0, 0.0, 30.0, 40.0], "g1": ["b", "_null", "e", ""], "count": [1.0, 2.0, 3.0, 4.0]}),
    (3, {"g0": [10.0, 0.0, 30.0, 40.0], "g1": ["b", "_null", "e", ""], "g2": ["_null", "_null", "f", "_null"],
         "count": [1.0, 2.0, 3.0, 4.0]}),
])
def test_analytics_results_columns(db, groups, expected):
    r = db.sql(f"analytics:{groups}")
    assert r.to_pandas() == expected
    assert list(r.to_pandas()) == list(expected)
    assert r.to_polars() == expected
