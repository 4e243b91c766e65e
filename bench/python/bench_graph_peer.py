#!/usr/bin/env python3
"""The dense graph of this module against a peer graph library (hnswlib, M 16, ef_construction
200), side by side in one run on the same data, the same CPUs and the same thread count:

- build: the module's ingest of the vectors until a dense search answers, against the peer's add;
- search: queries per second (one query per call, as an application issues them) at the smallest
  breadth that reaches recall@10 0.95 against exact dot-product search, for each side;
- growth: adding 1,000 vectors to a 10k and to a 100k table, then one dense search.

Data sets (384-d unit vectors): "near-duplicates" (5,000 vectors, then 19 rounds of noisy copies
of them at cosine ~0.9, as repeated ingest of similar documents gives) and "embedding-like"
(vectors of a 48-d latent space spread into 384-d with a little noise: low intrinsic dimension as
sentence embeddings have).

Usage: python3 bench/python/bench_graph_peer.py   (PYTHONPATH naming the module's folder; the
peer installed in a virtual environment of its own from requirements-peer.txt).
NYVALO_BENCH_DOCS (default 100000) and NYVALO_BENCH_THREADS (default 4) size the run; the
process is pinned to that many CPUs so both sides get the same ones.
"""
import os
import tempfile
import time

import numpy as np
import pyarrow as pa

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
THREADS = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
QUERIES = 200
DIM = 384
TOP_K = 10
TARGET = 0.95
BREADTHS = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def unit(rows):
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def near_duplicates(n, rng):
    base = unit(rng.standard_normal((5000, DIM)))
    rounds = [base]
    sigma = 0.48 / np.sqrt(DIM)
    while sum(len(r) for r in rounds) < n:
        rounds.append(unit(base + sigma * rng.standard_normal(base.shape)))
    data = np.concatenate(rounds)[:n]
    queries = unit(base[rng.integers(0, len(base), QUERIES)] + sigma * rng.standard_normal((QUERIES, DIM)))
    return data, queries


def embedding_like(n, rng):
    spread = rng.standard_normal((48, DIM))
    data = unit(rng.standard_normal((n, 48)) @ spread + 0.3 * rng.standard_normal((n, DIM)))
    queries = unit(rng.standard_normal((QUERIES, 48)) @ spread + 0.3 * rng.standard_normal((QUERIES, DIM)))
    return data, queries


def exact_top(data, queries):
    scores = queries @ data.T
    return np.argsort(-scores, axis=1)[:, :TOP_K]


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / TOP_K for f, t in zip(found, truth)]))


def sweep(name, set_breadth, query, queries, truth):
    """Smallest breadth reaching the target: (breadth, recall, qps); the last one tried if none."""
    for breadth in BREADTHS:
        set_breadth(breadth)
        query(queries[0])
        start = time.perf_counter()
        found = [query(q) for q in queries]
        qps = len(queries) / (time.perf_counter() - start)
        r = recall(found, truth)
        if r >= TARGET or breadth == BREADTHS[-1]:
            return breadth, r, qps


def at_breadths(set_breadth, query, queries, truth):
    """Recall and queries per second at breadths 16, 32 and 64 (the graph's quality at each)."""
    out = []
    for breadth in (16, 32, 64):
        set_breadth(breadth)
        query(queries[0])
        start = time.perf_counter()
        found = [query(q) for q in queries]
        out.append((breadth, recall(found, truth), len(queries) / (time.perf_counter() - start)))
    return out


def add_table(db, name, data, first_id):
    table = db.create_table(name, mode="vector") if first_id == 0 else db.table(name)
    table.add_arrow(pa.table({"text": ["v"] * len(data), "embedding": list(data)}))
    return table


def run_nyvalo(data, queries, truth, folder):
    import _nyvalo_sdk as sdk
    db = sdk.local(os.path.join(folder, "nyvalo"))
    start = time.perf_counter()
    table = add_table(db, "g", data, 0)
    table.search("", top_k=TOP_K, strategy="dense", query_vector=queries[0].tolist())
    build = time.perf_counter() - start

    def query(q):
        return table.search("", top_k=TOP_K, strategy="dense", query_vector=q.tolist()).to_pandas()["id"]

    def set_breadth(b):
        os.environ["NYVALO_HNSW_EF_SEARCH"] = str(b)

    result = sweep("nyvalo", set_breadth, query, queries, truth)
    fixed = at_breadths(set_breadth, query, queries, truth)
    os.environ.pop("NYVALO_HNSW_EF_SEARCH", None)
    return build, result, fixed


def run_peer(data, queries, truth):
    import hnswlib
    index = hnswlib.Index(space="ip", dim=DIM)
    start = time.perf_counter()
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=7)
    index.set_num_threads(THREADS)
    index.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - start
    index.set_num_threads(1)

    def query(q):
        return index.knn_query(q, k=TOP_K)[0][0]

    return build, sweep("hnswlib", index.set_ef, query, queries, truth)


def growth(data, folder):
    import _nyvalo_sdk as sdk
    out = {}
    for base in (10_000, min(100_000, len(data) - 1000)):
        db = sdk.local(os.path.join(folder, f"grow{base}"))
        table = add_table(db, "g", data[:base], 0)
        table.search("", top_k=TOP_K, strategy="dense", query_vector=data[0].tolist())
        start = time.perf_counter()
        add_table(db, "g", data[base:base + 1000], base)
        table.search("", top_k=TOP_K, strategy="dense", query_vector=data[0].tolist())
        out[base] = time.perf_counter() - start
    return out


def main():
    cpus = sorted(os.sched_getaffinity(0))[:THREADS]
    os.sched_setaffinity(0, cpus)
    print(f"{DOCS} vectors of {DIM}, {THREADS} threads (CPUs {cpus}), {QUERIES} queries, recall@{TOP_K} target {TARGET}")
    for name, make in (("near-duplicates", near_duplicates), ("embedding-like", embedding_like)):
        rng = np.random.default_rng(7)
        data, queries = make(DOCS, rng)
        truth = exact_top(data, queries)
        with tempfile.TemporaryDirectory() as folder:
            ny_build, (ny_b, ny_r, ny_qps), fixed = run_nyvalo(data, queries, truth, folder)
            peer_build, (p_b, p_r, p_qps) = run_peer(data, queries, truth)
            print(f"{name:16s} build: nyvalo {ny_build:7.1f} s  hnswlib {peer_build:7.1f} s  (ratio {ny_build / peer_build:.2f})")
            print(f"{'':16s} search: nyvalo breadth {ny_b:4d} recall {ny_r:.3f} {ny_qps:8.0f} q/s   "
                  f"hnswlib ef {p_b:4d} recall {p_r:.3f} {p_qps:8.0f} q/s")
            print(f"{'':16s} nyvalo at breadth: " + "  ".join(f"{b}: {r:.3f} {q:.0f} q/s" for b, r, q in fixed))
            if name == "near-duplicates":
                grown = growth(data, folder)
                print(f"{'':16s} add 1,000: " + "  ".join(f"to {b:,}: {s * 1e3:.0f} ms" for b, s in grown.items()))


if __name__ == "__main__":
    main()
