#!/usr/bin/env python3
"""Hybrid search quality and speed.

Quality: a made-up collection with known relevant sets in which each query has keyword-only
relevant documents (they hold the query's rare word, their vectors are unrelated) and vector-only
relevant documents (their vectors lie near the query vector, they lack the word), among
hard negatives (near vectors, or the word in a long unrelated text). Prints nDCG@10 of this
module's hybrid search, of its BM25 and dense searches alone, of a reference RRF (this module's
BM25 list and an exact dense list computed here, fused with k = 60) and, when it is installed, of
an RRF hybrid peer (the columnar vector store of bench_peer.py) on the same data.

Speed: NYVALO_BENCH_DOCS (default 100000) documents with 384-d vectors; hybrid top-10 p50 on a
table ingested normally, and dense top-10 p50 on that table and on the same data bulk-ingested.

Run with the module on the path (PYTHONPATH=<build folder>); the peer only in a virtual
environment of its own (bench/python/peer.sh installs the pinned peers).
"""
import math
import os
import random
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import _nyvalo_sdk as sdk
from peer_tables import lancedb_hybrid_table

TOP_K = 10
RRF_K = 60
DEPTH = 60


def quality_corpus(queries=60, filler=6000, dim=64, seed=11):
    rng = np.random.default_rng(seed)
    words = [f"v{i}" for i in range(3000)]
    texts, vectors, relevant, qs = [], [], [], []

    def unit(v):
        return (v / np.linalg.norm(v)).astype(np.float32)

    def filler_text(n):
        return " ".join(rng.choice(words, n))

    for _ in range(filler):
        texts.append(filler_text(20))
        vectors.append(unit(rng.standard_normal(dim)))
    for q in range(queries):
        word = f"rare{q}x"
        centre = unit(rng.standard_normal(dim))
        rel = set()
        for _ in range(4):  # keyword-only relevant: the word, an unrelated vector
            rel.add(len(texts))
            texts.append(f"{word} {filler_text(8)}")
            vectors.append(unit(rng.standard_normal(dim)))
        for _ in range(4):  # vector-only relevant: near the query vector, no word
            rel.add(len(texts))
            texts.append(filler_text(12))
            vectors.append(unit(centre + 0.35 * rng.standard_normal(dim) / math.sqrt(dim) * 4))
        for _ in range(6):  # hard negatives: a little farther from the query vector
            texts.append(filler_text(12))
            vectors.append(unit(centre + 0.55 * rng.standard_normal(dim) / math.sqrt(dim) * 4))
        for _ in range(3):  # hard negatives: the word once in a long unrelated text
            texts.append(f"{filler_text(60)} {word} {filler_text(60)}")
            vectors.append(unit(rng.standard_normal(dim)))
        qs.append((f"{word} {' '.join(rng.choice(words, 2))}", centre))
        relevant.append(rel)
    return texts, np.stack(vectors), qs, relevant


def ndcg(ids, rel):
    dcg = sum(1.0 / math.log2(i + 2) for i, d in enumerate(ids[:TOP_K]) if d in rel)
    ideal = sum(1.0 / math.log2(i + 2) for i in range(min(len(rel), TOP_K)))
    return dcg / ideal


def rrf(lists):
    scores = {}
    for ranked in lists:
        for r, d in enumerate(ranked):
            scores[d] = scores.get(d, 0.0) + 1.0 / (RRF_K + r + 1)
    return [d for d, _ in sorted(scores.items(), key=lambda e: (-e[1], e[0]))]


def quality(folder):
    texts, vectors, queries, relevant = quality_corpus()
    db = sdk.local(os.path.join(folder, "quality"))
    table = db.table("q")
    table.add_arrow(pa.table({"text": texts,
                              "vector": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)),
                                                                          vectors.shape[1])}))
    runs = {"hybrid": [], "bm25": [], "dense": [], "rrf reference": []}
    for (text, vector), rel in zip(queries, relevant):
        q = vector.tolist()
        hybrid = table.search(text, query_vector=q, top_k=TOP_K).to_pandas()["id"]
        lexical = table.search(text, strategy="bm25", top_k=DEPTH).to_pandas()["id"]
        dense = table.search(text, query_vector=q, strategy="dense", top_k=TOP_K).to_pandas()["id"]
        exact = list(np.argsort(-(vectors @ vector), kind="stable")[:DEPTH])
        runs["hybrid"].append(ndcg(hybrid, rel))
        runs["bm25"].append(ndcg(lexical, rel))
        runs["dense"].append(ndcg(dense, rel))
        runs["rrf reference"].append(ndcg(rrf([lexical, [int(d) for d in exact]]), rel))
    try:
        runs["lancedb rrf"] = lancedb_quality(folder, texts, vectors, queries, relevant)
    except ImportError:
        print("lancedb not installed: the RRF reference stands in for the peer", flush=True)
    for name, values in runs.items():
        print(f"nDCG@{TOP_K} {name:14s} {sum(values) / len(values):.3f}", flush=True)


