"""The demo's main road against the installed module: the corpus goes in with its proxy vectors,
and a dense search for a passage's own text finds that passage first. Skipped while the engine
answers "not built yet"."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import _nyvalo_sdk  # noqa: E402
import demo  # noqa: E402
from proxy_embed import proxy_vector  # noqa: E402


def call_or_skip(action, *args, **kwargs):
    try:
        return action(*args, **kwargs)
    except Exception as error:
        if demo.is_not_built(error):
            pytest.skip(f"the engine is not built yet ({type(error).__name__}: {error})")
        raise


@pytest.fixture(scope="module")
def ingested(tmp_path_factory):
    """(database, table, passages) with the whole corpus added."""
    passages = demo.load_passages()
    db = call_or_skip(_nyvalo_sdk.local, str(tmp_path_factory.mktemp("demo") / "db"))
    table = call_or_skip(db.table, demo.TABLE)
    added = call_or_skip(table.add, demo.to_documents(passages))
    assert added == len(passages)
    return db, table, passages


def test_corpus_is_several_hundred_passages_on_several_topics():
    passages = demo.load_passages()
    assert 250 <= len(passages) <= 400
    assert len({p["text"] for p in passages}) == len(passages)
    assert len({p["topic"] for p in passages}) >= 5
    assert all(isinstance(p["year"], int) and p["text"] for p in passages)


@pytest.mark.parametrize("position", [0, 1, 150, 303])
def test_dense_search_for_a_passage_text_ranks_it_first(ingested, position):
    db, table, passages = ingested
    text = passages[position]["text"]
    ids = call_or_skip(table.search, text, top_k=3, strategy="dense").to_pandas()["id"]
    assert ids, "the dense search found nothing"
    first = call_or_skip(db.fetch_documents, demo.TABLE, ids[:1])
    assert first[ids[0]]["text"] == text
    assert first[ids[0]]["metadata"]["topic"] == passages[position]["topic"]


def test_python_proxy_equals_the_engine_query_proxy(ingested):
    # A query vector made in Python must give the very search the engine's own proxy gives.
    _, table, passages = ingested
    for query in ["faint comet telescope observatory", passages[42]["text"]]:
        by_engine = call_or_skip(table.search, query, top_k=10, strategy="dense").to_pandas()
        by_python = call_or_skip(
            table.search, query, top_k=10, strategy="dense",
            query_vector=proxy_vector(query, demo.VECTOR_DIM),
        ).to_pandas()
        assert by_python == by_engine


def test_the_whole_tour_runs_every_step(tmp_path, capsys):
    # The README's first command ends in this tour; it reopens the folder it built, so every
    # handle on the first open must be gone by then (an open database keeps its folder locked).
    assert demo.run(tmp_path / "db") == 0
    assert "8 of 8 steps ran" in capsys.readouterr().out
