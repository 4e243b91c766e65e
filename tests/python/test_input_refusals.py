"""Bad input is refused, never reinterpreted: Arrow ids repeated across the batches of one bulk
ingest, negative ids and the end marker, vectors of another length than the table's, and query
vectors that are not finite. Nothing of a refused call is written."""
import math

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

END = 2**64 - 1


def ids_of(results):
    return list(results.to_pandas()["id"])


def segment_files(path, table):
    return sorted(p.name for p in (path / table / "segments").glob("seg_*.parquet"))


def test_an_id_repeated_across_bulk_batches_is_refused_whole(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.begin_bulk_ingest("b")
    table = db.table("b")
    table.add_arrow(pa.table({"text": ["one", "two", "three"], "id": pa.array([1, 2, 3], pa.int64())}))
    table.add_arrow(pa.table({"text": ["four", "five"]}))  # given 4 and 5
    written = segment_files(path, "b")
    for ids in ([9, 3], [5], [8, 8]):
        repeated = 3 if 3 in ids else ids[-1]
        with pytest.raises(OSError, match=f"^Arrow batch repeats id {repeated}$"):
            table.add_arrow(pa.table({"text": ["again"] * len(ids), "id": pa.array(ids, pa.int64())}))
    assert segment_files(path, "b") == written  # nothing of a refused batch
    db.finish_bulk_ingest("b")
    assert sorted(db.fetch_documents("b", list(range(20)))) == [1, 2, 3, 4, 5]
    got = db.sql("SELECT COUNT(*) FROM b").to_pandas()
    assert list(got.values())[-1] == [5]


ID_CASES = [
    (pa.array([4, -1], pa.int64()), "Arrow batch id -1 at row 1 is negative"),
    (pa.array(["7", "-3"], pa.string()), "Arrow batch id -3 at row 1 is negative"),
    (pa.array([END, 1], pa.uint64()), f"Arrow batch id {END} at row 0 is at or above the end marker {END}"),
    (pa.array([str(END), "1"], pa.string()), f"Arrow batch id {END} at row 0 is at or above the end marker {END}"),
    (pa.array(["99999999999999999999", "1"], pa.string()),
     f"Arrow batch id 99999999999999999999 at row 0 is at or above the end marker {END}"),
]


@pytest.mark.parametrize("ids,message", ID_CASES, ids=[m for _, m in ID_CASES])
def test_ids_no_document_may_carry_are_refused_with_nothing_written(tmp_path, ids, message):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.begin_bulk_ingest("b")
    with pytest.raises(OSError, match=f"^{message}$"):
        db.table("b").add_arrow(pa.table({"text": ["a", "b"], "id": ids}))
    assert segment_files(path, "b") == []
    db.table("b").add_arrow(pa.table({"text": ["after"]}))  # later ids are unaffected
    db.finish_bulk_ingest("b")
    assert list(db.fetch_documents("b", [0, END - 1])) == [0]


def test_a_vector_of_another_length_is_refused_at_add(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    assert table.add([{"text": "first", "vector": [1.0, 0.0, 0.0]}, {"text": "no vector"}]) == 2
    with pytest.raises(ValueError, match="^vector of document 1 has length 4, the table's vectors have length 3$"):
        table.add([{"text": "fits", "vector": [0.0, 1.0, 0.0]}, {"text": "longer", "vector": [1.0, 2.0, 3.0, 4.0]}])
    with pytest.raises(ValueError, match="has length 2, the table's vectors have length 3"):
        table.add([{"text": "shorter", "vector": [1.0, 2.0]}])
    with pytest.raises(ValueError, match="^vector of document 1 has length 2, the table's vectors have length 3$"):
        db.table("fresh").add([{"text": "a", "vector": [1.0, 2.0, 3.0]}, {"text": "b", "vector": [1.0, 2.0]}])
    assert sorted(db.fetch_documents("t", list(range(10)))) == [0, 1]
    assert sorted(db.fetch_documents("fresh", list(range(10)))) == []
    assert ids_of(table.search("first", query_vector=[1.0, 0.0, 0.0], top_k=1)) == [0]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_query_vector_that_is_not_finite_is_refused(tmp_path, bad):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add([{"text": "alpha", "vector": [1.0, 0.0, 0.0]}])
    with pytest.raises(RuntimeError, match="^query vector value .* at position 1 is not a finite number$"):
        table.search("alpha", query_vector=[0.5, bad, 0.0])
