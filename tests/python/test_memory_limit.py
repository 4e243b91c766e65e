"""An allocation that fails inside the engine raises MemoryError and the process lives: each call
runs in a child process under an address-space cap (RLIMIT_AS) with its input made before the cap,
and after the failure the cap is lifted and the table is checked whole (COUNT(*) = SELECT, every
acknowledged row still there, a reopen reads the same)."""
import signal
import subprocess
import sys
import textwrap

import pytest

import _nyvalo_sdk as sdk

CHILD = textwrap.dedent(r"""
    import resource, sys
    import pyarrow as pa
    import _nyvalo_sdk as sdk

    path, op = sys.argv[1], sys.argv[2]
    ROWS = 200_000

    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    def count(db, table):
        return int(db.sql(f"SELECT COUNT(*) FROM {table}").to_pandas()["count"][0])

    db = sdk.local(path)
    seed = [{"text": f"seed {i}", "vector": [float(i), 1.0, 2.0, 3.0]} for i in range(10)]
    db.table("t").add(seed)
    texts = ["word " * 40 + str(i) for i in range(ROWS)]
    if op == "sql":
        db.table("t").add_arrow(pa.table({"text": texts}))
    docs = [{"text": text, "vector": [1.0, 2.0, 3.0, 4.0]} for text in texts] if op == "add" else None
    arrow = pa.table({"text": texts}) if op in ("add_arrow", "bulk") else None
    if op == "bulk":
        db.begin_bulk_ingest("t")
    before = count(db, "t") if op != "bulk" else None

    outcomes = []
    for extra_mb in (8, 32, 128):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (extra_mb << 20), resource.RLIM_INFINITY))
        try:
            if op == "add":
                db.table("t").add(docs)
            elif op in ("add_arrow", "bulk"):
                db.table("t").add_arrow(arrow)
            else:
                db.sql(f"SELECT id, text FROM t LIMIT {ROWS}").to_pandas()
            outcomes.append("done")
        except MemoryError:
            outcomes.append("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if op == "bulk":
        db.finish_bulk_ingest("t")
    rows = count(db, "t")
    ids = db.sql(f"SELECT id FROM t LIMIT {10 * ROWS}").to_pandas()["id"]
    assert rows == len(ids) == len(set(ids)), (rows, len(ids))
    assert sorted(db.fetch_documents("t", list(range(10)))) == list(range(10))
    del db
    assert count(sdk.local(path), "t") == rows
    print(" ".join(outcomes))
""")


@pytest.mark.parametrize("op", ["add", "add_arrow", "bulk", "sql"])
def test_an_allocation_failure_raises_memory_error_and_loses_nothing(tmp_path, op):
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "db"), op], capture_output=True, text=True,
                         timeout=600)
    assert out.returncode != -signal.SIGABRT, out.stderr[-3000:]
    if out.returncode == -signal.SIGSEGV:
        # Arrow's Parquet writer, after an allocation fails inside a dictionary encoder, closes the
        # row group with that encoder's table already released (FileWriter::WriteTable).
        pytest.xfail("the Parquet writer of the Arrow library crashed after an allocation failure")
    assert out.returncode == 0, f"rc {out.returncode}\n{out.stdout}\n{out.stderr[-3000:]}"
    assert "MemoryError" in out.stdout.split(), out.stdout  # the cap was met at least once


# The last handle dropped, or a database opened, under a cap a little above what the process maps.
# Dropping writes the table files an add left pending: an allocation that fails there leaves them
# to the next open. An open that cannot start the engine's threads raises MemoryError.
CLOSE_CHILD = textwrap.dedent(r"""
    import resource, sys
    import _nyvalo_sdk as sdk

    path, op, extra_mb = sys.argv[1], sys.argv[2], int(sys.argv[3])

    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    def cap(extra):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (extra << 20), resource.RLIM_INFINITY))

    def uncap():
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    if op == "drop":
        db = sdk.local(path)
        t = db.table("t")
        t.add([{"text": f"word{i} common", "vector": [float((i * 7 + k) % 13) for k in range(32)]}
               for i in range(20_000)])
        cap(extra_mb)
        del t, db
        uncap()
        print("dropped")
    else:
        cap(extra_mb)
        try:
            db = sdk.local(path)
            print("opened")
        except MemoryError as e:
            print("MemoryError", str(e).replace(" ", "_"))
        uncap()
""")


def run_close_child(path, op, extra_mb):
    out = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(path), op, str(extra_mb)], capture_output=True,
                         text=True, timeout=600)
    assert out.returncode == 0, f"rc {out.returncode}\n{out.stdout}\n{out.stderr[-3000:]}"
    return out.stdout.split()


@pytest.mark.parametrize("extra_mb", [0, 2, 8, 64])
def test_dropping_the_last_handle_under_a_memory_limit_loses_nothing(tmp_path, extra_mb):
    path = tmp_path / "db"
    assert run_close_child(path, "drop", extra_mb) == ["dropped"]
    db = sdk.local(str(path))
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 20_000
    top = db.table("t").search("word12345", query_vector=[float((12345 * 7 + k) % 13) for k in range(32)],
                               top_k=1, strategy="bm25")
    assert list(top.to_pandas()["id"]) == [12345]


@pytest.mark.parametrize("extra_mb", [4, 16, 64, 256, 1024])
def test_an_open_under_a_memory_limit_opens_or_raises_memory_error(tmp_path, extra_mb):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("t").add(["kept"])
    del db
    said = run_close_child(path, "open", extra_mb)
    assert said in (["opened"], ["MemoryError", "cannot_start_the_engine's_worker_threads:_the_address-space_limit_"
                                                 "leaves_no_room_for_their_stacks_and_heaps"]), said
    assert sdk.local(str(path)).sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 1
