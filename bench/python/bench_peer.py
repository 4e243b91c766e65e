#!/usr/bin/env python3
"""The same documents (text, two metadata fields, 384-d vectors) ingested and searched in the same
run by this module and by two embedded peers: an analytical SQL engine with its full-text and
vector-index extensions (loaded from the extension packages, nothing downloaded at run time) and a
columnar vector store. Prints, for each: ingest until searchable (insert plus the indexes its
hybrid search uses) in documents/s, and hybrid top-10 search latency p50 and p99 (each peer's
hybrid query with reciprocal rank fusion).

Run it through bench/python/peer.sh, which installs the pinned peers into a virtual environment of
its own. NYVALO_BENCH_DOCS (default 100000), NYVALO_BENCH_QUERIES (default 200) and
NYVALO_BENCH_THREADS (default 4) size the run.
"""
import os
import random
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "200"))
THREADS = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
DIM = 384
TOP_K = 10
FUSION_DEPTH = 60  # candidates taken from each list before the fusion
RRF_K = 60


def corpus():
    rng = random.Random(7)
    words = [f"w{i}" for i in range(20_000)]
    weights = [1.0 / (i + 1) for i in range(len(words))]  # a Zipf-like vocabulary
    texts = [" ".join(rng.choices(words, weights, k=24)) for _ in range(DOCS)]
    vectors = np.random.default_rng(7).standard_normal((DOCS, DIM), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    table = pa.table({
        "id": pa.array(range(DOCS), pa.int64()),
        "text": texts,
        "topic": [f"topic{i % 40}" for i in range(DOCS)],
        "year": pa.array([1950 + i % 70 for i in range(DOCS)], pa.int64()),
        "embedding": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), DIM),
    })
    queries = [(" ".join(rng.choices(words[:2000], k=3)), vectors[rng.randrange(DOCS)]) for _ in range(QUERIES)]
    return table, queries


def latency(search, queries):
    for text, vector in queries[:10]:
        search(text, vector)  # warm up
    times = []
    for text, vector in queries:
        start = time.perf_counter()
        hits = search(text, vector)
        times.append(time.perf_counter() - start)
        assert len(hits) <= TOP_K
    times.sort()
    return times[len(times) // 2] * 1e3, times[min(len(times) - 1, int(len(times) * 0.99))] * 1e3


def report(name, ingest_seconds, p50, p99):
    print(f"{name:8s} ingest {DOCS / ingest_seconds:>10,.0f} docs/s ({ingest_seconds:.1f} s)   "
          f"hybrid top-{TOP_K} p50 {p50:7.2f} ms  p99 {p99:7.2f} ms", flush=True)


def run_nyvalo(table, queries, folder):
    import _nyvalo_sdk as sdk
    db = sdk.local(os.path.join(folder, "nyvalo"))
    docs = db.create_table("docs", mode="hybrid")
    start = time.perf_counter()
    docs.add_arrow(table.drop_columns(["id"]))
    ingest = time.perf_counter() - start

    def search(text, vector):
        return docs.search(text, top_k=TOP_K, strategy="hybrid", query_vector=vector).to_pandas()["id"]

    report("nyvalo", ingest, *latency(search, queries))


def run_duckdb(table, queries, folder):
    import duckdb
    ext_root = None
    for path in sys.path:
        candidate = os.path.join(path, "duckdb_ext", "extensions", f"v{duckdb.__version__}", "linux_amd64")
        if os.path.isdir(candidate):
            ext_root = candidate
    if ext_root is None:
        raise SystemExit("the duckdb extension packages are not installed (run bench/python/peer.sh)")
    con = duckdb.connect(os.path.join(folder, "peer.duckdb"))
    con.execute(f"SET threads TO {THREADS}")
    con.execute("SET autoinstall_known_extensions = false")
    con.execute("SET autoload_known_extensions = false")
    for ext in ("fts", "vss"):
        con.execute(f"LOAD '{os.path.join(ext_root, ext + '.duckdb_extension')}'")
    con.execute("SET hnsw_enable_experimental_persistence = true")
    start = time.perf_counter()
    con.register("incoming", table)
    con.execute(f"CREATE TABLE docs AS SELECT id, text, topic, year, embedding::FLOAT[{DIM}] AS embedding "
                "FROM incoming")
    con.unregister("incoming")
    con.execute("PRAGMA create_fts_index('docs', 'id', 'text')")
    con.execute("CREATE INDEX docs_vec ON docs USING HNSW (embedding) WITH (metric = 'ip')")
    ingest = time.perf_counter() - start
    sql = f"""
        WITH lexical AS (
            SELECT id, row_number() OVER (ORDER BY score DESC) AS rank FROM (
                SELECT id, fts_main_docs.match_bm25(id, ?) AS score FROM docs) WHERE score IS NOT NULL
            ORDER BY score DESC LIMIT {FUSION_DEPTH}),
        dense AS (
            SELECT id, row_number() OVER (ORDER BY distance) AS rank FROM (
                SELECT id, array_negative_inner_product(embedding, ?::FLOAT[{DIM}]) AS distance FROM docs
                ORDER BY distance LIMIT {FUSION_DEPTH}))
        SELECT id, sum(1.0 / ({RRF_K} + rank)) AS score FROM (
            SELECT * FROM lexical UNION ALL SELECT * FROM dense)
        GROUP BY id ORDER BY score DESC LIMIT {TOP_K}"""

    def search(text, vector):
        return con.execute(sql, [text, vector.tolist()]).fetchall()

    report("duckdb", ingest, *latency(search, queries))


def run_lancedb(table, queries, folder):
    import lancedb
    from lancedb.index import FTS, HnswSq
    from lancedb.rerankers import RRFReranker
    db = lancedb.connect(os.path.join(folder, "peer.lance"))
    start = time.perf_counter()
    docs = db.create_table("docs", table.rename_columns(["id", "text", "topic", "year", "vector"]))
    docs.create_index("vector", config=HnswSq(distance_type="dot"))
    docs.create_index("text", config=FTS())
    ingest = time.perf_counter() - start
    reranker = RRFReranker(K=RRF_K)

    def search(text, vector):
        return (docs.search(query_type="hybrid").vector(vector).text(text)
                .limit(TOP_K).rerank(reranker).to_arrow())

    report("lancedb", ingest, *latency(search, queries))


def main():
    os.environ.setdefault("OMP_NUM_THREADS", str(THREADS))
    table, queries = corpus()
    print(f"{DOCS} documents, {DIM}-d vectors, {QUERIES} queries, {THREADS} threads", flush=True)
    only = set(sys.argv[1:])
    for name, run in (("nyvalo", run_nyvalo), ("duckdb", run_duckdb), ("lancedb", run_lancedb)):
        if only and name not in only:
            continue
        with tempfile.TemporaryDirectory(prefix=f"bench_{name}_") as folder:
            try:
                run(table, queries, folder)
            except Exception as e:  # noqa: BLE001 - one peer's failure must not hide the others
                print(f"{name:8s} failed: {type(e).__name__}: {e}", flush=True)


if __name__ == "__main__":
    main()
