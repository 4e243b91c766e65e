"""The table of a few thousand rows that test_search_answers.py pins its answers on and
bench/python/bench_pages.py pages through: random 32-d vectors (where a graph walk's breadth shows
in its answer), texts drawn from a skewed vocabulary and the metadata the knobs read, made in four
kinds of table."""
import random

import pyarrow as pa

import _nyvalo_sdk as sdk

N_DOCS = 3000
VDIM = 32
WORDS = [f"w{i}" for i in range(60)]
# One add held in memory, several adds on disk, the same reopened, a bulk ingest in segment files.
KINDS = ["memory", "on_disk", "reopened", "bulk"]


def corpus_rows(count=N_DOCS, rng=None):
    """`count` rows drawn from `rng` (a fresh one of seed 7 when not given), so a caller may draw
    on from where the rows end."""
    rng = random.Random(7) if rng is None else rng
    rows = []
    for i in range(count):
        words = [WORDS[min(int(rng.expovariate(0.08)), len(WORDS) - 1)] for _ in range(3 + i % 6)]
        rows.append({"text": " ".join(words), "vector": [rng.uniform(-1.0, 1.0) for _ in range(VDIM)],
                     "tag": "red" if i % 7 == 0 else "blue", "lang": "en" if i % 13 == 0 else "",
                     "published": f"20{10 + i % 15}-0{1 + i % 9}-1{i % 10}"})
    return rows


def make_table(folder, kind, rows=None):
    """Table "t" of a kind over `rows` (the 3,000 rows when not given), in a database left open."""
    db = sdk.local(str(folder))
    rows = corpus_rows() if rows is None else rows
    parts = [rows[p * len(rows) // 4:(p + 1) * len(rows) // 4] for p in range(4)]
    if kind == "bulk":
        db.begin_bulk_ingest("t")
        for chunk in parts:
            columns = {key: [r[key] for r in chunk] for key in ("text", "tag", "lang", "published")}
            columns["vector"] = pa.array([r["vector"] for r in chunk], pa.list_(pa.float32()))
            db.table("t").add_arrow(pa.table(columns))
        db.finish_bulk_ingest("t")
    elif kind == "on_disk":
        # Several adds: the rows sit in several segments with their index files beside them.
        for chunk in parts:
            db.table("t").add(chunk)
    else:
        db.table("t").add(rows)
    if kind == "reopened":
        del db
        db = sdk.local(str(folder))
    return db
