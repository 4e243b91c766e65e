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
    """One open database per table kind, made once for the table of cases; the folders beside.
    Beside "t", table "k" holds the one key that JOIN k ON t.tag = k.tag keeps: the red rows."""
    folders = {kind: tmp_path_factory.mktemp(kind) / "db" for kind in KINDS}
    opened = {kind: make_table(folders[kind], kind) for kind in KINDS}
    for db in opened.values():
        db.table("k").add([{"text": "the joined key", "tag": "red"}])
    return opened, folders


DENSE_STRATEGIES = {"dense", "vector", "ann", "hnsw", "diskann"}


def search(db, strategy, knob=None, vector=QUERY_VECTOR, **kw):
    options, words = KNOBS[knob]
    if vector is not None:
        kw["query_vector"] = vector
    return db.table("t").search(QUERY + words, strategy=strategy, **options, **kw).to_pandas()


def scores_of(results, knob):
    """The scores to compare another call's with: decayed scores age between two calls (a
    half-life of 200 days moves a score by 4e-8 a second, so 1e-4 spans a slow machine's run)."""
    return pytest.approx(results["score"], rel=1e-4) if knob == "decay" else results["score"]


@pytest.mark.parametrize("prop", ["pages", "monotone", "heads", "no_vector", "facets"])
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
    elif prop == "facets":
        # Facets count the ranking's first 1,000 entries (or all it has), the same on every page.
        pool = search(db, strategy, knob, top_k=1000)["id"]
        options, words = KNOBS[knob]
        counts = {"red": sum(i % 7 == 0 for i in pool), "blue": sum(i % 7 != 0 for i in pool)}
        for offset in (0, 190, 790, 990):
            facets = db.table("t").search(QUERY + words, strategy=strategy, query_vector=QUERY_VECTOR, top_k=10,
                                          offset=offset, facets=["tag"], **options).facets
            assert facets == {"tag": {k: v for k, v in counts.items() if v}}, offset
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
    assert again["score"] == pytest.approx(whole["score"], rel=1e-4 if knob == "decay" else 1e-6)


SQL_CLAUSES = {
    "sparse": "SPARSE SEARCH text BM25('w1 w3')",
    "vector": f"VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "both": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR})",
    "graph": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) GRAPH EXPAND 2",
    "boost": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) BOOST(lang, 40.0)",
    "hyde": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) HYDE",
    "crag": f"SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN({QUERY_VECTOR}) CRAG",
    # Without a vector the words stand in, on every table kind; an empty vector is no vector.
    "words": "VECTOR SEARCH vector ANN('w1 w3')",
    "empty": "SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector ANN([])",
}
# The Table.search call that ranks as each search form does (none for an empty vector, which SQL
# replaces by the words and Table.search leaves out).
AS_SEARCH = {
    "sparse": ("w1 w3", "bm25", {}),
    "vector": ("", "dense", {"query_vector": QUERY_VECTOR}),
    "both": ("w1 w3", None, {"query_vector": QUERY_VECTOR}),
    "graph": ("w1 w3", "graph", {"query_vector": QUERY_VECTOR}),
    "boost": ("w1 w3", None, {"query_vector": QUERY_VECTOR, "boosts": {"lang": 40.0}}),
    "hyde": ("w1 w3", "hyde", {"query_vector": QUERY_VECTOR}),
    "crag": ("w1 w3", "crag", {"query_vector": QUERY_VECTOR}),
    "words": ("w1 w3", "dense", {}),
}
POOL = 1000  # the entries of the ranking an ORDER BY sorts and facets count
WHERES = ["", " WHERE tag = 'red'"]
# Each ORDER BY and how a list of rows (dicts in ranking order) sorts by it; Python's sort is
# stable, as the statement's is on equal keys.
ORDERS = {
    "published": lambda rows: sorted(rows, key=lambda r: r["published"]),
    "published DESC": lambda rows: sorted(rows, key=lambda r: r["published"], reverse=True),
    "score ASC": lambda rows: sorted(rows, key=lambda r: (r["score"], r["id"])),
}


def sql_rows(db, statement):
    table = db.sql(statement).to_pandas()
    return [dict(zip(table, values)) for values in zip(*table.values())]


def first_of_each(rows, key):
    seen = set()
    return [r for r in rows if not (r[key] in seen or seen.add(r[key]))]


def streamed_ids(db, statement, batch_size, column="id"):
    return [i for page in db.sql_stream(statement, batch_size=batch_size) for i in page.to_pandas()[column]]


