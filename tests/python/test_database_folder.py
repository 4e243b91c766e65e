"""A database folder as users treat it: opened twice, mounted read-only, filled up, damaged one
file at a time, missing its manifest. One writer holds the folder; damage names its file and stays
with its table; opening never needs to write; no write replaces a segment file."""
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

LOCK = "nyvalo.lock"


def texts(n, word="alpha", first=0):
    return [f"{word} document number {i}" for i in range(first, first + n)]


def vector_docs(n, first=0):
    return [{"text": f"alpha vector document {i}", "vector": [float(i), 1.0, 0.5, -1.0],
             "sparse": {"alpha": 1.0 + i, f"term{i}": 0.5}} for i in range(first, first + n)]


def ids_of(results):
    return list(results.to_pandas()["id"])


def all_ids(db, table, upto):
    return sorted(db.fetch_documents(table, list(range(upto))))


# ---- one writer --------------------------------------------------------------------------------

def test_a_second_open_of_one_folder_fails_at_once_and_names_it(tmp_path):
    path = tmp_path / "db"
    first = sdk.local(str(path))
    first.table("t").add(texts(3))
    for opener in (sdk.local, sdk.connect, sdk.Database):
        with pytest.raises(OSError, match=f"database {path} is already open"):
            opener(str(path))
    assert first.table("t").add(texts(2, first=3)) == 2  # the holder is untouched
    del first
    again = sdk.local(str(path))  # released with the object
    assert all_ids(again, "t", 10) == [0, 1, 2, 3, 4]


def run_python(code, path):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), str(path)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))


def test_another_process_is_refused_while_the_holder_lives_and_not_after_its_death(tmp_path):
    path = tmp_path / "db"
    holder = run_python("""
        import sys, time
        import _nyvalo_sdk as sdk
        db = sdk.local(sys.argv[1])
        db.table("t").add(["written by the holder"])
        print("ready", flush=True)
        time.sleep(60)
    """, path)
    try:
        assert holder.stdout.readline().strip() == "ready"
        with pytest.raises(OSError, match=f"database {path} is already open"):
            sdk.local(str(path))
        other = run_python("""
            import sys
            import _nyvalo_sdk as sdk
            try:
                sdk.local(sys.argv[1])
            except OSError as e:
                print(e)
        """, path)
        out, _ = other.communicate(timeout=60)
        assert f"database {path} is already open" in out
    finally:
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=60)
    # The killed holder's lock went with its process; what it acknowledged is there.
    db = sdk.local(str(path))
    assert db.fetch_documents("t", [0])[0]["text"] == "written by the holder"


