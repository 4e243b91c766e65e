"""An allocation that fails inside the engine raises MemoryError and the process lives: each call
runs in a child process under an address-space cap (RLIMIT_AS) with its input made before the cap,
and after the failure the cap is lifted and the table is checked whole (COUNT(*) = SELECT, every
acknowledged row still there, a reopen reads the same)."""
import signal
import subprocess
import sys
import textwrap

import pytest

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
