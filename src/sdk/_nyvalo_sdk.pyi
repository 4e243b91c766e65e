# Type stub of the extension module _nyvalo_sdk (an embedded hybrid-search database).
#
# Every failure is a built-in exception: OSError, ValueError, RuntimeError, TypeError (or
# OverflowError for an integer outside its range; MemoryError when the engine runs out of memory).
# A Database serves one call at a time. Only the open (connect, local, Database(path)),
# Database.sql, each page of Database.sql_stream and Database.fetch_documents release the
# interpreter lock while they run: a call on the same Database from another thread meanwhile
# raises RuntimeError("Already borrowed") or RuntimeError("Already mutably borrowed") at once
# instead of waiting. Every other call (Table.add, Table.add_arrow, Table.search,
# finish_bulk_ingest, resume_index_build, ...) runs to its end holding the lock, so other Python
# threads wait for it.
#
# Names starting with an underscore exist for typing only; the module does not define them.

from collections.abc import Sequence
from typing import Any, Literal, Protocol, TypedDict, final, type_check_only

class _ArrowStreamSource(Protocol):
    """Any producer of an Arrow C stream, such as a pyarrow.Table."""

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _StoredDocument(TypedDict):
    """One stored document, as fetch_documents answers it."""

    id: int
    text: str
    metadata: dict[str, str]

# A document for Table.add: a plain text, or a dict with "text" (required), "vector" or
# "embedding" (a list of numbers), "sparse" (dict of term to weight) and any other key as a
# metadata field (str, int, float or bool values are stored as text; other values are left out).
_InputDocument = str | dict[str, Any]

def local(path: str, reload: bool | None = None) -> Database:
    """Open (creating when missing) the database folder `path`; reload=False loads no table."""

def connect(path: str, reload: bool | None = None) -> Database:
    """The same as local."""

@final
class Database:
    def __new__(cls, path: str) -> Database: ...
    def sql(self, query: str) -> str | SearchResults | AnalyticsResults:
        """Run one SQL statement: a status text, rows (SearchResults) or aggregates (AnalyticsResults)."""
    def search_log(self, table: str, limit: int = 50) -> list[dict[str, Any]]: ...
    def sql_stream(self, query: str, batch_size: int = 128) -> list[SearchResults]: ...
    def create_table(
        self, name: str, mode: str | None = None, schema: dict[str, str] | None = None
    ) -> Table: ...
    def table(self, name: str) -> Table:
        """A handle on the table `name` (an empty in-memory table when the name is new)."""
    def list_tables(self) -> list[str]: ...
    def reindex(self, table: str, using: str | None = None, column: str | None = None) -> str: ...
    def begin_bulk_ingest(self, table: str) -> None: ...
    def bulk_ingest_active(self, table: str) -> bool: ...
    def finish_bulk_ingest(
        self, table: str, compact: bool = False, reindex_bm25: bool = False
    ) -> None: ...
    def cache_stats(self) -> tuple[int, int]: ...
    def index_build_status(self, table: str) -> IndexBuildStatusPy | None: ...
    def resume_index_build(self, table: str, compact: bool) -> None: ...
    def fetch_documents(self, table: str, ids: Sequence[int]) -> dict[int, _StoredDocument]:
        """The stored documents of `ids` as {id: {"id", "text", "metadata"}}; missing ids are left out."""

@final
class Table:
    def add(self, docs: list[str] | list[dict[str, Any]] | list[_InputDocument]) -> int:
        """Add documents (a str, or a dict with "text", optional "vector"/"embedding", "sparse" and
        metadata keys); answers how many were added. Ids are given by the table."""
    def add_arrow(self, table: _ArrowStreamSource) -> int: ...
    def search(
        self,
        query: str,
        top_k: int | None = None,
        offset: int | None = None,
        strategy: str | None = None,
        explain: bool | None = None,
        graph_expand: bool | None = None,
        depth: int | None = None,
        query_vector: Sequence[float] | None = None,
        facets: Sequence[str] | None = None,
        facet_top_n: int | None = None,
        sparse: dict[str, float] | None = None,
        k1: float | None = None,
        b: float | None = None,
        boosts: dict[str, float] | None = None,
        decay: tuple[str, float] | None = None,
        highlight: bool | None = None,
        snippet_len: int | None = None,
    ) -> SearchResults:
        """One retrieval: ids and scores of a page of hits (no texts). Strategies: "bm25" ("text",
        "sparse"), "dense" ("vector", "ann", "hnsw", "diskann"), "hybrid", "graph", "ivf", "splade",
        "seismic", "hyde", "crag", "distributed", or None for the table's default."""

@final
class SearchResults:
    def to_pandas(self) -> dict[str, list[Any]]:
        """A dict of column lists (not a data frame): {"id": [...], "score": [...]} for a search,
        the projected columns for SQL."""
    def to_polars(self) -> dict[str, list[Any]]: ...
    def explain(self) -> str: ...
    @property
    def provenance(self) -> str | None: ...
    @property
    def snippets(self) -> list[str]: ...
    @property
    def facets(self) -> dict[str, dict[str, int]]: ...
    @property
    def provenance_dict(self) -> dict[str, Any] | None: ...

@final
class AnalyticsResults:
    def to_pandas(self) -> dict[str, list[Any]]: ...
    def to_polars(self) -> dict[str, list[Any]]: ...

# Not a module attribute: objects of this class come only from Database.index_build_status.
@final
@type_check_only
class IndexBuildStatusPy:
    @property
    def state(self) -> Literal["building", "ready", "failed"]: ...
    @property
    def phase(
        self,
    ) -> Literal["segment_bm25", "merge_bm25", "table_indexes", "reload_texts"] | None: ...
    @property
    def segments_done(self) -> int: ...
    @property
    def segments_total(self) -> int: ...
    @property
    def message(self) -> str | None: ...
    @property
    def updated_unix_secs(self) -> int: ...
