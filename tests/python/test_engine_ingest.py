"""The engine behind the Python module: opening, ingest, document reads, bulk ingest, index-build
status and the administration readers, on real database folders."""
import os
import re
import subprocess
import sys

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk


def test_open_creates_parents_and_reopens_with_rows(tmp_path):
    path = tmp_path / "a" / "b" / "db"
    db = sdk.local(str(path))
    assert path.is_dir()
    assert db.list_tables() == []
    assert db.table("docs").add(["first", {"text": "second", "tag": "x", "n": 3}]) == 2
    assert db.list_tables() == ["docs"]
    del db
    again = sdk.connect(str(path))
    got = again.fetch_documents("docs", [1, 0, 99])
    assert list(got) == [1, 0]
    assert got[1] == {"id": 1, "text": "second", "metadata": {"n": "3", "tag": "x"}}
    assert got[0]["text"] == "first"
    # A third add continues after the stored ids, also without a reload.
    del again  # one open Database per folder
    assert sdk.local(str(path), reload=False).table("docs").add(["third"]) == 1
    assert list(sdk.local(str(path)).fetch_documents("docs", [2])) == [2]


def test_a_flipped_bit_in_a_segment_is_refused_naming_the_file(tmp_path):
    path = tmp_path / "db"
    sdk.local(str(path)).table("docs").add(["romeo", "juliet", "mercutio"])
    (segment,) = (path / "docs" / "segments").glob("*.parquet")
    data = bytearray(segment.read_bytes())
    data[data.index(b"juliet") + 3] ^= 1  # would read back as "julhet"
    segment.write_bytes(data)
    with pytest.raises(OSError, match=re.escape(str(segment))):
        sdk.connect(str(path)).fetch_documents("docs", [1])


def test_open_on_a_file_is_an_os_error(tmp_path):
    (tmp_path / "plain").write_text("x")
    with pytest.raises(OSError):
        sdk.local(str(tmp_path / "plain"))


def test_bulk_ingest_round_trip(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    assert db.index_build_status("t") is None
    db.begin_bulk_ingest("t")
    assert db.bulk_ingest_active("t") is True
    assert table.add([f"doc {i}" for i in range(100)]) == 100
    batch = pa.table({"text": [f"arrow {i}" for i in range(50)], "id": list(range(1000, 1050))})
    assert table.add_arrow(batch) == 50
    assert table.add_arrow(pa.table({"text": ["after given ids"]})) == 1
    db.finish_bulk_ingest("t", compact=True)
    assert db.bulk_ingest_active("t") is False
    status = db.index_build_status("t")
    assert (status.state, status.phase, status.message) == ("ready", None, None)
    assert status.updated_unix_secs > 0
    got = db.fetch_documents("t", [0, 99, 1000, 1049, 1050])
    assert sorted(got) == [0, 99, 1000, 1049, 1050]
    assert got[1050]["text"] == "after given ids"
    # A normal add after the bulk ingest takes ids above every stored one.
    assert table.add(["late"]) == 1
    assert db.fetch_documents("t", [1051])[1051]["text"] == "late"
    db.resume_index_build("t", False)
    assert db.index_build_status("t").state == "ready"


def test_bulk_refusals_are_os_errors(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    with pytest.raises(OSError, match="^unknown table t$"):
        db.finish_bulk_ingest("t")
    db.sql("CREATE TABLE t")
    with pytest.raises(OSError, match="^table t is not in bulk ingest mode$"):
        db.finish_bulk_ingest("t")
    db.begin_bulk_ingest("t")
    db.finish_bulk_ingest("t")
    with pytest.raises(OSError, match="not in bulk ingest mode"):
        db.finish_bulk_ingest("t", compact=False, reindex_bm25=True)


def test_a_failed_finish_can_be_finished_again(tmp_path, monkeypatch):
    # A finish whose index build fails (as on a full disk) keeps bulk mode, so the retry builds.
    db = sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("t")
    db.table("t").add([{"text": f"row {i}", "vector": [float(i), 1.0]} for i in range(30)])
    monkeypatch.setenv("NYVALO_TEST_FAIL_AT", "finalize.segment_files")
    with pytest.raises(OSError, match="^injected failure at finalize.segment_files$"):
        db.finish_bulk_ingest("t")
    assert db.bulk_ingest_active("t") is True
    monkeypatch.delenv("NYVALO_TEST_FAIL_AT")
    db.finish_bulk_ingest("t")
    assert db.bulk_ingest_active("t") is False
    assert db.index_build_status("t").state == "ready"
    assert sorted(db.fetch_documents("t", list(range(31)))) == list(range(30))


def test_invalid_table_names_touch_nothing(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    for name in ["..", "a/b", ""]:
        with pytest.raises(ValueError, match="invalid table name"):
            db.begin_bulk_ingest(name)
        with pytest.raises(ValueError, match="invalid table name"):
            db.fetch_documents(name, [1])
    assert set(os.listdir(tmp_path / "db")) - {"nyvalo.lock"} == set()


def test_readers_of_an_untouched_table(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    with pytest.raises(RuntimeError, match="^unknown table t$"):
        db.search_log("t")
    with pytest.raises(OSError, match="^unknown table t$"):
        db.fetch_documents("t", [])
    db.sql("CREATE TABLE t")
    assert db.search_log("t") == []
    assert db.search_log("t", limit=0) == []
    assert db.fetch_documents("t", []) == {}
    hits, misses = db.cache_stats()
    assert hits >= 0 and misses >= 0


def test_auto_resume_at_open(tmp_path):
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.begin_bulk_ingest("t")
    db.table("t").add(["one", "two"])
    del db
    status_file = path / "t" / "indexes" / "build_status.json"
    status_file.parent.mkdir(parents=True, exist_ok=True)
    status_file.write_text('{"state": "building", "segments_done": 0, "segments_total": 1, '
                           '"updated_unix_secs": 1}')
    code = ("import sys, _nyvalo_sdk as s; db = s.local(sys.argv[1], reload=False); "
            "print(db.index_build_status('t').state)")
    for value, expected in [("yes", "building"), ("TRUE", "ready")]:
        env = dict(os.environ, NYVALO_AUTO_RESUME_INDEX=value)
        out = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True,
                             check=True)
        assert out.stdout.strip() == expected


@pytest.mark.parametrize("text", [",", "[a],"])
def test_a_cluster_config_of_stray_commas_opens_without_a_cluster(tmp_path, text):
    # Once made every open loop and allocate until memory ran out. The child is held to its present
    # address space plus 1 GiB and to a time limit, so a return of the fault cannot hang the run or
    # exhaust the machine; the open's peak memory shows whether the loop ran into the limit.
    config = tmp_path / "cluster.yaml"
    config.write_text(text)
    code = ("import resource, sys, _nyvalo_sdk as s\n"
            "size = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize() + (1 << 30)\n"
            "resource.setrlimit(resource.RLIMIT_AS, (size, size))\n"
            "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss\n"
            "db = s.local(sys.argv[1])\n"
            "grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) >> 10\n"
            "assert grown_mib < 256, grown_mib\n"
            "db.table('t').add(['one'])\n"
            "print(db.fetch_documents('t', [0])[0]['text'])\n")
    env = dict(os.environ, NYVALO_CLUSTER_CONFIG=str(config))
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "db")], env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "one"
