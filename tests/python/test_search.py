"""Table.search end to end on real database folders: in memory, kept in segments after a bulk
ingest, and distributed to a worker process; paging, explanation, facets, snippets, the search
log, refusals and the worker threads a search may use."""
import json
import os
import socket
import struct
import subprocess
import sys
import textwrap
import threading

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk


def docs(n, first=0):
    out = []
    for i in range(first, first + n):
        out.append({"text": "alpha " * (i % 5 + 1) + f"beta word{i % 7} filler",
                    "cat": f"c{i % 4}", "n": i})
    return out


def ids_of(results):
    return results.to_pandas()["id"]


def segment_table(db, name, batches, per_batch):
    db.begin_bulk_ingest(name)
    table = db.table(name)
    for b in range(batches):
        rows = docs(per_batch, b * per_batch)
        batch = pa.table({"text": [r["text"] for r in rows], "cat": [r["cat"] for r in rows]})
        table.add_arrow(batch)
    db.finish_bulk_ingest(name)
    return table


def test_hybrid_search_in_memory_pages_and_scores(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add(docs(300))
    whole = ids_of(table.search("alpha", top_k=100))
    assert len(whole) == 100
    pages = []
    for p in range(5):
        pages += ids_of(table.search("alpha", top_k=20, offset=20 * p))
    assert pages == whole
    scores = table.search("alpha", top_k=100).to_pandas()["score"]
    assert scores == sorted(scores, reverse=True)
    assert ids_of(table.search("alpha", offset=10_000)) == []


def test_segment_only_table_searches_its_segment_files(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = segment_table(db, "s", 3, 100)
    whole = table.search("alpha", top_k=100, explain=True)
    assert len(ids_of(whole)) == 100
    assert "strategy=Some(\"sparse\")" in whole.explain()
    pages = []
    for p in range(5):
        pages += ids_of(table.search("alpha", top_k=20, offset=20 * p))
    assert pages == ids_of(whole)
    # Reopened, the table is still searched through its files.
    del db, table  # one open Database per folder
    again = sdk.local(str(tmp_path / "db")).table("s")
    assert ids_of(again.search("alpha", top_k=100)) == ids_of(whole)


def test_explain_facets_snippets_and_search_log(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add(docs(60))
    plain = table.search("alpha")
    assert plain.provenance is None
    assert db.search_log("t") == []
    res = table.search("Alpha", top_k=5, explain=True, facets=["cat"], highlight=True,
                       boosts={"cat": 2.0})
    line = res.explain()
    assert line.startswith("table=t strategy=None dense_backend=none sparse_backend=bm25 ")
    assert "segment_workers=" in line and "tier3=" in line
    assert sum(res.facets["cat"].values()) == 60  # every ranked candidate, not only the page
    assert len(res.snippets) == 5
    assert all("<em>alpha</em>" in s for s in res.snippets)
    prov = res.provenance_dict
    assert prov["query"] == "Alpha" and prov["final_ids"] == ids_of(res)
    assert len(prov["score_breakdown"]) == 60
    log = db.search_log("t")
    assert len(log) == 1 and log[0]["final_ids"] == ids_of(res)


def test_deleted_documents_never_come_back(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = segment_table(db, "s", 2, 100)
    first = ids_of(table.search("alpha", top_k=20))
    # The tombstone file (an ascending JSON array) is what DELETE writes and every reader shares.
    tomb = tmp_path / "db" / "s" / "indexes" / "tombstones.bin"
    tomb.parent.mkdir(parents=True, exist_ok=True)
    tomb.write_text(json.dumps(sorted(first[:10])))
    del db, table  # one open Database per folder
    fresh = sdk.local(str(tmp_path / "db")).table("s")
    after = ids_of(fresh.search("alpha", top_k=20))
    assert len(after) == 20
    assert not set(after) & set(first[:10])
    assert after[:10] == first[10:]


def test_search_refused_during_bulk_ingest(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("b")
    with pytest.raises(RuntimeError, match="bulk ingest in progress for table b"):
        db.table("b").search("alpha")


def test_parallel_segment_searches_start_no_threads(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = segment_table(db, "s", 6, 50)
    serial = ids_of(table.search("alpha", top_k=50))
    meta = tmp_path / "db" / "s" / "manifest.json"
    manifest = json.loads(meta.read_text())
    manifest["segment_workers"] = 4
    del manifest["checksum"]  # a file edited by hand carries no checksum
    meta.write_text(json.dumps(manifest))
    del db, table  # one open Database per folder
    table = sdk.local(str(tmp_path / "db")).table("s")
    parallel = ids_of(table.search("alpha", top_k=50, explain=True))
    assert parallel == serial
    table.search("alpha")
    before = len(os.listdir("/proc/self/task"))
    for _ in range(200):
        table.search("alpha", top_k=10)
    assert len(os.listdir("/proc/self/task")) <= before


def test_hybrid_on_segment_workers_answers_as_on_one(tmp_path):
    # The BM25 step of a segment table runs beside the dense step once it has two workers or more:
    # the same ids and scores as one after the other, and no thread started for it.
    db = sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("s")
    for b in range(6):
        rows = docs(40, b * 40)
        vectors = [[float((i * 7 + d) % 5) + 0.5, float(i % 3), float(d)] for i, d in
                   ((r["n"], b) for r in rows)]
        db.table("s").add_arrow(pa.table({"text": [r["text"] for r in rows],
                                          "vector": pa.array(vectors, type=pa.list_(pa.float32()))}))
    db.finish_bulk_ingest("s")
    table = db.table("s")
    queries = [("alpha word3", [1.0, 0.0, 0.0]), ("beta filler", [0.2, 1.0, 0.5]), ("word6", [0.0, 0.0, 1.0]),
               ("nothing matches", [1.0, 1.0, 1.0])]

    def answers():
        return [table.search(q, query_vector=v, strategy="hybrid", top_k=15).to_pandas() for q, v in queries]

    db.sql("ALTER TABLE s SET SEGMENT_WORKERS = 1")
    serial = answers()
    db.sql("ALTER TABLE s SET SEGMENT_WORKERS = 4")
    assert answers() == serial
    before = len(os.listdir("/proc/self/task"))
    for _ in range(20):
        assert answers() == serial
    assert len(os.listdir("/proc/self/task")) <= before
    assert all(len(a["id"]) == 15 for a in serial)


WORKER = textwrap.dedent("""
    import json, socket, struct, sys
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    mode = sys.argv[1]
    while True:
        conn, _ = server.accept()
        with conn:
            head = b""
            while len(head) < 4:
                head += conn.recv(4 - len(head))
            size = struct.unpack("<I", head)[0]
            body = b""
            while len(body) < size:
                body += conn.recv(size - len(body))
            request = json.loads(body)
            if mode == "fail":
                continue
            seg = request["segment"]
            reply = {"status": "ok", "candidates": {"ids": [1000 + seg, 7], "scores": [float(seg), 0.5]}}
            data = json.dumps(reply).encode()
            conn.sendall(struct.pack("<I", len(data)) + data)
""")


@pytest.mark.parametrize("mode", ["ok", "fail"])
def test_distributed_search_on_a_worker_process(tmp_path, mode):
    worker = subprocess.Popen([sys.executable, "-c", WORKER, mode], stdout=subprocess.PIPE, text=True)
    try:
        port = int(worker.stdout.readline())
        config = tmp_path / "cluster.json"
        config.write_text(json.dumps({"coordinator_db": str(tmp_path / "db"), "workers": [
            {"id": "w0", "addr": f"127.0.0.1:{port}", "db_path": str(tmp_path / "w")}]}))
        script = textwrap.dedent(f"""
            import _nyvalo_sdk as sdk, pyarrow as pa
            db = sdk.local({str(tmp_path / "db")!r})
            db.begin_bulk_ingest("s")
            db.table("s").add_arrow(pa.table({{"text": ["alpha one", "alpha two"]}}))
            db.finish_bulk_ingest("s")
            res = db.table("s").search("alpha", top_k=3, strategy="distributed", explain=True)
            print(res.to_pandas()["id"])
            print("distributed=true" in res.explain())
        """)
        env = dict(os.environ, NYVALO_CLUSTER_CONFIG=str(config))
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        if mode == "ok":
            # The one segment holding the term was asked; its answer, ranked by score.
            assert lines[0] == "[7, 1000]"
            assert "failed" not in done.stderr
        else:
            assert lines[0] == "[]"
            assert done.stderr.count("nyvalo: distributed segment BM25 failed for table s: ") == 1
        assert lines[1] == "True"
    finally:
        worker.kill()
        worker.wait()


def test_hybrid_keeps_both_signals_and_asks_no_stand_in_vector(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    table = db.table("t")
    table.add([{"text": "the cat sat on the mat", "vector": [1.0, 0.0, 0.0]},
               {"text": "dogs bark loudly", "vector": [0.0, 1.0, 0.0]}])
    # Without a query vector the default search is lexical; "dense" derives a vector from the words.
    plain = table.search("cat", explain=True)
    assert ids_of(plain) == [0]
    assert " dense=false " in plain.explain()
    assert " dense=true " in table.search("cat", strategy="dense", explain=True).explain()
    # With a vector pointing away from the only keyword match, hybrid keeps the match near the top.
    both = ids_of(table.search("cat", query_vector=[0.0, 1.0, 0.0], strategy="hybrid"))
    assert set(both[:2]) == {0, 1}
    assert ids_of(table.search("cat", query_vector=[0.0, 1.0, 0.0], strategy="dense")) == [1, 0]


def test_bulk_table_answers_dense_and_sql_refuses_during_bulk(tmp_path):
    db = sdk.local(str(tmp_path / "db"))
    db.begin_bulk_ingest("b")
    table = db.table("b")
    table.add_arrow(pa.table({
        "text": [f"filler text number {i}" for i in range(30)],
        "vector": pa.array([[float(i == j % 3) for i in range(3)] for j in range(30)], pa.list_(pa.float32())),
    }))
    with pytest.raises(ValueError, match="bulk ingest in progress for table b"):
        db.sql("SELECT * FROM b SPARSE SEARCH text BM25('filler') LIMIT 3")
    db.finish_bulk_ingest("b")
    dense = table.search("filler", query_vector=[0.0, 0.0, 1.0], strategy="dense", top_k=10)
    assert sorted(ids_of(dense)) == [j for j in range(30) if j % 3 == 2]
    assert dense.to_pandas()["score"] == [1.0] * 10
