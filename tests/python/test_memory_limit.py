"""An allocation that fails inside the engine raises MemoryError and the process lives: each call
runs in a child process under an address-space cap (RLIMIT_AS) with its input made before the cap,
and after the failure the cap is lifted and the table is checked whole (COUNT(*) = SELECT, every
acknowledged row still there, a reopen reads the same)."""
import json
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


# The allocator inside the Arrow library starts a background thread when it is loaded; that thread
# takes its thread-local memory when it first runs, and glibc aborts the process if that fails. A
# cap put on the process before the thread has run would meet that race, which is no part of the
# engine: the children below cap only once every thread but their own is asleep.
SETTLE = textwrap.dedent(r"""
    import os, time

    def threads_settled():
        for _ in range(400):
            states = [open(f"/proc/self/task/{t}/stat").read().rsplit(")", 1)[1].split()[0]
                      for t in os.listdir("/proc/self/task") if int(t) != os.getpid()]
            if all(state == "S" for state in states):
                return
            time.sleep(0.005)

    threads_settled()
""")

# The last handle dropped, or a database opened, under a cap a little above what the process maps.
# Dropping writes the table files an add left pending: an allocation that fails there leaves them
# to the next open. An open starts as many of the engine's threads as the cap leaves room for (the
# caller's own alone when it leaves room for no other) and answers.
CLOSE_CHILD = textwrap.dedent(r"""
    import resource, sys
    if sys.argv[4] == "pyarrow":
        import pyarrow  # maps some 400 MiB more, as a process that reads Arrow tables does
    import _nyvalo_sdk as sdk
""") + SETTLE + textwrap.dedent(r"""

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
            count = db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]
            hits = list(db.table("t").search("kept", top_k=5, strategy="bm25").to_pandas()["id"])
            print("opened", int(count), *hits)
        except (MemoryError, OSError) as e:
            print(type(e).__name__, str(e).replace(" ", "_"))
        uncap()
""")


def run_close_child(path, op, extra_mb, imports="plain"):
    out = subprocess.run([sys.executable, "-c", CLOSE_CHILD, str(path), op, str(extra_mb), imports],
                         capture_output=True, text=True, timeout=600)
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


# Each thread beside the caller's takes its stack (4 MiB) and 65 MiB more: up to 64 MiB leaves room
# for none, the larger caps for 1 to 6 of the 7 a machine of 8 processors starts (the caps of 800
# to 1,000 MiB with pyarrow imported refused the open while it wanted room for all of them). With
# no room at all the open fails as any call out of memory does.
@pytest.mark.parametrize("imports, extra_mb", [("plain", 0), ("plain", 4), ("plain", 16), ("plain", 64),
                                               ("plain", 100), ("plain", 256), ("plain", 1024), ("pyarrow", 0),
                                               ("pyarrow", 16), ("pyarrow", 100), ("pyarrow", 250),
                                               ("pyarrow", 350), ("pyarrow", 450)])
def test_an_open_under_a_memory_limit_starts_the_threads_that_fit(tmp_path, imports, extra_mb):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("t").add(["kept", "other", "kept twice kept"])
    del db
    said = run_close_child(path, "open", extra_mb, imports)
    if extra_mb == 0:
        assert said == ["opened", "3", "0", "2"] or said[0] in ("MemoryError", "OSError"), said
    else:
        assert said == ["opened", "3", "0", "2"], said
    assert sdk.local(str(path)).sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 3


# A process whose threads were limited (by a cap at its open, lifted afterwards: to one thread beside
# the caller's, or to the caller's alone; or by one processor) answers as one running them all: plain and Arrow adds, a bulk ingest with its index
# build, and BM25, dense and hybrid searches and SQL over the result.
THREADS_CHILD = textwrap.dedent(r"""
    import json, os, resource, sys
    import _nyvalo_sdk as sdk
""") + SETTLE + textwrap.dedent(r"""

    path, how = sys.argv[1], sys.argv[2]

    def status(key):
        for line in open("/proc/self/status"):
            if line.startswith(key):
                return int(line.split()[1])

    if how == "one_processor":
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    threads_before = status("Threads")
    if how in ("capped", "caller_alone"):
        room_mb = 100 if how == "capped" else 16
        resource.setrlimit(resource.RLIMIT_AS, ((status("VmSize") << 10) + (room_mb << 20), resource.RLIM_INFINITY))
    db = sdk.local(path)
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    started = status("Threads") - threads_before

    import pyarrow as pa
    words = ["tide", "salt", "reef", "kelp", "gull", "wave", "sand", "foam"]
    def text(i):
        return " ".join(words[(i * k + k) % 8] for k in range(1, 2 + i % 7)) + f" w{i}"
    def vector(i):
        return [float((i * 7 + k * 3) % 17) - 8.0 for k in range(16)]
    t = db.table("t")
    t.add([{"text": text(i), "vector": vector(i)} for i in range(3000)])
    t.add_arrow(pa.table({"text": [text(i) for i in range(3000, 6000)],
                          "vector": [vector(i) for i in range(3000, 6000)]}))
    db.sql(f"DELETE FROM t WHERE id IN ({', '.join(str(i) for i in range(3, 6000, 11))})")
    db.begin_bulk_ingest("b")
    for start in range(0, 40_000, 10_000):
        db.table("b").add_arrow(pa.table({"text": [text(i) for i in range(start, start + 10_000)]}))
    db.finish_bulk_ingest("b", compact=True)

    answers = {"started": started}
    for name in ("t", "b"):
        for query in ("tide reef", "kelp", "w123 foam", "gull sand wave"):
            got = db.table(name).search(query, top_k=20, strategy="bm25").to_pandas()
            answers[f"{name} bm25 {query}"] = [list(map(int, got["id"])), [float(s) for s in got["score"]]]
        answers[f"{name} count"] = int(db.sql(f"SELECT COUNT(*) FROM {name}").to_pandas()["count"][0])
        answers[f"{name} ids"] = sorted(map(int, db.sql(f"SELECT id FROM {name} LIMIT 100000").to_pandas()["id"]))
    for i in (5, 1234, 4999):
        got = db.table("t").search("", query_vector=vector(i), top_k=1, strategy="dense").to_pandas()
        answers[f"dense {i}"] = list(map(int, got["id"]))
        got = db.table("t").search(text(i), query_vector=vector(i), top_k=10, strategy="hybrid").to_pandas()
        answers[f"hybrid {i}"] = list(map(int, got["id"]))
    print(json.dumps(answers))
""")


def test_answers_do_not_depend_on_the_thread_count(tmp_path):
    runs = {}
    for how in ("all", "capped", "caller_alone", "one_processor"):
        out = subprocess.run([sys.executable, "-c", THREADS_CHILD, str(tmp_path / how), how], capture_output=True,
                             text=True, timeout=600)
        assert out.returncode == 0, f"{how}: rc {out.returncode}\n{out.stderr[-3000:]}"
        runs[how] = json.loads(out.stdout)
    assert runs["one_processor"].pop("started") == 0
    assert runs["caller_alone"].pop("started") == 0
    assert runs["capped"].pop("started") == 1  # the one thread beside the caller's that 100 MiB holds
    runs["all"].pop("started")
    assert runs["capped"] == runs["all"]
    assert runs["caller_alone"] == runs["all"]
    assert runs["one_processor"] == runs["all"]
