"""A bulk-ingested table's dense search reaches every stored row: each row's own vector comes back
as its top hit, after the finish and after the writes and events that change which segments the
table holds."""
import os

import numpy as np
import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

DIM = 24
BATCHES = 5
PER_BATCH = 600


def unit_rows(rng, count):
    rows = rng.normal(size=(count, DIM))
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def add_batch(table, texts, vectors):
    table.add_arrow(pa.table({"text": texts, "vector": pa.array(list(vectors), type=pa.list_(pa.float32()))}))


def bulk_rows(db, vectors, compact=False):
    db.begin_bulk_ingest("t")
    for b in range(0, len(vectors), PER_BATCH):
        add_batch(db.table("t"), [f"row {i}" for i in range(b, b + len(vectors[b:b + PER_BATCH]))],
                  vectors[b:b + PER_BATCH])
    db.finish_bulk_ingest("t", compact=compact)


def own_vector_misses(table, vectors, ids):
    misses = []
    for row_id, vector in zip(ids, vectors):
        hits = list(table.search("", query_vector=vector.tolist(), strategy="dense", top_k=1).to_pandas()["id"])
        if hits != [row_id]:
            misses.append(row_id)
    return misses


def ids_of(results):
    return list(results.to_pandas()["id"])


def damage_graph(folder):
    path = os.path.join(folder, "t", "indexes", "segments_graph.bin")
    if os.path.exists(path):
        # One stretch among the vectors (the graph then disagrees with the segments' vector files),
        # one among the links.
        with open(path, "r+b") as f:
            for at in (os.path.getsize(path) // 10, os.path.getsize(path) // 2):
                f.seek(at)
                f.write(b"\x00\x00\x80\x3f" * 64)


@pytest.mark.parametrize("then", ["finished", "compacted", "added", "bulk again", "reopened", "deleted", "damaged"])
def test_every_row_of_a_bulk_table_is_its_own_vectors_top_hit(tmp_path, then):
    rng = np.random.default_rng(5)
    db = sdk.local(str(tmp_path))
    vectors = unit_rows(rng, BATCHES * PER_BATCH)
    bulk_rows(db, vectors, compact=then == "compacted")
    first = ids_of(db.table("t").search("", query_vector=vectors[0].tolist(), strategy="dense", top_k=1))[0]
    ids = list(range(first, first + len(vectors)))
    gone = set()
    if then in ("added", "bulk again"):
        extra = unit_rows(rng, 2 * PER_BATCH)
        if then == "added":
            add_batch(db.table("t"), [f"late {i}" for i in range(len(extra))], extra)
        else:
            bulk_rows(db, extra)
        vectors = np.concatenate([vectors, extra])
        ids += list(range(ids[-1] + 1, ids[-1] + 1 + len(extra)))
    elif then == "reopened":
        del db
        db = sdk.local(str(tmp_path))
    elif then == "deleted":
        gone = set(ids[::97])
        for row_id in sorted(gone):
            db.sql(f"DELETE FROM t WHERE id = {row_id}")
    elif then == "damaged":
        del db
        damage_graph(tmp_path)
        db = sdk.local(str(tmp_path))
    table = db.table("t")
    kept = [(i, v) for i, v in zip(ids, vectors) if i not in gone]
    assert own_vector_misses(table, [v for _, v in kept], [i for i, _ in kept]) == []
    for row_id in sorted(gone):
        hits = ids_of(table.search("", query_vector=vectors[row_id - first].tolist(), strategy="dense", top_k=3))
        assert row_id not in hits
