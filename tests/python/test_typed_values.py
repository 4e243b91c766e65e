"""Values of declared columns read back as one text wherever the rows are held (memory, reopened
segments, bulk-ingested segments) and through every read; values that do not read as their
column's type are refused before anything is written; JOIN answers the same on every table kind."""
import os

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

COLUMNS = "d DATE, ts TIMESTAMP, b BOOL, n INT, f FLOAT, big FLOAT, v VECTOR, s TEXT"

# (column, value as written, the one text every read shows)
VALUES = [
    ("d", "2024/01/15", "2024-01-15"),
    ("ts", "2024-01-15 08:30:00.5Z", "2024-01-15T08:30:00.500"),
    ("b", "yes", "true"),
    ("n", "007", "7"),
    ("f", "2.50", "2.5"),
    ("big", "100000000000000000000000", "1e23"),
    ("v", "0.5, 2", "[0.5,2.0]"),
    ("s", " kept as written ", " kept as written "),
]
LIKE = {"d": "2024-%", "ts": "%T08:30:00.500", "b": "t%", "n": "7", "f": "2.5", "big": "1e%", "v": "[0.5%",
        "s": " kept%"}


def documents():
    first = {"text": "alpha first", **{col: written for col, written, _ in VALUES}}
    return [first, {"text": "alpha second", "s": "other"}]


def memory_table(path):
    db = sdk.local(path)
    db.sql(f"CREATE TABLE t ({COLUMNS})")
    db.table("t").add(documents())
    return db


def reopened_table(path):
    memory_table(path)
    return sdk.local(path)


def bulk_table(path):
    db = sdk.local(path)
    db.sql(f"CREATE TABLE t ({COLUMNS})")
    db.begin_bulk_ingest("t")
    docs = documents()
    db.table("t").add_arrow(pa.table({key: [doc.get(key) for doc in docs] for key in docs[0]}))
    db.finish_bulk_ingest("t")
    return db


KINDS = {"memory": memory_table, "reopened": reopened_table, "bulk": bulk_table}


@pytest.mark.parametrize("kind", KINDS)
def test_every_read_shows_one_text(tmp_path, kind):
    db = KINDS[kind](str(tmp_path / "db"))
    metadata = db.fetch_documents("t", [0])[0]["metadata"]
    facets = db.table("t").search("alpha", facets=[col for col, _, _ in VALUES]).facets
    for col, written, shown in VALUES:
        where = f"{col} = '{written}'" if col not in ("v", "big") else f"{col} LIKE '{LIKE[col]}'"
        assert db.sql(f"SELECT {col} FROM t WHERE {where}").to_pandas() == {col: [shown]}, col
        assert metadata[col] == shown
        grouped = db.sql(f"SELECT {col}, COUNT(*) FROM t WHERE {col} LIKE '{LIKE[col]}' GROUP BY {col}").to_pandas()
        assert grouped == {col: [shown], "count": [1.0]}, col
        assert db.sql(f"SELECT DISTINCT {col} FROM t WHERE id = 0").to_pandas() == {col: [shown]}
        assert db.sql(f"SELECT id FROM t WHERE {col} LIKE '{LIKE[col]}'").to_pandas() == {"id": [0]}, col
        assert facets[col][shown] == 1, col


# (declared columns, the refused field, the refused value)
REFUSED = [
    ("d DATE", "d", "2024-13-01"),
    ("d DATE", "d", "15/01/2024"),
    ("d DATE", "d", "2023-02-29"),  # dates the calendar does not hold: refused, never shifted
    ("d DATE", "d", "2023-02-31"),
    ("d DATE", "d", "1900-02-29"),
    ("d DATE", "d", "2024-04-31"),
    ("d DATE", "d", "2024-01-00"),
    ("ts TIMESTAMP", "ts", "2023-02-29T10:00"),
    ("ts TIMESTAMP", "ts", "2023-06-31 00:00:00Z"),
    ("ts TIMESTAMP", "ts", "2024-01-15T24:00"),
    ("ts TIMESTAMP", "ts", "2024-01-15T10:30:00+02:00"),
    ("b BOOL", "b", "on"),
    ("n INT", "N", "4.2"),
    ("f FLOAT", "f", "two"),
    ("v VECTOR", "v", "none"),
]


def segment_files(path):
    segments = os.path.join(path, "t", "segments")
    return sorted(os.listdir(segments)) if os.path.isdir(segments) else []


@pytest.mark.parametrize("columns, field, value", REFUSED)
@pytest.mark.parametrize("call", ["add", "add_arrow", "bulk add_arrow"])
def test_values_that_do_not_read_are_refused_whole(tmp_path, columns, field, value, call):
    path = str(tmp_path / "db")
    db = sdk.local(path)
    db.sql(f"CREATE TABLE t ({columns})")
    table = db.table("t")
    before = segment_files(path)
    message = f"^field '{field}' value '{value}' is not a valid {columns.split()[1].lower()}$"
    with pytest.raises(ValueError, match=message.replace("+", r"\+")):
        if call == "add":
            table.add([{"text": "fine"}, {"text": "refused", field: value}])
        elif call == "add_arrow":
            table.add_arrow(pa.table({"text": ["fine", "refused"], field: [None, value]}))
        else:
            db.begin_bulk_ingest("t")
            good = pa.record_batch({"text": ["fine"], field: pa.array([None], pa.string())})
            bad = pa.record_batch({"text": ["refused"], field: [value]})
            table.add_arrow(pa.Table.from_batches([good, bad]))
    if call == "bulk add_arrow":
        db.finish_bulk_ingest("t")
    assert segment_files(path) == before
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"] == [0.0]
    del db, table  # one open Database per folder
    assert sdk.local(path).sql("SELECT COUNT(*) FROM t").to_pandas()["count"] == [0.0]