def lancedb_quality(folder, texts, vectors, queries, relevant):
    from lancedb.rerankers import RRFReranker
    docs = lancedb_hybrid_table(folder, texts, vectors)
    reranker = RRFReranker(K=RRF_K)
    out = []
    for (text, vector), rel in zip(queries, relevant):
        hits = (docs.search(query_type="hybrid").vector(vector).text(text).limit(TOP_K)
                .rerank(reranker).to_arrow())
        out.append(ndcg(hits.column("id").to_pylist(), rel))
    return out


def p50(search, queries):
    for text, vector in queries[:10]:
        search(text, vector)
    times = []
    for text, vector in queries:
        start = time.perf_counter()
        search(text, vector)
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2] * 1e3


def speed(folder):
    docs = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
    dim = 384
    rng = random.Random(7)
    words = [f"w{i}" for i in range(20_000)]
    weights = [1.0 / (i + 1) for i in range(len(words))]
    texts = [" ".join(rng.choices(words, weights, k=24)) for _ in range(docs)]
    vectors = np.random.default_rng(7).standard_normal((docs, dim), dtype=np.float32)
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    data = pa.table({"text": texts,
                     "embedding": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), dim)})
    queries = [(" ".join(rng.choices(words[:2000], k=3)), vectors[rng.randrange(docs)].tolist())
               for _ in range(200)]
    db = sdk.local(os.path.join(folder, "speed"))
    normal = db.create_table("normal", mode="hybrid")
    normal.add_arrow(data)
    start_bulk = time.perf_counter()
    db.begin_bulk_ingest("bulk")
    bulk = db.table("bulk")
    for start in range(0, docs, 25_000):
        bulk.add_arrow(data.slice(start, 25_000))
    db.finish_bulk_ingest("bulk")
    bulk_seconds = time.perf_counter() - start_bulk
    hybrid = p50(lambda t, v: normal.search(t, top_k=TOP_K, strategy="hybrid", query_vector=v), queries)
    default = p50(lambda t, v: normal.search(t, top_k=TOP_K, query_vector=v), queries)
    dense_normal = p50(lambda t, v: normal.search(t, top_k=TOP_K, strategy="dense", query_vector=v), queries)
    dense_bulk = p50(lambda t, v: bulk.search(t, top_k=TOP_K, strategy="dense", query_vector=v), queries)
    recall = {"normal": 0.0, "bulk": 0.0}
    probes = queries[:50]
    for text, vector in probes:
        exact = set(np.argsort(-(vectors @ np.asarray(vector, np.float32)), kind="stable")[:TOP_K].tolist())
        for name, table in (("normal", normal), ("bulk", bulk)):
            found = table.search(text, top_k=TOP_K, strategy="dense", query_vector=vector).to_pandas()["id"]
            recall[name] += len(exact & set(found)) / TOP_K / len(probes)
    print(f"{docs} docs {dim}-d: hybrid p50 {hybrid:.2f} ms, default p50 {default:.2f} ms, "
          f"dense p50 {dense_normal:.2f} ms (normal) / {dense_bulk:.2f} ms (bulk), dense recall@{TOP_K} "
          f"{recall['normal']:.3f} (normal) / {recall['bulk']:.3f} (bulk), bulk ingest and index build "
          f"{bulk_seconds:.1f} s", flush=True)


def main():
    parts = set(sys.argv[1:]) or {"quality", "speed"}
    with tempfile.TemporaryDirectory(prefix="bench_hybrid_") as folder:
        if "quality" in parts:
            quality(folder)
        if "speed" in parts:
            speed(folder)


if __name__ == "__main__":
    main()
