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


def four_d(first, n):
    return pa.table({"text": [f"row {i}" for i in range(first, first + n)],
                     "embedding": pa.array([[1.0, 0.0, 0.0, float(i)] for i in range(first, first + n)],
                                           pa.list_(pa.float32()))})


# Where a table's 4-d vectors are when its bulk session begins: in memory after adds, read again at
# an open, in the segments of an earlier bulk session (finished or left unfinished by an exit).
def vectors_in_memory(db, path):
    db.table("t").add([{"text": "row 0", "vector": [1.0, 0.0, 0.0, 0.0]}])
    return db


def vectors_read_at_open(db, path):
    vectors_in_memory(db, path)
    del db
    return sdk.local(str(path))


def vectors_in_bulk_segments(db, path):
    db.begin_bulk_ingest("t")
    db.table("t").add_arrow(four_d(0, 2))
    db.finish_bulk_ingest("t")
    del db
    return sdk.local(str(path))


def vectors_in_unfinished_bulk_segments(db, path):
    db.begin_bulk_ingest("t")
    db.table("t").add_arrow(four_d(0, 2))
    del db  # the next open finds the ingest unfinished
    return sdk.local(str(path))


@pytest.mark.parametrize("held", [vectors_in_memory, vectors_read_at_open, vectors_in_bulk_segments,
                                  vectors_in_unfinished_bulk_segments])
@pytest.mark.parametrize("call", ["add_arrow", "add"])
def test_the_first_bulk_write_is_held_to_the_tables_vector_length(tmp_path, held, call):
    path = tmp_path / "db"
    db = held(sdk.local(str(path)), path)
    rows = count(db, "t")
    db.begin_bulk_ingest("t")
    message = "^vector of document 0 has length 3, the table's vectors have length 4$"
    if call == "add_arrow":
        with pytest.raises(OSError, match=message):
            db.table("t").add_arrow(pa.table({"text": ["short"], "embedding": pa.array([[1.0, 2.0, 3.0]],
                                                                                        pa.list_(pa.float32()))}))
    else:
        with pytest.raises(ValueError, match=message):
            db.table("t").add([{"text": "short", "vector": [1.0, 2.0, 3.0]}])
    assert db.table("t").add_arrow(four_d(10, 1)) == 1  # the table's own length still goes in
    db.finish_bulk_ingest("t")
    assert count(db, "t") == rows + 1


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_a_query_vector_that_is_not_finite_is_refused(tmp_path, bad):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add([{"text": "alpha", "vector": [1.0, 0.0, 0.0]}])
    with pytest.raises(RuntimeError, match="^query vector value .* at position 1 is not a finite number$"):
        table.search("alpha", query_vector=[0.5, bad, 0.0])


def count(db, table):
    return db.sql(f"SELECT COUNT(*) FROM {table}").to_pandas()["count"][0]


def selected_ids(db, table):
    return sorted(db.sql(f"SELECT id FROM {table} LIMIT 1000").to_pandas()["id"])


def arrow_ids(ids, dtype=pa.int64()):
    return pa.table({"text": [f"again {i}" for i in range(len(ids))], "id": pa.array(ids, dtype)})


def normal_adds(db):
    db.table("b").add(["zero", "one", "two"])  # ids 0, 1, 2


def earlier_bulk(db):
    db.begin_bulk_ingest("b")
    db.table("b").add_arrow(arrow_ids([10, 11, 1000]))
    db.finish_bulk_ingest("b")


def deleted_row(db):
    normal_adds(db)
    db.sql("DELETE FROM b WHERE id = 1")


# (what the table holds, the ids of the refused bulk add_arrow, the id named)
REPEATS = [
    (normal_adds, [5, 1], 1),
    (earlier_bulk, [12, 11], 11),
    (earlier_bulk, [10, 1000], 10),
    (deleted_row, [7, 1], 1),  # a row given a deleted id would stay hidden
    (normal_adds, [20, 21, 20], 20),
]


@pytest.mark.parametrize("held, ids, repeated", REPEATS, ids=[f"{h.__name__}-{i}" for h, i, _ in REPEATS])
def test_caller_ids_held_by_the_table_are_refused_with_nothing_written(tmp_path, held, ids, repeated):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    held(db)
    before = (count(db, "b"), selected_ids(db, "b"), segment_files(path, "b"))
    db.begin_bulk_ingest("b")
    with pytest.raises(OSError, match=f"^Arrow batch repeats id {repeated}$"):
        db.table("b").add_arrow(arrow_ids(ids))
    db.finish_bulk_ingest("b")
    assert (count(db, "b"), selected_ids(db, "b"), segment_files(path, "b")) == before
    del db
    again = sdk.local(str(path))
    assert (count(again, "b"), selected_ids(again, "b")) == before[:2]


