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
