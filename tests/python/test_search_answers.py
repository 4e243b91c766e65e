"""One ranking per query, whatever the call asks of it: pages cut from it, scores that are its
key, the same answer after a reopen, on every strategy and table kind; lexical strategies that
stay lexical with a query vector; query vectors of the wrong length refused."""
import random

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk
from corpus_table import KINDS, VDIM, make_table

DIM = 3


def ids_of(results):
    return results.to_pandas()["id"]


def small_table(db, name="t"):
    table = db.table(name)
    table.add([{"text": "honey honey honey bees", "vector": [1.0, 0.0, 0.0]},
               {"text": "plain words", "vector": [0.0, 1.0, 0.0]},
               {"text": "honey bees", "vector": [0.5, 0.5, 0.0]},
               {"text": "other text", "vector": [0.0, 0.0, 1.0]},
               {"text": "honey", "vector": [0.9, 0.1, 0.0]},
               {"text": "more text", "vector": [0.2, 0.2, 0.9]}])
    return table


@pytest.mark.parametrize("strategy", ["bm25", "text", "sparse"])
def test_lexical_strategies_answer_the_lexical_ranking_with_a_query_vector(tmp_path, strategy):
    table = small_table(sdk.local(str(tmp_path / "db")))
    plain = table.search("honey", strategy=strategy).to_pandas()
    # The vector points away from every keyword match: it must change neither order nor scores.
    with_vector = table.search("honey", strategy=strategy, query_vector=[0.0, 1.0, 0.0], explain=True)
    assert with_vector.to_pandas() == plain
    assert plain["id"][0] == 0 and set(plain["id"]) == {0, 2, 4}
    assert " dense=false " in with_vector.explain()


def bulk_table(db, name="b"):
    db.begin_bulk_ingest(name)
    table = db.table(name)
    table.add_arrow(pa.table({"text": ["honey bees", "plain words", "other text"],
                              "vector": pa.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]],
                                                 pa.list_(pa.float32()))}))
    db.finish_bulk_ingest(name)
    return table


@pytest.mark.parametrize("kind", ["memory", "bulk"])
@pytest.mark.parametrize("strategy", [None, "hybrid", "bm25", "dense", "crag"])
def test_a_query_vector_of_another_length_is_refused(tmp_path, kind, strategy):
    db = sdk.local(str(tmp_path / "db"))
    table = small_table(db) if kind == "memory" else bulk_table(db)
    for bad in ([1.0, 0.0], [1.0, 0.0, 0.0, 0.0]):
        message = f"^query vector has length {len(bad)}, the table's vectors have length {DIM}$"
        with pytest.raises(RuntimeError, match=message):
            table.search("honey", query_vector=bad, strategy=strategy)
    # Reopened, the length is read from what the table stored.
    name = "t" if kind == "memory" else "b"
    del db, table  # one open Database per folder
    db = sdk.local(str(tmp_path / "db"))
    with pytest.raises(RuntimeError, match=f"has length 2, the table's vectors have length {DIM}$"):
        db.table(name).search("honey", query_vector=[1.0, 0.0], strategy=strategy)
    with pytest.raises(ValueError, match=f"^query vector has length 4, the table's vectors have length {DIM}$"):
        db.sql(f"SELECT id FROM {name} VECTOR SEARCH vector ANN([1.0, 0.0, 0.0, 0.0]) LIMIT 3")
    assert len(ids_of(db.table(name).search("honey", query_vector=[1.0, 0.0, 0.0], strategy=strategy))) >= 1


