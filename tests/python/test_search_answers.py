"""One ranking per query, whatever the call asks of it: pages cut from it, scores that are its
key, the same answer after a reopen, on every strategy and table kind; lexical strategies that
stay lexical with a query vector; query vectors of the wrong length refused."""
import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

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


# ---- one ranking per query: strategy x table kind x property ----

WORDS = ["alpha", "beta", "gamma", "delta", "omega", "river", "stone", "cloud", "field", "ember"]
N_DOCS = 160
VDIM = 8


def corpus_rows():
    rows = []
    for i in range(N_DOCS):
        words = [WORDS[(i * 7 + j * 3) % len(WORDS)] for j in range(2 + i % 5)]
        if i % 9 == 0:
            words.append("alpha")
        vector = [float(((i * (d + 3)) % 11) - 5) / 5.0 for d in range(VDIM)]
        rows.append({"text": " ".join(words), "vector": vector})
    return rows


QUERY = "alpha beta"
QUERY_VECTOR = [0.3, -0.2, 0.9, 0.1, -0.5, 0.4, 0.0, 0.7]
STRATEGIES = [None, "hybrid", "graph", "bm25", "text", "sparse", "dense", "vector", "ann", "hnsw", "crag", "hyde",
              "ivf", "splade"]
KINDS = ["memory", "on_disk", "reopened", "bulk"]


def make_table(folder, kind):
    """The table of a kind, in a database left open; the folder to reopen it from."""
    db = sdk.local(str(folder))
    rows = corpus_rows()
    if kind == "bulk":
        db.begin_bulk_ingest("t")
        for part in range(4):
            chunk = rows[part * 40:(part + 1) * 40]
            db.table("t").add_arrow(pa.table({"text": [r["text"] for r in chunk],
                                              "vector": pa.array([r["vector"] for r in chunk],
                                                                 pa.list_(pa.float32()))}))
        db.finish_bulk_ingest("t")
    elif kind == "on_disk":
        # Several adds: the rows sit in several segments with their index files beside them.
        for part in range(4):
            db.table("t").add(rows[part * 40:(part + 1) * 40])
    else:
        db.table("t").add(rows)
    if kind == "reopened":
        del db
        db = sdk.local(str(folder))
    return db


def search(db, strategy, **kw):
    return db.table("t").search(QUERY, query_vector=QUERY_VECTOR, strategy=strategy, **kw).to_pandas()


@pytest.mark.parametrize("prop", ["pages", "monotone", "reopen"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("strategy", STRATEGIES)
def test_one_ranking_per_query(tmp_path, strategy, kind, prop):
    folder = tmp_path / "db"
    db = make_table(folder, kind)
    whole = search(db, strategy, top_k=30)
    assert len(whole["id"]) == 30
    if prop == "pages":
        pages = [search(db, strategy, top_k=10, offset=o) for o in (0, 10, 20)]
        assert sum((p["id"] for p in pages), []) == whole["id"]
        assert sum((p["score"] for p in pages), []) == whole["score"]
        # A shorter call is the head of the same ranking.
        assert search(db, strategy, top_k=5)["id"] == whole["id"][:5]
    elif prop == "monotone":
        scores = whole["score"]
        assert all(a >= b for a, b in zip(scores, scores[1:])), scores
        page = search(db, strategy, top_k=10, offset=10)["score"]
        assert all(a >= b for a, b in zip(page, page[1:])), page
    else:
        del db  # one open Database per folder
        again = search(sdk.local(str(folder)), strategy, top_k=30)
        assert again["id"] == whole["id"]
        assert again["score"] == pytest.approx(whole["score"], rel=1e-6)


SQL_CLAUSES = {
    "sparse": "SPARSE SEARCH text BM25('alpha beta')",
    "vector": f"VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "both": f"SPARSE SEARCH text BM25('alpha beta') VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "graph": f"SPARSE SEARCH text BM25('alpha beta') VECTOR SEARCH vector ANN({QUERY_VECTOR}) GRAPH EXPAND 2",
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("clause", list(SQL_CLAUSES))
def test_sql_pages_are_cut_from_one_ranking(tmp_path, clause, kind):
    db = make_table(tmp_path / "db", kind)
    select = f"SELECT id, score FROM t {SQL_CLAUSES[clause]}"
    whole = db.sql(f"{select} LIMIT 30").to_pandas()
    assert len(whole["id"]) == 30
    assert all(a >= b for a, b in zip(whole["score"], whole["score"][1:])), whole["score"]
    pages = [db.sql(f"{select} LIMIT 10 OFFSET {o}").to_pandas()["id"] for o in (0, 10, 20)]
    assert sum(pages, []) == whole["id"]
    # A stream pages the statement itself: its first three pages of 10.
    streamed = db.sql_stream(select, batch_size=10)[:3]
    assert sum((p.to_pandas()["id"] for p in streamed), []) == whole["id"]


@pytest.mark.parametrize("kind,walk", [("memory", "hnsw_table"), ("on_disk", "hnsw_table"), ("bulk", "hnsw_shards")])
def test_explain_names_the_walk_that_runs_before_and_after_a_reopen(tmp_path, kind, walk):
    folder = tmp_path / "db"
    db = make_table(folder, kind)
    plan = f"EXPLAIN SELECT id FROM t VECTOR SEARCH vector ANN({QUERY_VECTOR}) LIMIT 3"
    assert f" segment_scan={walk} " in db.sql(plan).explain()
    del db  # one open Database per folder
    db = sdk.local(str(folder))
    assert f" segment_scan={walk} " in db.sql(plan).explain()
    both = f"EXPLAIN SELECT id FROM t SPARSE SEARCH text BM25('alpha') VECTOR SEARCH vector ANN({QUERY_VECTOR})"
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
