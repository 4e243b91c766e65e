"""A bulk-ingested table's dense search reaches every stored row: each row's own vector comes back
as its top hit, after the finish and after the writes and events that change which segments the
table holds."""
import json
import os
import shutil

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


def graph_path(folder, table="t"):
    return os.path.join(folder, table, "indexes", "segments_graph.bin")


def damage_links(folder):
    # A stretch in the middle of the links.
    with open(graph_path(folder), "r+b") as f:
        f.seek(os.path.getsize(graph_path(folder)) // 2)
        f.write(b"\x00\x00\x80\x3f" * 64)


def truncate_links(folder):
    os.truncate(graph_path(folder), os.path.getsize(graph_path(folder)) // 2)


def miscount_record(folder):
    # The record still names the manifest's segments, with another row count for the first.
    path = os.path.join(folder, "t", "indexes", "segments_graph.json")
    with open(path) as f:
        record = json.load(f)
    record["rows"][0] -= 1
    with open(path, "w") as f:
        json.dump(record, f)


def another_tables_graph(folder):
    # Another table's graph over segments of the same names and row counts, other rows.
    db = sdk.local(str(folder))
    rows = unit_rows(np.random.default_rng(9), BATCHES * PER_BATCH)
    db.begin_bulk_ingest("u")
    for b in range(0, len(rows), PER_BATCH):
        add_batch(db.table("u"), [f"other {i}" for i in range(PER_BATCH)], rows[b:b + PER_BATCH])
    db.finish_bulk_ingest("u")
    del db
    shutil.copyfile(graph_path(folder, "u"), graph_path(folder))


def earlier_layout(folder):
    # A graph file that holds its vectors, as the earlier builds wrote this file (a segment's own
    # graph file has that layout).
    indexes = os.path.join(folder, "t", "indexes")
    shutil.copyfile(os.path.join(indexes, "seg_00001.vectors.hnsw.bin"), graph_path(folder))


DAMAGES = {"links damaged": damage_links, "links truncated": truncate_links, "record miscounted": miscount_record,
           "another table's graph": another_tables_graph, "earlier layout": earlier_layout}


@pytest.mark.parametrize("then", ["finished", "compacted", "added", "bulk again", "reopened", "deleted", *DAMAGES])
def test_every_row_of_a_bulk_table_is_its_own_vectors_top_hit(tmp_path, capfd, then):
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
    elif then in DAMAGES:
        assert os.path.exists(graph_path(tmp_path))
        del db
        DAMAGES[then](tmp_path)
        db = sdk.local(str(tmp_path))
    table = db.table("t")
    kept = [(i, v) for i, v in zip(ids, vectors) if i not in gone]
    assert own_vector_misses(table, [v for _, v in kept], [i for i, _ in kept]) == []
    for row_id in sorted(gone):
        hits = ids_of(table.search("", query_vector=vectors[row_id - first].tolist(), strategy="dense", top_k=3))
        assert row_id not in hits
    # The graph over the segments is walked unless its file is damaged or not the record's; then
    # a line names it and the segments' own graphs answer.
    refused = f"index file {graph_path(tmp_path)} is not used"
    assert (refused in capfd.readouterr().err) == (then in DAMAGES)