def test_temporary_names_never_collide_with_a_table(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.sql("CREATE TABLE first (x INT)")
    db.table("first").add(texts(5))
    for name in ("catalog.json.tmp", "manifest.json.tmp", "a.tmp", LOCK):
        with pytest.raises(ValueError, match=f"^invalid table name {name}$"):
            db.create_table(name)
        with pytest.raises(ValueError, match=f"^invalid table name {name}$"):
            db.table(name)
    with pytest.raises(ValueError, match="^invalid table name catalog.tmp$"):
        db.sql("CREATE TABLE catalog.tmp (y INT)")
    assert db.sql("CREATE TABLE second (y INT)") == "ok: created table second"
    leftovers = [p for p in path.rglob("*") if p.name.endswith(".tmp")]
    assert leftovers == []
    assert db.list_tables() == ["first", "second"]  # the lock file is no table


# ---- opening without writing -------------------------------------------------------------------

class Mount:
    """A small tmpfs mounted on a folder of the test; skips the test where mounting is not allowed."""

    def __init__(self, where, size):
        self.where = where
        where.mkdir()
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            pytest.skip(f"cannot mount a tmpfs here ({done.stderr.strip() or 'mount failed'})")

    def read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", str(self.where)], check=True)

    def close(self):
        subprocess.run(["umount", "-l", str(self.where)], check=False)


@pytest.fixture
def small_disk(tmp_path):
    mount = Mount(tmp_path / "disk", "4m")
    yield mount
    mount.close()


def fill_database(path):
    db = sdk.local(str(path))
    db.table("plain").add(texts(30))
    db.begin_bulk_ingest("bulk")  # left mid-bulk: its flush log is never checkpointed
    db.table("bulk").add_arrow(pa.table({"text": texts(20, "beta")}))
    db.table("bulk").add_arrow(pa.table({"text": texts(20, "beta", first=20)}))
    del db


@pytest.mark.parametrize("keep_lock_file", [True, False])
def test_a_read_only_mount_opens_and_answers_reads(small_disk, keep_lock_file):
    path = small_disk.where / "db"
    fill_database(path)
    # Derived files the open rebuilds and would write.
    os.remove(path / "plain" / "indexes" / "bm25.bin")
    os.remove(path / "plain" / "indexes" / "seg_00001.bm25.bin")
    if not keep_lock_file:
        os.remove(path / LOCK)  # then the folder opens without a lock
    small_disk.read_only()
    db = sdk.local(str(path))
    assert db.list_tables() == ["bulk", "plain"]
    assert len(ids_of(db.table("plain").search("alpha", top_k=50))) == 30
    assert all_ids(db, "bulk", 100) == list(range(40))
    with pytest.raises(OSError, match="Read-only file system"):
        db.table("plain").add(["one more"])
    with pytest.raises(OSError, match="Read-only file system"):
        db.table("bulk").add(["one more"])
    assert len(ids_of(db.table("plain").search("alpha", top_k=50))) == 30


def test_a_full_disk_opens_answers_reads_and_fails_writes_with_the_system_error(small_disk):
    path = small_disk.where / "db"
    fill_database(path)
    os.remove(path / "plain" / "indexes" / "bm25.bin")
    os.remove(path / "plain" / "indexes" / "seg_00001.bm25.bin")
    filler = small_disk.where / "filler"
    with open(filler, "wb") as out:
        try:
            while True:
                out.write(b"\0" * 65536)
                out.flush()
        except OSError:
            pass
    db = sdk.local(str(path))
    assert len(ids_of(db.table("plain").search("alpha", top_k=50))) == 30
    assert all_ids(db, "bulk", 100) == list(range(40))
    with pytest.raises(OSError, match="No space left on device"):
        db.table("plain").add(texts(200, "gamma"))
    del db
    os.remove(filler)
    db = sdk.local(str(path))  # nothing was lost or half-written
    assert all_ids(db, "plain", 300) == list(range(30))
    assert db.table("plain").add(["room again"]) == 1


# ---- damage named and contained ----------------------------------------------------------------

def truncate(path):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def garble(path):
    path.write_bytes(b"this is not the file it was")


def bad_middle_line(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    good = json.dumps({"segment": "seg_00001.parquet", "since_id": 0, "doc_count": 40})
    path.write_text(good + "\n" + "{broken\n" + good + "\n")


def deep_json(path):
    path.write_text("[" * 200000 + "]" * 200000)


DAMAGE = [
    # (file under the table folder, damage, refused: the table refuses; else rebuilt from segments)
    ("segments/seg_00001.parquet", truncate, True),
    ("segments/seg_00001.parquet", os.remove, True),
    ("wal/flush.jsonl", bad_middle_line, True),
    ("indexes/sparse.bin", garble, True),
    ("manifest.json", deep_json, True),
    ("manifest.json", truncate, True),
    ("indexes/seg_00001.vectors.tq.bin", garble, False),
    ("indexes/seg_00001.vectors.bin", garble, False),  # one add writes none: a foreign one appears
    ("indexes/seg_00001.bm25.bin", garble, False),
    ("indexes/seg_00001.bm25.lex.bin", garble, False),
    ("indexes/diskann.bin", truncate, False),  # the one table graph (no hnsw.bin beside it)
    ("indexes/bm25.bin", garble, False),
]


@pytest.mark.parametrize("relative,damage,refused", DAMAGE,
                         ids=[f"{r}-{d.__name__}" for r, d, _ in DAMAGE])
def test_one_damaged_file_names_itself_and_stays_with_its_table(tmp_path, monkeypatch, relative, damage,
                                                                   refused):
    monkeypatch.setenv("NYVALO_VECTOR_CODEC", "turboquant_ip")
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("victim").add(vector_docs(40))
    db.table("other").add(texts(25))
    del db
    target = path / "victim" / relative
    original = target.read_bytes() if target.exists() else None
    damage(target)

    db = sdk.local(str(path))  # one table's damage never fails the open
    assert sorted(db.list_tables()) == ["other", "victim"]
    assert len(ids_of(db.table("other").search("alpha", top_k=50))) == 25
    assert db.table("other").add(["still writable"]) == 1
    name = os.path.basename(relative)
    if refused:
        with pytest.raises(RuntimeError, match=f"^table victim: .*{name}"):
            db.table("victim").search("alpha")
        with pytest.raises(ValueError, match=f"^table victim: .*{name}"):
            db.sql("SELECT COUNT(*) FROM victim")
        with pytest.raises(OSError, match=f"^table victim: .*{name}"):
            db.table("victim").add(["never written over damage"])
        with pytest.raises(OSError, match=f"^table victim: .*{name}"):
            db.fetch_documents("victim", [0])
        # Nothing acknowledged is lost: the file put back, every row is there again.
        del db
        if original is None:
            target.unlink()
        else:
            target.write_bytes(original)
        db = sdk.local(str(path))
    assert all_ids(db, "victim", 100) == list(range(40))
    assert sorted(ids_of(db.table("victim").search("alpha", top_k=50))) == list(range(40))


@pytest.mark.parametrize("relative", ["indexes/seg_00002.bm25.bin", "indexes/seg_00002.bm25.lex.bin",
                                      "indexes/bm25.route.bin"])
def test_a_damaged_derived_file_of_a_table_kept_in_segments_costs_no_row(tmp_path, relative):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.begin_bulk_ingest("s")
    for b in range(3):
        db.table("s").add_arrow(pa.table({"text": texts(20, "alpha", first=20 * b),
                                          "embedding": [[1.0, float(i), 0.0] for i in range(20)]}))
    db.finish_bulk_ingest("s")
    whole = sorted(ids_of(db.table("s").search("alpha", top_k=100)))
    assert whole == list(range(60))
    del db
    target = path / "s" / relative
    garble(target)
    db = sdk.local(str(path))
    assert sorted(ids_of(db.table("s").search("alpha", top_k=100))) == whole
    assert sorted(ids_of(db.table("s").search("alpha", top_k=100))) == whole


def one_hot(i, dim=16):
    return [1.0 if k == i else 0.0 for k in range(dim)]


def test_a_bulk_ingest_into_a_table_of_adds_still_finds_every_vector(tmp_path):
    # Adds to a table holding its vectors write no segment vector files; once a bulk ingest keeps
    # the table in its segments, its dense search reads those files, so the added rows need them.
    path = tmp_path / "db"
    db = sdk.local(str(path))
    for first in (0, 4):
        db.table("h").add([{"text": f"alpha added {i}", "vector": one_hot(i)} for i in range(first, first + 4)])
    db.begin_bulk_ingest("h")
    db.table("h").add_arrow(pa.table({"text": [f"alpha bulk {i}" for i in range(8, 12)],
                                      "embedding": [one_hot(i) for i in range(8, 12)]}))
    db.finish_bulk_ingest("h")
    for _ in range(2):  # before and after a reopen
        for i in range(12):
            assert ids_of(db.table("h").search("", query_vector=one_hot(i), top_k=1, strategy="dense")) == [i]
        del db
        db = sdk.local(str(path))


def test_a_table_without_its_manifest_is_listed_and_refuses_writes(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("t").add(texts(50))
    assert db.sql("DELETE FROM t WHERE id = 7") == "ok: deleted 1 rows from t"
    del db
    segment = path / "t" / "segments" / "seg_00001.parquet"
    tombstones = path / "t" / "indexes" / "tombstones.bin"
    before = (segment.read_bytes(), tombstones.read_bytes())
    manifest = path / "t" / "manifest.json"
    saved = manifest.read_bytes()
    manifest.unlink()

    db = sdk.local(str(path))
    assert db.list_tables() == ["t"]
    for write in (lambda: db.table("t").add(["x"]), lambda: db.begin_bulk_ingest("t")):
        with pytest.raises(OSError, match=f"{manifest}: missing while"):
            write()
    with pytest.raises(ValueError, match=f"{manifest}: missing while"):
        db.sql("CREATE TABLE t (x INT)")
    assert (segment.read_bytes(), tombstones.read_bytes()) == before
    del db
    manifest.write_bytes(saved)
    db = sdk.local(str(path))
    assert all_ids(db, "t", 100) == [i for i in range(50) if i != 7]
    assert db.table("t").add(["next"]) == 1
    assert all_ids(db, "t", 100)[-1] == 50  # ids still in the tombstone file are not given again


def test_a_segment_file_no_manifest_names_is_never_written_over(tmp_path):
    # The segment of a first flush that stopped before its manifest: no table yet, and the next
    # flush takes a number above it.
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("donor").add(texts(5))
    del db
    stray = path / "t" / "segments" / "seg_00001.parquet"
    stray.parent.mkdir(parents=True)
    shutil.copy(path / "donor" / "segments" / "seg_00001.parquet", stray)
    before = stray.read_bytes()
    db = sdk.local(str(path))
    assert db.table("t").add(texts(3, "gamma")) == 3
    assert stray.read_bytes() == before
    assert json.loads((path / "t" / "manifest.json").read_text())["segments"] == ["seg_00002.parquet"]


# ---- catalog.json --------------------------------------------------------------------------------

def test_an_unreadable_catalog_stops_create_index_and_reindex_before_any_work(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.sql("CREATE TABLE t (x INT)")
    db.table("t").add(texts(20))
    del db
    (path / "catalog.json").write_text("[{broken")
    index_file = path / "t" / "indexes" / "bm25.bin"
    before = index_file.stat().st_mtime_ns
    db = sdk.local(str(path))
    with pytest.raises(ValueError, match="^catalog.json: "):
        db.sql("CREATE INDEX i ON t (text) USING BM25")
    with pytest.raises(ValueError, match="^catalog.json: "):
        db.reindex("t")
    assert index_file.stat().st_mtime_ns == before
    assert (path / "catalog.json").read_text() == "[{broken"