def test_ids_in_a_gap_of_a_segment_are_taken_and_later_adds_go_past_them(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    earlier_bulk(db)  # one segment of ids 10, 11, 1000
    db.begin_bulk_ingest("b")
    assert db.table("b").add_arrow(arrow_ids([500, 12])) == 2
    db.finish_bulk_ingest("b")
    assert db.table("b").add(["after"]) == 1
    ids = selected_ids(db, "b")
    assert ids[:5] == [10, 11, 12, 500, 1000] and ids[5] > 1000
    assert count(db, "b") == 6


@pytest.mark.parametrize("ids, message", [
    (pa.array([3, END - 1], pa.uint64()),
     f"Arrow batch id {END - 1} at row 1 leaves no id for the next document below the end marker {END}"),
    (pa.array(["-18446744073709551616"], pa.string()), "Arrow batch id -18446744073709551616 at row 0 is negative"),
    (pa.array(["-99999999999999999999999"], pa.large_string()),
     "Arrow batch id -99999999999999999999999 at row 0 is negative"),
])
def test_ids_that_leave_no_next_id_or_are_negative_are_refused(tmp_path, ids, message):
    db = sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("b")
    with pytest.raises(OSError, match=f"^{message}$"):
        db.table("b").add_arrow(pa.table({"text": ["x"] * len(ids), "id": ids}))
    db.finish_bulk_ingest("b")
    assert db.table("b").add(["later"]) == 1  # ids are not exhausted
    assert selected_ids(db, "b") == [0]


def two_batches(bad):
    good = pa.record_batch({"text": ["first", "second"], "id": pa.array([1, 2], pa.int64()),
                            "embedding": pa.array([[1.0, 0.0], [0.0, 1.0]], pa.list_(pa.float32()))})
    return pa.Table.from_batches([good, bad])


def later_batch(ids, vectors):
    return pa.record_batch({"text": ["third"] * len(ids), "id": pa.array(ids, pa.int64()),
                            "embedding": pa.array(vectors, pa.list_(pa.float32()))})


# A later batch of one bulk add_arrow call that is refused: the earlier batch is not written either.
WHOLE_CALL = [
    (later_batch([3], [[1.0, 2.0, 3.0]]), "^vector of document 0 has length 3, the table's vectors have length 2$"),
    (later_batch([-5], [[1.0, 2.0]]), "^Arrow batch id -5 at row 0 is negative$"),
    (later_batch([2], [[1.0, 2.0]]), "^Arrow batch repeats id 2$"),
    (later_batch([3], [[1.0, math.inf]]), "^vector value inf at position 1 of document 0 is not a finite number$"),
]


@pytest.mark.parametrize("bad, message", WHOLE_CALL, ids=[m for _, m in WHOLE_CALL])
def test_a_bulk_call_is_checked_whole_before_anything_is_written(tmp_path, bad, message):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.begin_bulk_ingest("b")
    with pytest.raises(OSError, match=message):
        db.table("b").add_arrow(two_batches(bad))
    assert segment_files(path, "b") == []
    db.finish_bulk_ingest("b")
    assert count(db, "b") == 0
    assert selected_ids(db, "b") == []


# Stored vector values that are not finite numbers: 1e39 is beyond the float range and reads as inf.
NOT_FINITE = [math.nan, math.inf, -math.inf, 1e39]


@pytest.mark.parametrize("bad", NOT_FINITE)
@pytest.mark.parametrize("call", ["add", "add_arrow", "bulk add_arrow"])
def test_stored_vectors_must_be_finite(tmp_path, bad, call):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    table = db.table("t")
    table.add([{"text": "kept", "vector": [1.0, 0.0, 0.0]}])
    vectors = [[0.0, 1.0, 0.0], [0.5, bad, 0.0]]
    message = "^vector value (nan|-nan|inf|-inf) at position 1 of document 1 is not a finite number$"
    if call == "add":
        with pytest.raises(ValueError, match=message):
            table.add([{"text": f"row {i}", "vector": v} for i, v in enumerate(vectors)])
    else:
        arrow = pa.table({"text": ["row 0", "row 1"], "vector": pa.array(vectors, pa.list_(pa.float64()))})
        if call == "bulk add_arrow":
            db.begin_bulk_ingest("t")
        with pytest.raises(ValueError if call == "add_arrow" else OSError, match=message):
            table.add_arrow(arrow)
        if call == "bulk add_arrow":
            db.finish_bulk_ingest("t")
    assert count(db, "t") == 1
    assert ids_of(table.search("kept", query_vector=[1.0, 0.0, 0.0], top_k=5)) == [0]
    del db, table
    assert count(sdk.local(str(path)), "t") == 1
