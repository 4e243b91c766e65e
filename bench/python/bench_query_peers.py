#!/usr/bin/env python3
"""Top-10 query latency against the peers, through the Python module, on one table in one run:
BM25 p50 against tantivy, and hybrid p50 against a reciprocal-rank fusion done in Python of
tantivy's top 20 and hnswlib's top 20 (M 16, ef_construction 200, ef 64; k 60). Tantivy's BM25 is
timed with the ids read from its stored field, as a caller needs them, and as bare hits.

Documents: ~40 words drawn from a Zipf vocabulary of 20,000 words plus a word of their own, and a
384-d unit vector near one of 256 centres. Queries: two or three mid-frequency words and a vector
near a centre. NYVALO_BENCH_DOCS (default 5000) and NYVALO_BENCH_QUERIES (default 300) size the
run. NYVALO_BENCH_BULK_BATCHES (default 10; 0: none) also times the same rows bulk-ingested in that
many batches, and dense top-10 p50 of both tables against hnswlib's. Run it with a Python that has tantivy and hnswlib (a private environment, never the project's).
"""
import os
import statistics
import tempfile
import time

import numpy as np
import pyarrow as pa

import _nyvalo_sdk as sdk
import hnswlib
import tantivy

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "5000"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "300"))
BULK_BATCHES = int(os.environ.get("NYVALO_BENCH_BULK_BATCHES", "10"))
DIM, TOP_K, DEPTH, RRF_K = 384, 10, 20, 60


def corpus(rng):
    vocab = [f"w{i}" for i in range(20000)]
    weights = 1.0 / np.arange(1, len(vocab) + 1)
    weights /= weights.sum()
    words = rng.choice(len(vocab), size=(DOCS, 40), p=weights)
    texts = [" ".join(vocab[w] for w in row) + f" own{i}" for i, row in enumerate(words)]
    centres = rng.normal(size=(256, DIM))
    vectors = centres[rng.integers(0, 256, DOCS)] + 0.3 * rng.normal(size=(DOCS, DIM))
    vectors = (vectors / np.linalg.norm(vectors, axis=1, keepdims=True)).astype(np.float32)
    queries = [" ".join(vocab[w] for w in rng.integers(50, 2000, rng.integers(2, 4))) for _ in range(QUERIES)]
    qvecs = centres[rng.integers(0, 256, QUERIES)] + 0.3 * rng.normal(size=(QUERIES, DIM))
    qvecs = (qvecs / np.linalg.norm(qvecs, axis=1, keepdims=True)).astype(np.float32)
    return texts, vectors, queries, qvecs


def p50_us(call, args):
    for a in args[:20]:
        call(*a)
    times = []
    for a in args:
        start = time.perf_counter()
        call(*a)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def main():
    rng = np.random.default_rng(11)
    texts, vectors, queries, qvecs = corpus(rng)
    folder = tempfile.mkdtemp()
    db = sdk.local(os.path.join(folder, "db"))
    table = db.create_table("t", mode="hybrid")
    for s in range(0, DOCS, 5000):
        table.add_arrow(pa.table({"text": texts[s:s + 5000],
                                  "vector": pa.array(list(vectors[s:s + 5000]), type=pa.list_(pa.float32()))}))
    bulk = None
    if BULK_BATCHES:
        db.begin_bulk_ingest("b")
        step = -(-DOCS // BULK_BATCHES)
        for s in range(0, DOCS, step):
            db.table("b").add_arrow(pa.table({"text": texts[s:s + step], "vector": pa.array(
                list(vectors[s:s + step]), type=pa.list_(pa.float32()))}))
        start = time.perf_counter()
        db.finish_bulk_ingest("b")
        print(f"bulk finish of {BULK_BATCHES} batches: {time.perf_counter() - start:.2f} s")
        bulk = db.table("b")

    schema = tantivy.SchemaBuilder().add_text_field("text", stored=False).add_integer_field(
        "id", stored=True, indexed=True, fast=True).build()
    index = tantivy.Index(schema, path=None)
    writer = index.writer(heap_size=256_000_000, num_threads=4)
    for i, text in enumerate(texts):
        writer.add_document(tantivy.Document(text=text, id=i))
    writer.commit()
    index.reload()
    searcher = index.searcher()
    graph = hnswlib.Index(space="ip", dim=DIM)
    graph.init_index(max_elements=DOCS, M=16, ef_construction=200)
    graph.add_items(vectors, np.arange(DOCS), num_threads=4)
    graph.set_ef(64)

    def tantivy_top(q, k):
        hits = searcher.search(index.parse_query(q, ["text"]), k).hits
        return [searcher.doc(address)["id"][0] for _, address in hits]

    def rrf(q, v):
        scores = {}
        for rank, doc in enumerate(tantivy_top(q, DEPTH)):
            scores[doc] = scores.get(doc, 0.0) + 1.0 / (RRF_K + rank + 1)
        labels, _ = graph.knn_query(v, k=DEPTH)
        for rank, doc in enumerate(labels[0]):
            scores[int(doc)] = scores.get(int(doc), 0.0) + 1.0 / (RRF_K + rank + 1)
        return sorted(scores, key=lambda d: (-scores[d], d))[:TOP_K]

    args = [(q, v.tolist()) for q, v in zip(queries, qvecs)]
    peer_bm25 = p50_us(lambda q, v: tantivy_top(q, TOP_K), args)
    peer_bm25_hits = p50_us(lambda q, v: searcher.search(index.parse_query(q, ["text"]), TOP_K).hits, args)
    peer_hybrid = p50_us(lambda q, v: rrf(q, np.asarray(v, dtype=np.float32)), args)
    peer_dense = p50_us(lambda q, v: graph.knn_query(np.asarray(v, dtype=np.float32), k=TOP_K), args)
    for name, t in (("normal", table), ("bulk", bulk)):
        if t is None:
            continue
        ours_bm25 = p50_us(lambda q, v: t.search(q, strategy="bm25", top_k=TOP_K), args)
        ours_hybrid = p50_us(lambda q, v: t.search(q, query_vector=v, strategy="hybrid", top_k=TOP_K), args)
        ours_dense = p50_us(lambda q, v: t.search("", query_vector=v, strategy="dense", top_k=TOP_K), args)
        print(f"{name} docs {DOCS}  BM25 p50 {ours_bm25:.1f} us  tantivy {peer_bm25:.1f} us with ids, "
              f"{peer_bm25_hits:.1f} us hits only  ({ours_bm25 / peer_bm25:.2f}x, {ours_bm25 / peer_bm25_hits:.2f}x)")
        print(f"{name} docs {DOCS}  hybrid p50 {ours_hybrid:.1f} us  tantivy+hnswlib RRF {peer_hybrid:.1f} us  "
              f"({ours_hybrid / peer_hybrid:.2f}x)")
        print(f"{name} docs {DOCS}  dense p50 {ours_dense:.1f} us  hnswlib {peer_dense:.1f} us  "
              f"({ours_dense / peer_dense:.2f}x)")

if __name__ == "__main__":
    main()
