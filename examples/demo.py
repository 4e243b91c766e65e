"""A short tour of nyvalo.

Opens a database in a temporary folder, adds the passages of examples/corpus/passages.jsonl
(text, topic and year, with a vector from the model-free lexical proxy of proxy_embed.py), then
runs a BM25 search, a dense search, a hybrid search with facets and snippets, a SQL GROUP BY,
and reopens the database to show that everything came back from disk.

    python3 examples/demo.py [--keep DIR]

A step the installed module cannot run yet prints a line saying so, and the tour goes on. The
exit status is 1 when a step failed for any other reason.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys
import tempfile
import textwrap
from typing import Any, Callable

EXAMPLES = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(EXAMPLES))

from proxy_embed import proxy_vector  # noqa: E402

import _nyvalo_sdk  # noqa: E402

CORPUS = EXAMPLES / "corpus" / "passages.jsonl"
TABLE = "passages"
VECTOR_DIM = 1024  # wide enough that few tokens share a bucket
NOT_BUILT = "not built yet"

BM25_QUERY = "lighthouse storm harbour"
DENSE_QUERY = "faint comet telescope observatory"
HYBRID_QUERY = "heather honey hives"
GROUP_BY_SQL = (
    "SELECT topic, COUNT(*) AS passages, MIN(year) AS first_year, MAX(year) AS last_year, "
    f"AVG(year) AS mean_year FROM {TABLE} GROUP BY topic"
)


def load_passages(path: pathlib.Path = CORPUS) -> list[dict]:
    """The corpus: one dict per line with "text", "topic" and "year"."""
    with path.open(encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def to_documents(passages: list[dict], dim: int = VECTOR_DIM) -> list[dict]:
    """Documents for `Table.add`: the text, topic and year as metadata, and the proxy vector."""
    return [
        {
            "text": p["text"],
            "topic": p["topic"],
            "year": p["year"],
            "vector": proxy_vector(p["text"], dim),
        }
        for p in passages
    ]


def is_not_built(error: BaseException) -> bool:
    return NOT_BUILT in str(error)


# ---- printing ---------------------------------------------------------------------------------


def heading(title: str) -> None:
    print()
    print(f"== {title}")


def show_hits(db: Any, results: Any, snippets: bool = False) -> None:
    """One line per hit: rank, id, score, topic, year and the start of the text (or the snippet)."""
    frame = results.to_pandas()
    ids, scores = frame["id"], frame["score"]
    if not ids:
        print("   (no hits)")
        return
    try:
        documents = db.fetch_documents(TABLE, ids)
    except Exception as error:  # the hits are still worth showing without their texts
        print(f"   (documents not available: {error})")
        documents = {}
    cuts = results.snippets if snippets else []
    for rank, (doc_id, score) in enumerate(zip(ids, scores), start=1):
        doc = documents.get(doc_id, {})
        meta = doc.get("metadata", {})
        label = f"{meta.get('topic', '?')}, {meta.get('year', '?')}"
        print(f"   {rank:>2}. id={doc_id:<5} score={score:8.4f}  [{label}]")
        body = cuts[rank - 1] if rank - 1 < len(cuts) else doc.get("text", "")
        if body:
            print(textwrap.indent(textwrap.fill(body, width=88), "        "))


def show_facets(results: Any) -> None:
    for field, buckets in results.facets.items():
        counts = ", ".join(f"{value}: {count}" for value, count in buckets.items())
        print(f"   facet {field}: {counts}")


def show_table(frame: dict) -> None:
    """A dict of column lists as an aligned text table: text to the left, numbers to the right,
    a column of whole numbers without decimals."""
    names = list(frame)
    columns = []
    for name in names:
        values = frame[name]
        if all(isinstance(v, float) for v in values):
            whole = all(v.is_integer() for v in values)
            columns.append([f"{v:.0f}" if whole else f"{v:.1f}" for v in values])
        else:
            columns.append([str(v) for v in values])
    if not columns or not columns[0]:
        print("   (no rows) " + ", ".join(names))
        return
    numeric = [all(isinstance(v, (int, float)) for v in frame[name]) for name in names]
    widths = [max(len(name), *(len(c) for c in column)) for name, column in zip(names, columns)]

    def line(cells: list[str]) -> str:
        return "   " + "  ".join(
            c.rjust(w) if right else c.ljust(w) for c, w, right in zip(cells, widths, numeric)
        )

    print(line(names))
    print(line(["-" * w for w in widths]))
    for row in zip(*columns):
        print(line(list(row)))


# ---- the tour ---------------------------------------------------------------------------------


class Tour:
    """Runs the steps in order; a step that cannot run is reported and the next one starts."""

    def __init__(self) -> None:
        self.failed: list[str] = []
        self.unavailable: list[str] = []
        self.total = 0
        self.ran = 0

    def step(self, title: str, action: Callable[[], Any], needs: Any = True) -> Any:
        heading(title)
        self.total += 1
        if needs is None:
            print("   skipped: an earlier step it depends on did not run")
            self.unavailable.append(title)
            return None
        # Holds no handle while the step runs: a step may close the database and open it again,
        # and an open database keeps its folder locked.
        del needs
        try:
            answer = action()
            self.ran += 1
            return answer
        except Exception as error:
            if is_not_built(error):
                print(f"   not available in this build yet ({type(error).__name__}: {error})")
                self.unavailable.append(title)
            else:
                print(f"   FAILED: {type(error).__name__}: {error}")
                self.failed.append(title)
            return None


def run(db_path: pathlib.Path) -> int:
    passages = load_passages()
    topics = sorted({p["topic"] for p in passages})
    print(f"nyvalo demo: {len(passages)} passages on {len(topics)} topics ({', '.join(topics)})")
    print(f"database folder: {db_path}")
    tour = Tour()

    db = tour.step("Open the database", lambda: _nyvalo_sdk.local(str(db_path)))
    table = tour.step("Table handle", lambda: db.table(TABLE), needs=db)
    if table is not None:
        print(f"   {table!r}")

    def ingest() -> int:
        documents = to_documents(passages)
        added = table.add(documents)
        print(f"   added {added} documents with {VECTOR_DIM}-dimensional lexical proxy vectors")
        return added

    added = tour.step("Ingest the corpus", ingest, needs=table)
    searchable = table if added else None

    first_bm25_hit: list[int] = []

    def bm25() -> None:
        print(f"   query: {BM25_QUERY!r}")
        results = searchable.search(BM25_QUERY, top_k=5, strategy="bm25")
        first_bm25_hit[:] = results.to_pandas()["id"][:1]
        show_hits(db, results)

    def dense() -> None:
        # No query vector given: the engine derives the query's proxy vector from its tokens,
        # the same function the documents' vectors came from.
        print(f"   query: {DENSE_QUERY!r}")
        show_hits(db, searchable.search(DENSE_QUERY, top_k=5, strategy="dense"))
        own = passages[len(passages) // 3]
        found = searchable.search(own["text"], top_k=3, strategy="dense").to_pandas()["id"]
        texts = db.fetch_documents(TABLE, found[:1]) if found else {}
        first = texts.get(found[0], {}).get("text") if found else None
        if first != own["text"]:
            raise AssertionError("a passage searched by its own text does not rank first")
        print("   a passage searched by its own text ranks first")

    def hybrid() -> None:
        # Both signals: the words for BM25 and a query vector for the dense side (the same proxy
        # the documents' vectors came from), fused by rank.
        print(f"   query: {HYBRID_QUERY!r} with its query vector (facets on topic, snippets)")
        results = searchable.search(
            HYBRID_QUERY,
            query_vector=proxy_vector(HYBRID_QUERY, VECTOR_DIM),
            top_k=5,
            strategy="hybrid",
            facets=["topic"],
            highlight=True,
        )
        show_hits(db, results, snippets=True)
        show_facets(results)
        print(f"   run counters: {results.explain()}")

    def group_by() -> None:
        print(f"   {GROUP_BY_SQL}")
        show_table(db.sql(GROUP_BY_SQL).to_pandas())

    tour.step("BM25 search", bm25, needs=searchable)
    tour.step("Dense search", dense, needs=searchable)
    tour.step("Hybrid search with facets and snippets", hybrid, needs=searchable)
    tour.step("SQL GROUP BY", group_by, needs=searchable)

    def reopen() -> None:
        nonlocal db, table, searchable
        db = table = searchable = None  # drop the first handle before opening again
        again = _nyvalo_sdk.local(str(db_path))
        print(f"   tables: {again.list_tables()}")
        hits = again.table(TABLE).search(BM25_QUERY, top_k=1, strategy="bm25").to_pandas()["id"]
        before = f" (before: id {first_bm25_hit[0]})" if first_bm25_hit else ""
        print(f"   the first BM25 hit after reopening: id {hits[0] if hits else None}{before}")

    tour.step("Reopen from disk", reopen, needs=searchable)

    print()
    print(f"demo finished: {tour.ran} of {tour.total} steps ran")
    if tour.unavailable:
        print(f"not available yet: {', '.join(tour.unavailable)}")
    if tour.failed:
        print(f"FAILED: {', '.join(tour.failed)}")
        return 1
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", metavar="DIR", help="build the database in DIR and keep it")
    args = parser.parse_args()
    if args.keep:
        folder = pathlib.Path(args.keep).resolve()
        if folder.exists() and any(folder.iterdir()):
            print(f"{folder} is not empty: --keep needs a new or empty folder", file=sys.stderr)
            return 2
        return run(folder)
    with tempfile.TemporaryDirectory(prefix="nyvalo-demo-") as folder:
        return run(pathlib.Path(folder) / "db")


if __name__ == "__main__":
    sys.exit(main())