@pytest.mark.parametrize("call", ["add", "add_arrow"])
def test_the_first_refused_row_of_a_large_batch_is_named(tmp_path, call):
    # Rows are checked in blocks at once: the refusal named is still the earliest row's.
    db = sdk.local(str(tmp_path / "db"))
    db.sql("CREATE TABLE t (n INT)")
    values = [str(i) for i in range(12000)]
    for row, bad in ((9100, "late"), (5000, "early"), (11999, "last")):
        values[row] = bad
    with pytest.raises(ValueError, match="^field 'n' value 'early' is not a valid int$"):
        if call == "add":
            db.table("t").add([{"text": "row", "n": value} for value in values])
        else:
            db.table("t").add_arrow(pa.table({"text": ["row"] * len(values), "n": values}))
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"] == [0.0]


def test_arrow_cells_are_checked_as_the_text_they_become(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.sql("CREATE TABLE t (d DATE, f FLOAT)")
    with pytest.raises(ValueError, match="^field 'd' value '19737' is not a valid date$"):
        db.table("t").add_arrow(pa.table({"text": ["x"], "d": pa.array([19737], pa.int64())}))
    assert db.table("t").add_arrow(pa.table({"text": ["x"], "f": pa.array([1e23])})) == 1
    assert db.sql("SELECT f FROM t").to_pandas() == {"f": ["1e23"]}


# (declared type, value as written, the text reads show; None: refused)
CALENDAR = [
    ("DATE", "2024-02-29", "2024-02-29"),
    ("DATE", "2000/02/29", "2000-02-29"),
    ("DATE", "1900-02-28", "1900-02-28"),
    ("DATE", "2023-12-31", "2023-12-31"),
    ("DATE", "1900-02-29", None),
    ("DATE", "2023-02-29", None),
    ("DATE", "2023-11-31", None),
    ("DATE", "2023-13-01", None),
    ("DATE", "2023-00-10", None),
    ("DATE", "2023-01-00", None),
    ("TIMESTAMP", "2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999"),
    ("TIMESTAMP", "2000-02-29 00:00", "2000-02-29T00:00:00"),
    ("TIMESTAMP", "2023-02-29T10:00", None),
    ("TIMESTAMP", "2100-02-29", None),
    ("TIMESTAMP", "2023-09-31T00:00:00", None),
]


@pytest.mark.parametrize("kind, written, shown", CALENDAR)
def test_dates_are_checked_against_the_calendar_wherever_they_enter(tmp_path, kind, written, shown):
    db = sdk.local(str(tmp_path / "db"))
    db.sql(f"CREATE TABLE t (x {kind})")
    refusal = f"^field 'x' value '{written}' is not a valid {kind.lower()}$"
    adds = [lambda: db.table("t").add([{"text": "row", "x": written}]),
            lambda: db.table("t").add_arrow(pa.table({"text": ["row"], "x": [written]}))]
    for add in adds:
        if shown is None:
            with pytest.raises(ValueError, match=refusal):
                add()
        else:
            assert add() == 1
    if shown is None:
        assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"] == [0.0]
        db.table("t").add([{"text": "row", "x": "2024-03-01"}])
        # A literal the calendar does not hold is refused as a value is, in every comparison.
        for where in (f"x = '{written}'", f"x > '{written}'", f"x IN ('2024-03-01', '{written}')",
                      f"x BETWEEN '2024-01-01' AND '{written}'", f"id = 0 AND (x < '{written}' OR id = 1)"):
            with pytest.raises(ValueError, match=refusal):
                db.sql(f"SELECT id FROM t WHERE {where}")
    else:
        assert db.sql("SELECT x FROM t").to_pandas() == {"x": [shown, shown]}
        assert db.sql(f"SELECT id FROM t WHERE x = '{written}'").to_pandas() == {"id": [0, 1]}


def join_tables(path, kind):
    db = sdk.local(path)
    db.sql("CREATE TABLE l (k INT)")
    db.sql("CREATE TABLE r (k2 INT)")
    left = [{"text": f"left {i}", "k": f"0{i}"} for i in range(5)]
    right = [{"text": f"right {i}", "k2": str(i)} for i in (1, 3, 3, 9)]
    if kind == "bulk":
        for name, docs in (("l", left), ("r", right)):
            db.begin_bulk_ingest(name)
            db.table(name).add_arrow(pa.table({key: [doc[key] for doc in docs] for key in docs[0]}))
            db.finish_bulk_ingest(name)
        return db
    db.table("l").add(left)
    db.table("r").add(right)
    if kind != "reopened":
        return db
    del db  # one open Database per folder
    return sdk.local(path)


@pytest.mark.parametrize("kind", KINDS)
def test_join_answers_alike_on_every_table_kind(tmp_path, kind):
    db = join_tables(str(tmp_path / "db"), kind)
    assert db.sql("SELECT id, k FROM l JOIN r ON l.k = r.k2").to_pandas() == {"id": [1, 3], "k": ["1", "3"]}
    assert db.sql("SELECT id FROM r JOIN l ON r.k2 = l.k").to_pandas() == {"id": [0, 1, 2]}
    hits = db.sql("SELECT id FROM l JOIN r ON l.k = r.k2 SPARSE SEARCH text BM25('left') LIMIT 10")
    assert sorted(hits.to_pandas()["id"]) == [1, 3]
    with pytest.raises(ValueError, match="^unknown table nothing$"):
        db.sql("SELECT id FROM l JOIN nothing ON l.k = nothing.k")
    db.sql("DELETE FROM r WHERE id IN (0, 1, 2)")
    assert db.sql("SELECT id FROM l JOIN r ON l.k = r.k2").to_pandas() == {"id": []}
