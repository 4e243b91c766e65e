"""Database.sql and Database.sql_stream over real database folders: status texts, row and
analytics answers, EXPLAIN, DELETE, views, streaming pages and the exception kinds."""
import pytest

import _nyvalo_sdk as sdk


def ids(results):
    return results.to_pandas()["id"]


@pytest.fixture
def db(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    docs = [{"text": f"solar panel {i}" if i % 2 == 0 else f"wind farm {i}", "year": 1990 + i,
             "kind": "panel" if i % 2 == 0 else "wind"} for i in range(300)]
    assert database.table("docs").add(docs) == 300
    return database


def test_status_texts_and_catalog(tmp_path):
    database = sdk.local(str(tmp_path / "db"))
    assert database.sql("") == "ok:0 stmts"
    assert database.sql("SELEKT * FROM t") == "ok:0 stmts"
    assert database.sql("CREATE TABLE A (x INT); CREATE TABLE b (y TEXT)") == "ok:2 stmts"
    assert database.list_tables() == []
    assert database.sql("SHOW CREATE TABLE a").startswith("CREATE TABLE a")
    assert database.sql("CREATE TABLE Items (price INT, title TEXT)") == "ok: created table items"
    assert "price" in database.sql("SHOW CREATE TABLE items")
    assert database.sql("SHOW INDEXES FROM items") == "indexes on items: (none)"
    assert database.sql("DESCRIBE nothing").splitlines()[1] == "rows: 0"
    with pytest.raises(ValueError, match="unknown table nope"):
        database.sql("SHOW CREATE TABLE nope")
    assert database.sql("DROP TABLE items") == "ok: dropped table items"
    assert database.sql("SHOW CREATE TABLE items").startswith("CREATE TABLE items")


def test_select_paths(db):
    rows = db.sql("SELECT id, year FROM docs WHERE year > 2280 ORDER BY year DESC LIMIT 3").to_pandas()
    assert rows == {"id": [299, 298, 297], "year": ["2289", "2288", "2287"]}
    agg = db.sql("SELECT kind, COUNT(*) FROM docs GROUP BY kind")
    assert agg.to_pandas() == {"kind": ["panel", "wind"], "count": [150.0, 150.0]}
    hits = db.sql("SELECT id, kind FROM docs SPARSE SEARCH text BM25('solar') LIMIT 5").to_pandas()
    assert hits["kind"] == ["panel"] * 5
    assert db.sql("EXPLAIN SELECT * FROM docs").explain() == (
        "TableScan(table=docs mode=full where=false order_by=None distinct=false limit=20 offset=0)")
    with pytest.raises(ValueError, match="EXPLAIN does not support STREAM"):
        db.sql("STREAM EXPLAIN SELECT * FROM docs")
    with pytest.raises(ValueError, match="WITH currently supports"):
        db.sql("WITH a AS (SELECT * FROM docs) SELECT * FROM b")
    assert db.sql("SHOW TABLES").to_pandas() == {"table": ["docs"], "rows": [300.0]}


def test_delete_and_views(db):
    assert db.sql("DELETE FROM Docs WHERE id IN (0, 2) OR id = 4") == "ok: deleted 3 rows from docs"
    with pytest.raises(ValueError, match="DELETE id value must be an integer, got '-5'"):
        db.sql("DELETE FROM docs WHERE id = -5")
    assert ids(db.sql("SELECT id FROM docs WHERE id IN (0, 1, 1)")) == [1]
    assert db.sql("CREATE MATERIALIZED VIEW top AS SELECT * FROM docs SPARSE SEARCH text BM25('solar') "
                  "WHERE year > 2200 LIMIT 500") == "ok: created materialized view top (44 rows)"
    assert db.sql("REFRESH MATERIALIZED VIEW top") == "ok: refreshed materialized view top (44 rows)"
    assert db.sql("SHOW MATERIALIZED VIEWS").to_pandas() == {"view": ["top"], "rows": [44.0]}
    assert db.sql("DESCRIBE top") == "materialized_view: top\nrows: 44\nsource: cached search results"
    assert len(ids(db.sql("SELECT id, year FROM top LIMIT 5"))) == 5
    with pytest.raises(ValueError, match="does not support WHERE"):
        db.sql("SELECT * FROM top WHERE year > 1")
    assert db.sql("DROP MATERIALIZED VIEW top") == "ok: dropped materialized view top"


def test_stream_pages(db):
    pages = db.sql_stream("SELECT id FROM docs LIMIT 5", batch_size=128)
    assert [len(ids(p)) for p in pages] == [128, 128, 44]
    assert ids(pages[2])[-1] == 299
    assert len(db.sql_stream("SELECT id FROM docs SPARSE SEARCH text BM25('solar')", batch_size=100)) >= 2
    assert [len(ids(p)) for p in db.sql_stream("SELECT id FROM docs OFFSET 290", batch_size=4)] == [4, 4, 2]
    for bad, message in [("", "expected a single SELECT"), ("SHOW TABLES", "sql_stream requires a retrieval SELECT"),
                         ("SELECT kind, COUNT(*) FROM docs GROUP BY kind", "sql_stream does not support GROUP BY"),
                         ("EXPLAIN SELECT * FROM docs", "sql_stream does not support EXPLAIN"),
                         ("SELECT COUNT(*) FROM docs", "sql_stream requires a retrieval SELECT")]:
        with pytest.raises(ValueError, match=message):
            db.sql_stream(bad)