@pytest.mark.parametrize("prop", ["pages", "filtered", "ordered", "facets", "as_search"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("clause", list(SQL_CLAUSES))
def test_sql_pages_are_cut_from_one_ranking(databases, clause, kind, prop):
    db = databases[0][kind]
    select = f"SELECT id, score FROM t {SQL_CLAUSES[clause]}"
    # The ranking to the depth of the pool, with what the filters and orders read.
    ranking = sql_rows(db, f"SELECT id, score, tag, published FROM t {SQL_CLAUSES[clause]} LIMIT {POOL}")
    # CRAG keeps the part of the ranking it judges relevant, about half of this table's matches.
    assert len({r["id"] for r in ranking}) == len(ranking)
    assert 400 < len(ranking) < POOL if clause == "crag" else len(ranking) == POOL
    assert all(a["score"] >= b["score"] for a, b in zip(ranking, ranking[1:]))
    whole = db.sql(f"{select} LIMIT 110").to_pandas()
    assert whole["id"] == [r["id"] for r in ranking[:110]]
    if prop == "pages":
        pages = [db.sql(f"{select} LIMIT 10 OFFSET {o}").to_pandas()["id"] for o in range(0, 110, 10)]
        assert sum(pages, []) == whole["id"]
        assert db.sql(f"{select} LIMIT 30").to_pandas()["id"] == whole["id"][:30]
        assert db.sql(f"{select} LIMIT 10 OFFSET 990").to_pandas()["id"] == [r["id"] for r in ranking[990:]]
        if clause == "empty":
            words = db.sql("SELECT id, score FROM t SPARSE SEARCH text BM25('w1 w3') VECTOR SEARCH vector "
                           "ANN('w1 w3') LIMIT 110").to_pandas()
            assert words == whole
        # A stream pages the statement itself: its first pages of 10, then of 37.
        streamed = db.sql_stream(select, batch_size=10)[:11]
        assert sum((p.to_pandas()["id"] for p in streamed), []) == whole["id"]
        streamed = db.sql_stream(select, batch_size=37)[:2]
        assert sum((p.to_pandas()["id"] for p in streamed), []) == whole["id"][:74]
    elif prop == "filtered":
        # A filtered page holds the ranking's entries that pass, in ranking order, at every depth;
        # DISTINCT keeps the first entry of each key along the ranking.
        red = [r for r in ranking if r["tag"] == "red"]
        assert len(red) > 60
        filtered = f"{select} WHERE tag = 'red'"
        answer = sql_rows(db, f"{filtered} LIMIT 100")
        assert [(r["id"], r["score"]) for r in answer] == [(r["id"], r["score"]) for r in red[:100]]
        for limit, offset in ((10, 0), (1, 0), (10, 40), (7, 93)):
            page = db.sql(f"{filtered} LIMIT {limit} OFFSET {offset}").to_pandas()["id"]
            assert page == [r["id"] for r in red[offset:offset + limit]], (limit, offset)
        assert streamed_ids(db, filtered, 10)[:len(red)] == [r["id"] for r in red]
        joined = f"SELECT id, score FROM t JOIN k ON t.tag = k.tag {SQL_CLAUSES[clause]}"
        assert db.sql(f"{joined} LIMIT 100").to_pandas()["id"] == [r["id"] for r in red[:100]]
        assert db.sql(f"{joined} LIMIT 10 OFFSET 40").to_pandas()["id"] == [r["id"] for r in red[40:50]]
        for where in WHERES:
            kept = first_of_each([r for r in ranking if not where or r["tag"] == "red"], "published")[:30]
            distinct = f"SELECT DISTINCT published FROM t {SQL_CLAUSES[clause]}{where}"
            assert db.sql(f"{distinct} LIMIT 30").to_pandas()["published"] == [r["published"] for r in kept]
            pages = [db.sql(f"{distinct} LIMIT 10 OFFSET {o}").to_pandas()["published"] for o in (0, 10, 20)]
            assert sum(pages, []) == [r["published"] for r in kept], where
    elif prop == "ordered":
        # ORDER BY sorts the pool (after WHERE and DISTINCT) as one list: every page and the stream
        # are cut from it, and past it there are no rows.
        for where in WHERES:
            pool = [r for r in ranking if not where or r["tag"] == "red"]
            for order, sort in ORDERS.items():
                statement = f"SELECT id, published FROM t {SQL_CLAUSES[clause]}{where} ORDER BY {order}"
                expected = [r["id"] for r in sort(pool)]
                assert db.sql(f"{statement} LIMIT 100000").to_pandas()["id"] == expected, (where, order)
                for offset in (0, 10, 190, 200, 790, 800, 990, 1000):
                    page = db.sql(f"{statement} LIMIT 10 OFFSET {offset}").to_pandas()["id"]
                    assert page == expected[offset:offset + 10], (where, order, offset)
                assert streamed_ids(db, statement, 50) == expected, (where, order)
                distinct = f"SELECT DISTINCT published FROM t {SQL_CLAUSES[clause]}{where} ORDER BY {order}"
                kept = [r["published"] for r in sort(first_of_each(pool, "published"))]
                assert db.sql(f"{distinct} LIMIT 100000").to_pandas()["published"] == kept, (where, order)
                assert streamed_ids(db, distinct, 7, "published") == kept, (where, order)
    elif prop == "facets":
        # Facets count the pool (after WHERE), the same on every page.
        for where in WHERES:
            pool = [r for r in ranking if not where or r["tag"] == "red"]
            counts = {"red": sum(r["tag"] == "red" for r in pool), "blue": sum(r["tag"] == "blue" for r in pool)}
            counts = {k: v for k, v in counts.items() if v}
            for offset in (0, 190, 990):
                page = db.sql(f"{select}{where} FACETS (tag) LIMIT 10 OFFSET {offset}")
                assert page.facets == {"tag": counts}, (where, offset)
    elif clause in AS_SEARCH:
        # Table.search ranks as the statement does, to the depth of the pool.
        query, strategy, options = AS_SEARCH[clause]
        searched = db.table("t").search(query, strategy=strategy, top_k=POOL, **options).to_pandas()
        assert searched["id"] == [r["id"] for r in ranking]
        assert searched["score"] == pytest.approx([r["score"] for r in ranking], rel=1e-6)
        page = db.table("t").search(query, strategy=strategy, top_k=10, offset=990, **options).to_pandas()
        assert page["id"] == searched["id"][990:]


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
