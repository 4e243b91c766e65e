"""A bulk ingest that a crash, an exit or a full disk interrupts never leaves its table wrong. A child
process bulk-ingests a table with vectors and reports each acknowledged batch; it is killed at a step
(NYVALO_TEST_CRASH_AT), exits without finishing, or writes under a file-size limit (RLIMIT_FSIZE).
The reopened table then answers every acknowledged row, once, by BM25, dense, hybrid, SQL ANN and
COUNT(*), and no row of a call that failed."""
import json
import os
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk
from test_damaged_files import vectors, word

BATCH = 30
BATCHES = 4

CHILD = textwrap.dedent("""
    import os, resource, signal, sys
    import pyarrow as pa
    import _nyvalo_sdk as sdk

    BATCH, BATCHES = 30, 4
    path, how = sys.argv[1], sys.argv[2]

    sys.path.insert(0, sys.argv[3])
    from test_bulk_interrupted import vector, word

    def batch(first, n, own_ids=False):
        ids = range(first, first + n)
        columns = {"text": [f"{word(i)} common" for i in ids], "embedding": [vector(i) for i in ids]}
        if own_ids:
            columns = {"id": pa.array(ids, pa.uint64()), **columns}
        return pa.record_batch(columns)

    def ack(*words):
        print(*words, flush=True)

    db = sdk.local(path)
    db.begin_bulk_ingest("b")
    first = 0
    if how == "disk_full":
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
        db.table("b").add_arrow(pa.Table.from_batches([batch(0, BATCH)]))
        ack("add", 0, BATCH)
        first = BATCH
        # One call of three batches, the last far past the limit: the call writes nothing.
        # The caller's ids, so that the retry below gives the same rows the same ids.
        calls = pa.Table.from_batches([batch(first, BATCH, True), batch(first + BATCH, BATCH, True),
                                       batch(first + 2 * BATCH, 20000, True)])
        resource.setrlimit(resource.RLIMIT_FSIZE, (200_000, resource.RLIM_INFINITY))
        try:
            db.table("b").add_arrow(calls)
            ack("unexpected")
        except OSError as e:
            ack("failed", str(e).replace(" ", "_"))
        # A finish under the limit fails too; once lifted, the call and the finish are retried.
        resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))
        try:
            db.finish_bulk_ingest("b", compact=True)
            ack("finished_under_limit")
        except OSError as e:
            ack("finish_failed")
        resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        db.table("b").add_arrow(calls)
        ack("add", first, 2 * BATCH + 20000)
        db.finish_bulk_ingest("b", compact=True)
        db.sql("COMPACT TABLE b")
        ack("compacted")
        os._exit(0)
    for b in range(BATCHES):
        db.table("b").add_arrow(pa.Table.from_batches([batch(first, BATCH)]))
        ack("add", first, BATCH)
        first += BATCH
    if how == "plain_add":
        # A plain add during the mode: its ids follow the batches'.
        db.table("b").add([{"text": f"{word(i)} common", "vector": vector(i)} for i in range(first, first + BATCH)])
        ack("add", first, BATCH)
    if how == "finish":
        db.finish_bulk_ingest("b", compact=True)
        ack("finished")
    os._exit(0)  # no finish: a script that exits (or the kill before)
""")


def vector(i):
    return vectors(i, 1)[0]


def run_child(path, how, crash_at=None):
    env = dict(os.environ)
    env.pop("NYVALO_TEST_CRASH_AT", None)
    if crash_at:
        env["NYVALO_TEST_CRASH_AT"] = crash_at
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), how, here], env=env, capture_output=True, text=True,
                          timeout=300)
    reports = [line.split() for line in done.stdout.splitlines()]
    acked = set()
    for words in reports:
        if words[0] == "add":
            acked.update(range(int(words[1]), int(words[1]) + int(words[2])))
    return done, reports, acked


def ids_of(results):
    return list(results.to_pandas()["id"])


