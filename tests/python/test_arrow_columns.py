"""Every column of an Arrow table given to add_arrow is kept or refused by name, never dropped:
dates and timestamps as the text a declared DATE or TIMESTAMP column holds (or, undeclared, the
same canonical date and time text), booleans as a dict's True and False give, small integers and
float16 as numbers; other types are refused naming the column and nothing is written. Outside
bulk ingest an "id" column is a metadata field, as a dict's "id" key is."""
import datetime
import decimal
import re

import numpy as np
import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

DAY = datetime.date(2024, 1, 15)
MOMENT = datetime.datetime(2024, 1, 15, 8, 30, 0, 500250)

# (Arrow column, declared type or None, the text every read shows)
KEPT = [
    (pa.array([DAY], pa.date32()), None, "2024-01-15"),
    (pa.array([DAY], pa.date32()), "DATE", "2024-01-15"),
    (pa.array([DAY], pa.date32()), "TIMESTAMP", "2024-01-15T00:00:00"),
    (pa.array([DAY], pa.date64()), None, "2024-01-15"),
    (pa.array([datetime.date(1969, 12, 31)], pa.date64()), "DATE", "1969-12-31"),
    (pa.array([MOMENT], pa.timestamp("ms")), None, "2024-01-15T08:30:00.500"),
    (pa.array([MOMENT], pa.timestamp("us", tz="UTC")), "TIMESTAMP", "2024-01-15T08:30:00.500"),
    (pa.array([MOMENT], pa.timestamp("ns")), "DATE", "2024-01-15"),
    (pa.array([datetime.datetime(2024, 1, 15, 8, 30)], pa.timestamp("s")), None, "2024-01-15T08:30:00"),
    (pa.array([datetime.datetime(1969, 12, 31, 23, 59, 59, 999999)], pa.timestamp("us")), None,
     "1969-12-31T23:59:59.999"),
    (pa.array([True]), None, "1"),
    (pa.array([False]), None, "0"),
    (pa.array([True]), "BOOL", "true"),
    (pa.array([-7], pa.int8()), None, "-7"),
    (pa.array([300], pa.int16()), "INT", "300"),
    (pa.array([255], pa.uint8()), None, "255"),
    (pa.array([65535], pa.uint16()), None, "65535"),
    (pa.array([np.float16(0.5)], pa.float16()), None, "0.5"),
    (pa.array([None], pa.null()), None, None),
]


def open_table(path, declared):
    db = sdk.local(path)
    if declared:
        db.sql(f"CREATE TABLE t (c {declared})")
    return db


@pytest.mark.parametrize("bulk", [False, True], ids=["add_arrow", "bulk add_arrow"])
@pytest.mark.parametrize("column, declared, shown", KEPT,
                         ids=[f"{c.type}-{d}" for c, d, _ in KEPT])
def test_arrow_columns_are_kept_as_text(tmp_path, column, declared, shown, bulk):
    path = str(tmp_path / "db")
    db = open_table(path, declared)
    if bulk:
        db.begin_bulk_ingest("t")
    assert db.table("t").add_arrow(pa.table({"text": ["row"], "c": column})) == 1
    if bulk:
        db.finish_bulk_ingest("t")
    assert db.fetch_documents("t", [0])[0]["metadata"].get("c") == shown
    del db  # one open Database per folder
    assert sdk.local(path).fetch_documents("t", [0])[0]["metadata"].get("c") == shown


def test_an_arrow_boolean_reads_as_a_dict_boolean(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.table("t").add([{"text": "dict", "flag": True}, {"text": "dict", "flag": False}])
    db.table("t").add_arrow(pa.table({"text": ["arrow", "arrow"], "flag": [True, False]}))
    flags = [doc["metadata"]["flag"] for doc in db.fetch_documents("t", [0, 1, 2, 3]).values()]
    assert flags == ["1", "0", "1", "0"]


REFUSED = [
    pa.array([b"\x00"], pa.binary()),
    pa.array([decimal.Decimal("1.25")], pa.decimal128(5, 2)),
    pa.array([[1, 2]], pa.list_(pa.int64())),
    pa.array([{"a": 1}]),
    pa.array([datetime.time(8, 30)], pa.time32("s")),
    pa.array(["x"]).dictionary_encode(),
    pa.array([datetime.timedelta(seconds=3)], pa.duration("s")),
]


@pytest.mark.parametrize("bulk", [False, True], ids=["add_arrow", "bulk add_arrow"])
@pytest.mark.parametrize("column", REFUSED, ids=[str(c.type) for c in REFUSED])
def test_other_column_types_are_refused_by_name(tmp_path, column, bulk):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("t").add(["before"])
    if bulk:
        db.begin_bulk_ingest("t")
    message = f"^Arrow column 'odd' has type {re.escape(str(column.type))}, which add_arrow does not take$"
    with pytest.raises(OSError if bulk else ValueError, match=message):
        db.table("t").add_arrow(pa.table({"text": ["row"], "odd": column}))
    if bulk:
        db.finish_bulk_ingest("t")
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"] == [1.0]
    assert list(db.fetch_documents("t", [0, 1])) == [0]


def test_an_id_column_outside_bulk_ingest_is_a_metadata_field(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.table("t").add([{"text": "dict", "id": 70}])
    db.table("t").add_arrow(pa.table({"text": ["arrow"], "id": pa.array([71], pa.int64())}))
    got = db.fetch_documents("t", [0, 1, 70, 71])
    assert list(got) == [0, 1]
    assert [got[i]["metadata"] for i in (0, 1)] == [{"id": "70"}, {"id": "71"}]