def test_a_bulk_table_fuses_a_query_vector_without_a_strategy(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = bulk_table(db)
    plain = table.search("honey", explain=True)
    assert "strategy=Some(\"sparse\")" in plain.explain() and ids_of(plain) == [0]
    fused = table.search("honey", query_vector=[0.0, 1.0, 0.0], explain=True)
    assert "strategy=None" in fused.explain() and " dense=true " in fused.explain()
    # The keyword match and the nearest vector both answer.
    assert set(ids_of(fused)[:2]) == {0, 1}


# ---- one ranking per query: strategy x knob x table kind x property ----

QUERY = "w1 w3"
QUERY_VECTOR = [round(random.Random(11 + d).uniform(-1.0, 1.0), 4) for d in range(VDIM)]
STRATEGIES = [None, "hybrid", "graph", "bm25", "text", "sparse", "dense", "vector", "ann", "hnsw", "diskann", "crag",
              "hyde", "ivf", "splade"]
# Every widening of the candidates by a knob: boosts, time decay, a key:value token.
KNOBS = {
    None: ({}, ""),
    "boosts": ({"boosts": {"lang": 40.0}}, ""),
    "decay": ({"decay": ("published", 200.0)}, ""),
    "filter": ({}, " tag:red"),
}
CASES = [(s, None) for s in STRATEGIES] + [(s, k) for s in (None, "hybrid", "dense", "bm25") for k in KNOBS if k]


@pytest.fixture(scope="module")
def databases(tmp_path_factory):
    """One open database per table kind, made once for the table of cases; the folders beside."""
    folders = {kind: tmp_path_factory.mktemp(kind) / "db" for kind in KINDS}
    return {kind: make_table(folders[kind], kind) for kind in KINDS}, folders


DENSE_STRATEGIES = {"dense", "vector", "ann", "hnsw", "diskann"}


def search(db, strategy, knob=None, vector=QUERY_VECTOR, **kw):
    options, words = KNOBS[knob]
    if vector is not None:
        kw["query_vector"] = vector
    return db.table("t").search(QUERY + words, strategy=strategy, **options, **kw).to_pandas()


def scores_of(results, knob):
    """The scores to compare another call's with: decayed scores age between two calls."""
    return pytest.approx(results["score"], rel=1e-6) if knob == "decay" else results["score"]


@pytest.mark.parametrize("prop", ["pages", "monotone", "heads", "no_vector"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("strategy,knob", CASES)
def test_one_ranking_per_query(databases, strategy, knob, kind, prop):
    db = databases[0][kind]
    whole = search(db, strategy, knob, top_k=110)
    assert len(whole["id"]) == 110 and len(set(whole["id"])) == 110
    if prop == "pages":
        # The pages of 10 down to offset 100 are the one call of 110: no id twice, none skipped.
        pages = [search(db, strategy, knob, top_k=10, offset=o) for o in range(0, 110, 10)]
        assert sum((p["id"] for p in pages), []) == whole["id"]
        assert sum((p["score"] for p in pages), []) == scores_of(whole, knob)
        assert search(db, strategy, knob, top_k=7, offset=33)["id"] == whole["id"][33:40]
    elif prop == "monotone":
        scores = whole["score"]
        assert all(a >= b for a, b in zip(scores, scores[1:])), scores
    elif prop == "no_vector":
        # An empty query vector is no vector; without one the dense strategies stand in a vector
        # of the table's length made from the words, wherever the table keeps its vectors.
        bare = search(db, strategy, knob, vector=None, top_k=30)
        empty = search(db, strategy, knob, vector=[], top_k=30)
        assert empty["id"] == bare["id"] and empty["score"] == scores_of(bare, knob)
        assert len(bare["id"]) == 30
        assert (bare["score"] == sorted(bare["score"], reverse=True)) and len(set(bare["id"])) == 30
    else:
        # A shorter call is the head of the same ranking, whatever its length.
        for top_k in (1, 5, 10, 20, 30, 50):
            assert search(db, strategy, knob, top_k=top_k)["id"] == whole["id"][:top_k], top_k


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("strategy,knob", [(s, k) for s, k in CASES if k is None or s is None])
def test_one_ranking_after_a_reopen(databases, strategy, knob, kind):
    opened, folders = databases
    whole = search(opened[kind], strategy, knob, top_k=110)
    opened[kind] = None  # one open Database per folder
    opened[kind] = sdk.local(str(folders[kind]))
    again = search(opened[kind], strategy, knob, top_k=110)
    assert again["id"] == whole["id"]
    assert again["score"] == pytest.approx(whole["score"], rel=1e-5 if knob == "decay" else 1e-6)


SQL_CLAUSES = {
    "sparse": "SPARSE SEARCH text BM25('w1 w3')",
    "vector": f"VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "both": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "graph": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) GRAPH EXPAND 2",
    "boost": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) BOOST(lang, 40.0)",
    "where": f"VECTOR SEARCH vector ANN({QUERY_VECTOR}) WHERE tag = 'red'",
    # Without a vector the words stand in, on every table kind; an empty vector is no vector.
    "words": "VECTOR SEARCH vector ANN('w1 w3')",
    "empty": "SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN([])",
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("clause", list(SQL_CLAUSES))
def test_sql_pages_are_cut_from_one_ranking(databases, clause, kind):
    db = databases[0][kind]
    select = f"SELECT id, score FROM t {SQL_CLAUSES[clause]}"
    whole = db.sql(f"{select} LIMIT 110").to_pandas()
    assert len(whole["id"]) == 110 and len(set(whole["id"])) == 110
    assert all(a >= b for a, b in zip(whole["score"], whole["score"][1:])), whole["score"]
    pages = [db.sql(f"{select} LIMIT 10 OFFSET {o}").to_pandas()["id"] for o in range(0, 110, 10)]
    assert sum(pages, []) == whole["id"]
    assert db.sql(f"{select} LIMIT 30").to_pandas()["id"] == whole["id"][:30]
    if clause == "empty":
        words = db.sql("SELECT id, score FROM t SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN('w1 w3') "
                       "LIMIT 110").to_pandas()
        assert words == whole
    # A stream pages the statement itself: its first pages of 10, then of 37.
    streamed = db.sql_stream(select, batch_size=10)[:11]
    assert sum((p.to_pandas()["id"] for p in streamed), []) == whole["id"]
    streamed = db.sql_stream(select, batch_size=37)[:2]
    assert sum((p.to_pandas()["id"] for p in streamed), []) == whole["id"][:74]


# A vector search walks the table graph (the segment step) on a table that holds its vectors and
# the segment files' graphs on a bulk table; strategy "diskann" walks the table's DiskANN graph
# where it holds the current vectors. EXPLAIN names the graph that ran.
@pytest.mark.parametrize("kind,walk,diskann", [("memory", "hnsw_table", "diskann"), ("on_disk", "hnsw_table", "diskann"),
                                               ("bulk", "hnsw_shards", "hnsw")])
def test_explain_names_the_walk_that_runs_before_and_after_a_reopen(tmp_path, kind, walk, diskann):
    folder = tmp_path / "db"
    db = make_table(folder, kind)
    plan = f"EXPLAIN SELECT id FROM t VECTOR SEARCH vector ANN({QUERY_VECTOR}) LIMIT 3"
    assert " dense_backend=hnsw " in db.sql(plan).explain()
    assert f" segment_scan={walk} " in db.sql(plan).explain()
    for strategy, graph in (("diskann", diskann), ("hnsw", "hnsw"), ("dense", "hnsw")):
        told = db.table("t").search("", query_vector=QUERY_VECTOR, strategy=strategy, explain=True).explain()
        assert f" dense_backend={graph} " in told, (strategy, told)
    del db  # one open Database per folder
    db = sdk.local(str(folder))
    assert f" segment_scan={walk} " in db.sql(plan).explain()
    both = f"EXPLAIN SELECT id FROM t SPARSE SEARCH text BM25('w1') VECTOR SEARCH vector ANN({QUERY_VECTOR})"
    assert " dense_backend=hnsw " in db.sql(both).explain()
    assert (" segment_scan=bm25_shards+hnsw_shards " in db.sql(both).explain()) == (kind == "bulk")


@pytest.mark.parametrize("strategy", ["hybrid", "graph"])
def test_graph_expansion_answers_the_same_after_a_reopen(tmp_path, strategy):
    db = sdk.local(str(tmp_path / "db"))
    table = small_table(db)
    table.add([{"text": "late honey", "vector": [0.7, 0.0, 0.7]}])  # a second add links to id 5
    before = table.search("honey", strategy=strategy).to_pandas()
    # The three keyword matches first, then their neighbours over the links (ids one apart).
    assert set(before["id"][:4]) == {0, 2, 4, 6} and sorted(before["id"]) == list(range(7))
    assert all(a >= b for a, b in zip(before["score"], before["score"][1:]))
    del db, table  # one open Database per folder
    after = sdk.local(str(tmp_path / "db")).table("t").search("honey", strategy=strategy).to_pandas()
    assert after == before