def check_rows(db, acked, probes=12):
    """Every acknowledged row once (COUNT(*), SELECT, fetch) and found by each retriever, for a
    spread of rows; no other row."""
    table = db.table("b")
    assert db.sql("SELECT COUNT(*) FROM b").to_pandas()["count"][0] == len(acked)
    assert sorted(db.sql("SELECT id FROM b LIMIT 100000").to_pandas()["id"]) == sorted(acked)
    fetched = db.fetch_documents("b", sorted(acked) + [max(acked) + 1])
    assert sorted(fetched) == sorted(acked)
    # The word every row holds, which the table's route knows once a finish built it, finds them all
    # (up to the 1,000 a search answers at most).
    shared = ids_of(table.search("common", top_k=1000, strategy="bm25"))
    assert len(shared) == min(len(acked), 1000) and set(shared) <= acked
    for i in sorted(acked)[:: max(1, len(acked) // probes)]:
        assert ids_of(table.search(word(i), top_k=1, strategy="bm25")) == [i]
        assert ids_of(table.search("", query_vector=vector(i), top_k=1, strategy="dense")) == [i]
        assert ids_of(table.search(word(i), query_vector=vector(i), top_k=1, strategy="hybrid")) == [i]
        assert list(db.sql(f"SELECT id FROM b VECTOR SEARCH embedding ANN({vector(i)}) LIMIT 1")
                    .to_pandas()["id"]) == [i]


# A kill while a batch is written or once it is committed; with a plain add after the batches,
# the same steps of that add (the fifth write of the process).
@pytest.mark.parametrize("how,crash_at", [
    ("unfinished", None), ("unfinished", "flush.segment_written:3"), ("unfinished", "flush.manifest_saved:4"),
    ("plain_add", None), ("plain_add", "flush.segment_written:5"), ("plain_add", "flush.sidecars_written:5"),
    ("plain_add", "flush.manifest_save:5"), ("plain_add", "flush.manifest_saved:5"),
], ids=["exit", "killed_writing", "killed_after_commit", "plain_add_exit", "plain_add_killed_writing",
        "plain_add_killed_logging", "plain_add_killed_listing", "plain_add_killed_after_commit"])
def test_an_unfinished_bulk_ingest_with_vectors_reopens_answerable(tmp_path, how, crash_at):
    path = tmp_path / "db"
    done, _, acked = run_child(path, how, crash_at)
    assert done.returncode == (-9 if crash_at else 0), done.stderr
    assert acked
    db = sdk.local(str(path))
    status = db.index_build_status("b")
    assert status is None or status.state != "building"
    # The batch in flight at the kill is there whole (its commit came before the kill) or not at all.
    count = db.sql("SELECT COUNT(*) FROM b").to_pandas()["count"][0]
    assert count in (len(acked), len(acked) + BATCH)
    acked = set(range(int(count)))
    check_rows(db, acked)
    db.begin_bulk_ingest("b")  # the table goes on as any other
    db.finish_bulk_ingest("b", compact=True)
    check_rows(db, acked)


def test_an_ingest_left_open_on_a_routed_table_is_searched_whole(tmp_path):
    # A finish over eight segments or more routes the table's terms; the batches of the next
    # ingest, left open, are searched beside the segments the route knows, by the words it knows.
    path = tmp_path / "db"
    db = sdk.local(str(path))
    first = 0

    def add_batch(n):
        nonlocal first
        ids = range(first, first + n)
        db.table("b").add_arrow(pa.table({"text": [f"{word(i)} common" for i in ids],
                                          "embedding": [vector(i) for i in ids]}))
        first += n

    db.begin_bulk_ingest("b")
    for _ in range(8):
        add_batch(6)
    db.finish_bulk_ingest("b", compact=False)
    assert json.loads((path / "b" / "manifest.json").read_text())["query_mode"] == "routed"
    db.begin_bulk_ingest("b")
    add_batch(BATCH)
    del db
    db = sdk.local(str(path))
    check_rows(db, set(range(first)))


# Kills inside finish_bulk_ingest(compact=True) after its merge wrote the merged segment: before
# the manifest lists it, after, once the members' index files went, once the merged segment's BM25
# file was written (its vector files being written beside it), once all its files were written.
FINISH_STEPS = ["compaction.output", "compaction.saved", "compact.index_files_deleted",
                "rebuild.segment_bm25_written", "compact.segment_files_written", "finalize.ranges_rebuilt"]


@pytest.mark.parametrize("step", FINISH_STEPS)
def test_a_finish_killed_after_its_merge_never_leaves_segments_without_their_files(tmp_path, step):
    path = tmp_path / "db"
    done, reports, acked = run_child(path, "finish", step)
    assert done.returncode == -9, (done.stdout, done.stderr)
    assert len(acked) == BATCH * BATCHES
    db = sdk.local(str(path))
    status = db.index_build_status("b")
    if status is not None and status.state == "building":
        # A build left to run says how; the resume makes the table whole.
        with pytest.raises(RuntimeError, match='resume_index_build\\("b"\\)'):
            db.table("b").search(word(0), strategy="bm25")
        db.resume_index_build("b", compact=False)
    check_rows(db, acked)
    # Every listed segment has its vector files.
    manifest = json.loads((path / "b" / "manifest.json").read_text())
    for name in manifest["segments"]:
        stem = os.path.splitext(name)[0]
        assert (path / "b" / "indexes" / f"{stem}.vectors.bin").exists(), name
    del db
    db = sdk.local(str(path))
    check_rows(db, acked)


def test_a_bulk_call_that_meets_a_full_disk_writes_nothing_and_a_finish_retried_leaves_a_finished_table(tmp_path):
    path = tmp_path / "db"
    done, reports, acked = run_child(path, "disk_full")
    assert done.returncode == 0, done.stderr
    said = [words[0] for words in reports]
    assert said == ["add", "failed", "finish_failed", "add", "compacted"], reports
    db = sdk.local(str(path))
    assert db.index_build_status("b").state == "ready"
    check_rows(db, acked)
    assert db.sql("COMPACT TABLE b FULL").startswith("ok")
    check_rows(db, acked)
