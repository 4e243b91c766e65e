#!/usr/bin/env python3
"""Graph construction alone, this project's against a peer graph library (hnswlib, M 16,
ef_construction 200), side by side in one run on the same CPUs and thread count.

Both sides build over 384-d unit vectors around 64 cluster centres (centres of unit-variance
values, Gaussian noise of 0.3, then scaled to unit length), the data of bench/bench_dense_build.
This project's side is the C++ benchmark bench_dense_build (its full build of the same size, graph
only: no table, no files), run as a child process pinned to the same CPUs; the peer's side is its
add of all vectors. Prints both times (wall and CPU time of all threads: on a shared machine the
CPU time moves less), their ratios and each side's recall@10 at its default search breadth.

Usage: <peer venv>/bin/python bench/python/bench_graph_build_peer.py
NYVALO_BENCH_BIN (default build/bench/bench_dense_build), NYVALO_BENCH_DOCS (10000 or 100000,
default 100000) and NYVALO_BENCH_THREADS (default 4; the C++ benchmark always uses 4) size the run.
"""
import os
import re
import subprocess
import time

import numpy as np

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
THREADS = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
BIN = os.environ.get("NYVALO_BENCH_BIN", "build/bench/bench_dense_build")
DIM = 384
QUERIES = 200
TOP_K = 10


def clustered_unit(n, rng):
    centres = rng.standard_normal((64, DIM)).astype(np.float32)
    rows = centres[rng.integers(0, 64, n)] + 0.3 * rng.standard_normal((n, DIM)).astype(np.float32)
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def peer_build(data):
    import hnswlib

    index = hnswlib.Index(space="ip", dim=DIM)
    index.init_index(max_elements=len(data), M=16, ef_construction=200, random_seed=7)
    index.set_num_threads(THREADS)
    start, cpu_start = time.perf_counter(), time.process_time()
    index.add_items(data, np.arange(len(data)))
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    rng = np.random.default_rng(3)
    picks = rng.integers(0, len(data), QUERIES)
    queries = data[picks] + 0.003 * rng.standard_normal((QUERIES, DIM)).astype(np.float32)
    exact = np.argsort(-(queries @ data.T), axis=1)[:, :TOP_K]
    index.set_ef(64)
    labels, _ = index.knn_query(queries, k=TOP_K)
    recall = np.mean([len(set(labels[q]) & set(exact[q])) / TOP_K for q in range(QUERIES)])
    return seconds, cpu, recall


def own_build():
    out = subprocess.run([BIN, f"--benchmark_filter=BM_Build/{DOCS}/"], capture_output=True, text=True, check=True).stdout
    seconds = float(re.search(r"build_s=([0-9.e+-]+)", out).group(1))
    cpu = float(re.search(r"build_cpu_s=([0-9.e+-]+)", out).group(1))
    recall = float(re.search(r"recall10=([0-9.e+-]+)", out).group(1))
    return seconds, cpu, recall


def main():
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:THREADS])
    data = clustered_unit(DOCS, np.random.default_rng(7))
    peer_s, peer_cpu, peer_recall = peer_build(data)
    own_s, own_cpu, own_recall = own_build()
    print(f"{DOCS} x {DIM}, {THREADS} threads")
    print(f"  peer (M 16, ef_construction 200): {peer_s:7.2f} s ({peer_cpu:7.2f} s CPU)  recall@10 {peer_recall:.3f} at ef 64")
    print(f"  own graph build:                 {own_s:7.2f} s ({own_cpu:7.2f} s CPU)  recall@10 {own_recall:.3f} at breadth 64")
    print(f"  ratio own / peer: {own_s / peer_s:.2f} wall, {own_cpu / peer_cpu:.2f} CPU")


if __name__ == "__main__":
    main()
