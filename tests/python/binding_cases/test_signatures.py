import inspect

import pytest

import _nyvalo_sdk as sdk

DATABASE_METHODS = [
    ("sql", "(self, /, query)", None),
    ("search_log", "(self, /, table, limit=50)", None),
    ("sql_stream", "(self, /, query, batch_size=128)",
     "Run a retrieval `SELECT` in pages (uses `LIMIT` / `OFFSET` under the hood)."),
    ("create_table", "(self, /, name, mode=None, schema=None)", None),
    ("table", "(self, /, name)",
     "Open an existing table (loaded on `Database.open`); does not run CREATE TABLE DDL."),
    ("list_tables", "(self, /)", None),
    ("reindex", "(self, /, table, using=None, column=None)", None),
    ("begin_bulk_ingest", "(self, /, table)",
     "Start bulk ingest: defer per-batch dense rebuilds and table index writes until "
     "`finish_bulk_ingest`."),
    ("bulk_ingest_active", "(self, /, table)", None),
    ("finish_bulk_ingest", "(self, /, table, compact=False, reindex_bm25=False)",
     "Finalize table indexes after bulk load. Optionally compact segments and reindex BM25."),
    ("cache_stats", "(self, /)",
     "LRU cache hits/misses for segment BM25, segment parquet, and index blobs."),
    ("index_build_status", "(self, /, table)",
     "Read on-disk index build progress without loading the full corpus."),
    ("resume_index_build", "(self, /, table, compact)",
     "Resume or run index build after crash or partial finish."),
    ("fetch_documents", "(self, /, table, ids)",
     "Load text and metadata for doc ids from RAM or on-disk Parquet segments."),
]

TABLE_METHODS = [
    ("add", "(self, /, docs)", None),
    ("add_arrow", "(self, /, table)",
     "Ingest a PyArrow Table via the Arrow PyCapsule interface (zero-copy column read)."),
    ("search", "(self, /, query, top_k=None, offset=None, strategy=None, explain=None, "
     "graph_expand=None, depth=None, query_vector=None, facets=None, facet_top_n=None, "
     "sparse=None, k1=None, b=None, boosts=None, decay=None, highlight=None, snippet_len=None)",
     None),
]


def methods_in_order(cls):
    return [name for name, value in vars(cls).items()
            if callable(value) and not name.startswith("__")]


def test_module_attributes_in_order_with_an_empty_docstring():
    assert sdk.__doc__ == ""
    names = [n for n in vars(sdk) if not n.startswith("__")]
    assert names == ["local", "connect", "Database", "Table", "SearchResults", "AnalyticsResults"]
    assert not hasattr(sdk, "IndexBuildStatusPy")


@pytest.mark.parametrize("fn", [sdk.local, sdk.connect])
def test_open_functions_have_only_their_text_signature(fn):
    assert str(inspect.signature(fn)) == "(path, reload=None)"
    assert fn.__text_signature__ == "(path, reload=None)"
    assert not fn.__doc__


@pytest.mark.parametrize("cls,table", [(sdk.Database, DATABASE_METHODS), (sdk.Table, TABLE_METHODS)])
def test_methods_in_order_with_text_signatures_and_docstrings(cls, table):
    assert methods_in_order(cls) == [name for name, _, _ in table]
    for name, signature, doc in table:
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature, name
        assert (method.__doc__ or None) == doc, name


def test_class_docstrings_and_signatures():
    assert sdk.Database.__text_signature__ == "(path)"
    assert str(inspect.signature(sdk.Database)) == "(path)"
    for cls in (sdk.Table, sdk.SearchResults, sdk.AnalyticsResults):
        assert cls.__doc__ == ""
        assert cls.__module__ == "_nyvalo_sdk"


def test_result_members_in_order():
    assert [n for n in vars(sdk.SearchResults) if not n.startswith("__")] == [
        "to_pandas", "to_polars", "explain", "provenance", "snippets", "facets", "provenance_dict"]
    for name in ("to_pandas", "to_polars", "explain"):
        assert str(inspect.signature(getattr(sdk.SearchResults, name))) == "(self, /)"
    assert [n for n in vars(sdk.AnalyticsResults) if not n.startswith("__")] == ["to_pandas", "to_polars"]


@pytest.mark.parametrize("cls", [sdk.Table, sdk.SearchResults, sdk.AnalyticsResults])
def test_classes_without_a_python_constructor(cls):
    with pytest.raises(TypeError):
        cls()
