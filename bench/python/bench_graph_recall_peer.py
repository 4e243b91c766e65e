#!/usr/bin/env python3
"""Recall of the dense graph at the default search breadth on sets that defeat narrow link lists
(clumped embeddings shaped like a real corpus's, groups of near-copies larger than a node's list,
tight clusters, exact copies, isotropic noise),
against a peer graph library (hnswlib, M 16, ef_construction 200, ef 64), side by side in one run
on the same data, the same CPUs and the same thread count. Optionally a second build of this
module (NYVALO_BENCH_OLD, the folder holding an older _nyvalo_sdk) runs beside them, so that a
change is measured against what it replaces in the same run.

Each side runs in a child process pinned to the same CPUs (the module is imported by the same
name by both builds); every child makes the same data from the same seed. Per set and side:
- build: ingest (add_arrow into a vector table) until a dense search answers / the peer's add;
- recall@10 at the default breadth (64) against exact dot-product search; a hit counts when its
  exact score reaches the tenth best (exact copies tie, so any of them is a true neighbour);
- own: the share of the sampled documents (200, or NYVALO_BENCH_OWN_SAMPLES) that are the top hit
  of a search by their own stored vector (or an exact copy of it, which ties), and the count of
  those that are not (misses);
- groups: 300 (NYVALO_BENCH_GROUPS) bases (rows among the first twentieth, where the near-copy
  sets hold their bases) searched by their stored vector for 20: how many get fewer than half of
  their exact top 20 back (not reached), and the fewest any got;
- q/s: one query per call at the default breadth, the query given to both sides as the same
  float32 array (this module reads it through the buffer protocol); for the peer also the q/s at the smallest ef
  whose recall reaches this module's (equal recall);
- the curves: recall and q/s of this module at each breadth of BREADTHS (NYVALO_HNSW_EF_SEARCH,
  read at each search) and of the peer at each ef of the same list; for each of this module's
  breadths, the ratio of its q/s to the peer's at the smallest ef whose recall reaches its own
  (equal recall read off both curves);
- add: 1,000 more vectors added to the built table (or index) and one search; three such adds
  in turn, the fastest reported.

Sets (384-d unit vectors unless said): "clumped embeddings 5k x 20" (5,000 bases shaped like
sentence embeddings: a direction every vector shares, a few dominant directions plus noise, and
clumps of near-duplicates of many sizes, about half the bases in clumps of 40 to 120 at cosine
0.9 and above to each other; each base with 19 noisy copies at cosine ~0.9 appended in rounds),
"near-copies 5k x 20" (5,000 embedding-like vectors, a few
thousand directions around 300 centres, each with 19 near-copies at cosine ~0.9 appended in
rounds), "near-copies 1k x 20" (the same from 1,000), "64 tight clusters", "4 exact copies"
(each of N/4 clustered vectors four times), "isotropic" (Gaussian, not normalised, random
Gaussian queries).

Usage: PYTHONPATH=<venv site-packages> <peer venv>/bin/python bench/python/bench_graph_recall_peer.py
NYVALO_BENCH_DOCS (default 100000; the 1k x 20 set is always 20,000 and the isotropic set
NYVALO_BENCH_ISO_DOCS, default 20000), NYVALO_BENCH_THREADS (default 4), NYVALO_BENCH_SETS (a
comma list of set keys: clumps,dup5k,dup1k,tight,copies,iso), NYVALO_BENCH_PASSES (timed passes over the
queries, the fastest counted, for both sides; default 1: on a loaded machine take more),
NYVALO_BENCH_OWN_SAMPLES (documents searched by their own vector, default 200: differences near
1% need some 20,000) and
NYVALO_BENCH_OLD size the run. Run it from outside the folder of either build's module (a child
finds the module first in the folder of this file).
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
ISO_DOCS = int(os.environ.get("NYVALO_BENCH_ISO_DOCS", "20000"))
THREADS = int(os.environ.get("NYVALO_BENCH_THREADS", "4"))
SETS = os.environ.get("NYVALO_BENCH_SETS", "clumps,dup5k,dup1k,tight,copies,iso").split(",")
OLD = os.environ.get("NYVALO_BENCH_OLD", "")
PASSES = int(os.environ.get("NYVALO_BENCH_PASSES", "1"))  # timed passes over the queries; the fastest counts
DIM = 384
QUERIES = 200
OWN_SAMPLES = int(os.environ.get("NYVALO_BENCH_OWN_SAMPLES", "200"))
GROUPS = int(os.environ.get("NYVALO_BENCH_GROUPS", "300"))
GROUP_K = 20
TOP_K = 10
ADDED = 1000
ADD_ROUNDS = 3  # adds of ADDED vectors each; the fastest is reported (the machine is shared)
PEER_EFS = [10, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]
BREADTHS = [10, 12, 16, 24, 32, 48, 64, 96, 128, 192, 256]  # this module's sweep


def unit(rows):
    return (rows / np.linalg.norm(rows, axis=1, keepdims=True)).astype(np.float32)


def embedding_like(count, rng, centres=300):
    """Unit vectors around `centres` topic directions (cosine ~0.7 to their centre)."""
    tops = unit(rng.standard_normal((centres, DIM)))
    picks = rng.integers(0, centres, count)
    return unit(tops[picks] + rng.standard_normal((count, DIM)) / np.sqrt(DIM))


def near_copies(base_count, rounds, rng):
    base = embedding_like(base_count, rng)
    sigma = 0.48 / np.sqrt(DIM)  # cosine ~0.9 to the original
    data = np.concatenate([base] + [unit(base + sigma * rng.standard_normal(base.shape)) for _ in range(rounds - 1)])
    queries = unit(base[rng.integers(0, base_count, QUERIES)] + sigma * rng.standard_normal((QUERIES, DIM)))
    return data, queries


def clustered(count, clusters, spread, rng):
    centres = rng.standard_normal((clusters, DIM)).astype(np.float32)
    return unit(centres[rng.integers(0, clusters, count)] + spread * rng.standard_normal((count, DIM)))


def clumped_bases(count, rng, rank=12):
    """`count` unit vectors shaped like sentence embeddings of a real corpus: a common direction
    every vector shares (their mean lies far from zero), a few dominant directions of falling
    weight (low-rank structure) plus noise in all the others, and near-duplicates: the bases come
    in clumps of many sizes (alone or in groups of up to 30, and about half in clumps of 40 to
    120), each member at cosine 0.9 or above to the others of its clump."""
    common = unit(rng.standard_normal((1, DIM)))[0]
    dominant = np.linalg.qr(rng.standard_normal((DIM, rank)))[0].T  # rank orthonormal rows
    weights = 1.6 * 0.8 ** np.arange(rank)
    sizes = []
    left = count
    while left > 0:
        big = rng.random() < 0.5
        size = int(rng.integers(40, 121)) if big else int(min(rng.zipf(1.8), 30))
        size = min(size, left)
        sizes.append(size)
        left -= size
    centres = (0.9 * common + (rng.standard_normal((len(sizes), rank)) * weights) @ dominant
               + rng.standard_normal((len(sizes), DIM)) / np.sqrt(DIM))
    centres = unit(centres)
    rows = []
    for centre, size in zip(centres, sizes):
        # members at cosine 0.95-0.98 to their centre: 0.9-0.96 to each other
        spread = rng.uniform(0.2, 0.33) / np.sqrt(DIM)
        noise = rng.standard_normal((size, DIM)) + 0.5 * (rng.standard_normal((size, rank)) * weights) @ dominant
        rows.append(unit(centre + spread * noise))
    bases = np.concatenate(rows)
    return bases[rng.permutation(count)]


def clumps(base_count, rounds, rng):
    """Bases of clumped_bases, each with rounds - 1 noisy copies (cosine ~0.9 to it) appended in
    rounds; queries are noisy copies of bases."""
    base = clumped_bases(base_count, rng)
    sigma = 0.48 / np.sqrt(DIM)
    data = np.concatenate([base] + [unit(base + sigma * rng.standard_normal(base.shape)) for _ in range(rounds - 1)])
    queries = unit(base[rng.integers(0, base_count, QUERIES)] + sigma * rng.standard_normal((QUERIES, DIM)))
    return data, queries


def make_set(key):
    """(data, queries, extra vectors for the add) of a set, the same in every process."""
    rng = np.random.default_rng(7)
    if key == "dup5k":
        data, queries = near_copies(DOCS // 20, 20, rng)
    elif key == "clumps":
        data, queries = clumps(DOCS // 20, 20, rng)
    elif key == "dup1k":
        data, queries = near_copies(1000, 20, rng)
    elif key == "tight":
        data = clustered(DOCS + ADDED * ADD_ROUNDS, 64, 0.3, rng)
        data, extra = data[:DOCS], data[DOCS:]
        queries = unit(data[rng.integers(0, DOCS, QUERIES)] + 0.003 * rng.standard_normal((QUERIES, DIM)))
        return data, queries, extra
    elif key == "copies":
        base = clustered(DOCS // 4, 50, 0.6, rng)
        data = np.concatenate([base] * 4)
        queries = unit(base[rng.integers(0, len(base), QUERIES)] + 0.03 * rng.standard_normal((QUERIES, DIM)))
    elif key == "iso":
        data = rng.standard_normal((ISO_DOCS + ADDED * ADD_ROUNDS, DIM)).astype(np.float32)
        data, extra = data[:ISO_DOCS], data[ISO_DOCS:]
        return data, rng.standard_normal((QUERIES, DIM)).astype(np.float32), extra
    else:
        raise SystemExit(f"unknown set {key}")
    extra = unit(data[rng.integers(0, len(data), ADDED * ADD_ROUNDS)]
                 + 0.48 / np.sqrt(DIM) * rng.standard_normal((ADDED * ADD_ROUNDS, DIM)))
    return data, queries, extra


NAMES = {"clumps": "clumped embeddings 5k x 20", "dup5k": "near-copies 5k x 20", "dup1k": "near-copies 1k x 20", "tight": "64 tight clusters",
         "copies": "4 exact copies", "iso": "isotropic"}


def thresholds(data, queries):
    scores = queries @ data.T
    return np.partition(-scores, TOP_K - 1, axis=1)[:, TOP_K - 1] * -1


def recall(data, queries, limits, found):
    hits = 0
    for q, ids, limit in zip(queries, found, limits):
        ids = np.asarray(ids[:TOP_K], dtype=np.int64)
        hits += int(np.sum(data[ids] @ q >= limit - 1e-6 * max(1.0, abs(limit))))
    return hits / (len(queries) * TOP_K)


def timed_queries(query, queries):
    query(queries[0])
    best = 0.0
    for _ in range(PASSES):
        start = time.perf_counter()
        found = [query(q) for q in queries]
        best = max(best, len(queries) / (time.perf_counter() - start))
    return found, best


def own_share(query, data, rng):
    """Share of sampled documents whose search by their own vector answers them (or an exact
    copy of their vector, which ties with them) first."""
    picks = rng.choice(len(data), min(OWN_SAMPLES, len(data)), replace=False)
    hits = 0
    for p in picks:
        ids = query(data[p])
        hits += len(ids) > 0 and np.array_equal(data[int(ids[0])], data[p])
    return hits / len(picks)


def group_reach(query, data, rng):
    """Per sampled group (a base, among the first 1/20 of the rows, which the near-copy sets hold
    the bases in, searched by its stored vector for GROUP_K): how many of its exact top GROUP_K
    come back (ties with the GROUP_K-th best count). Answers the count of groups that get fewer
    than half of them back (not reached) and the fewest any group got."""
    picks = rng.choice(max(1, len(data) // 20), min(GROUPS, max(1, len(data) // 20)), replace=False)
    fewest, missed = GROUP_K, 0
    for p in picks:
        scores = data @ data[p]
        limit = -np.partition(-scores, GROUP_K - 1)[GROUP_K - 1]
        ids = np.asarray(query(data[p], GROUP_K)[:GROUP_K], dtype=np.int64)
        hits = int(np.sum(scores[ids] >= limit - 1e-6 * max(1.0, abs(limit)))) if len(ids) else 0
        fewest = min(fewest, hits)
        missed += hits < GROUP_K // 2
    return missed, fewest


def side_module(key):
    import pyarrow as pa
    import _nyvalo_sdk as sdk

    data, queries, extra = make_set(key)
    limits = thresholds(data, queries)
    os.environ.pop("NYVALO_HNSW_EF_SEARCH", None)
    with tempfile.TemporaryDirectory() as folder:
        db = sdk.local(os.path.join(folder, "db"))
        start, cpu = time.perf_counter(), time.process_time()
        table = db.create_table("g", mode="vector")
        table.add_arrow(pa.table({"text": ["v"] * len(data), "embedding": list(data)}))
        table.search("", top_k=TOP_K, strategy="dense", query_vector=queries[0])
        build, build_cpu = time.perf_counter() - start, time.process_time() - cpu

        def query(q, k=TOP_K):
            return table.search("", top_k=k, strategy="dense", query_vector=q).to_pandas()["id"]

        sweep = {}
        for breadth in BREADTHS:
            os.environ["NYVALO_HNSW_EF_SEARCH"] = str(breadth)
            found, qps = timed_queries(query, queries)
            sweep[breadth] = (recall(data, queries, limits, found), qps)
        os.environ.pop("NYVALO_HNSW_EF_SEARCH", None)
        found, qps = timed_queries(query, queries)
        out = {"build": build, "build_cpu": build_cpu, "recall": recall(data, queries, limits, found), "qps": qps,
               "sweep": sweep, "own": own_share(query, data, np.random.default_rng(5)), "docs": len(data),
               "groups": group_reach(query, data, np.random.default_rng(3))}
        adds = []
        for part in np.split(extra, ADD_ROUNDS):
            start = time.perf_counter()
            table.add_arrow(pa.table({"text": ["v"] * len(part), "embedding": list(part)}))
            table.search("", top_k=TOP_K, strategy="dense", query_vector=queries[0])
            adds.append((time.perf_counter() - start) * 1e3 * 1000 / len(part))
        out["add_ms_per_1k"] = min(adds)
        return out


def side_peer(key):
    import hnswlib

    data, queries, extra = make_set(key)
    limits = thresholds(data, queries)
    index = hnswlib.Index(space="ip", dim=DIM)
    start, cpu = time.perf_counter(), time.process_time()
    index.init_index(max_elements=len(data) + len(extra), M=16, ef_construction=200, random_seed=7)
    index.set_num_threads(THREADS)
    index.add_items(data, np.arange(len(data)))
    build, build_cpu = time.perf_counter() - start, time.process_time() - cpu
    index.set_num_threads(1)

    def query(q, k=TOP_K):
        return index.knn_query(q, k=k)[0][0]

    sweep = {}
    for ef in PEER_EFS:
        index.set_ef(ef)
        found, qps = timed_queries(query, queries)
        sweep[ef] = (recall(data, queries, limits, found), qps)
    index.set_ef(64)
    out = {"build": build, "build_cpu": build_cpu, "recall": sweep[64][0], "qps": sweep[64][1], "sweep": sweep,
           "own": own_share(query, data, np.random.default_rng(5)), "docs": len(data),
           "groups": group_reach(query, data, np.random.default_rng(3))}
    adds = []
    for at, part in enumerate(np.split(extra, ADD_ROUNDS)):
        index.set_num_threads(THREADS)
        start = time.perf_counter()
        first = len(data) + at * len(part)
        index.add_items(part, np.arange(first, first + len(part)))
        index.set_num_threads(1)
        query(queries[0])
        adds.append((time.perf_counter() - start) * 1e3 * 1000 / len(part))
    out["add_ms_per_1k"] = min(adds)
    return out


def own_misses(result):
    """The sampled documents that were not the top hit of their own vector."""
    return round((1.0 - result["own"]) * min(OWN_SAMPLES, result["docs"]))


def run_side(side, key, module_path):
    env = dict(os.environ)
    if module_path:
        env["PYTHONPATH"] = module_path
    proc = subprocess.run([sys.executable, __file__, "--side", side, key], env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else f"exit {proc.returncode}"}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def peer_qps_at(peer, target):
    """The peer's q/s at its smallest ef whose recall reaches `target` (None when none does)."""
    for ef in PEER_EFS:
        r, qps = peer["sweep"][str(ef)]
        if r >= target:
            return ef, qps
    return None


def print_curves(name, new, peer):
    """Both sides' recall and q/s per breadth (ef), and for each of this module's breadths the ratio
    of its q/s to the peer's at equal recall; then the best of those ratios among the breadths whose
    recall is within 0.01 of the peer's at ef 64."""
    print(f"  breadth {name:>4s} recall    q/s   peer recall    q/s   {name}/peer at equal recall")
    fair = []
    for breadth in sorted(set(BREADTHS) | set(PEER_EFS)):
        mine, theirs = new["sweep"].get(str(breadth)), peer["sweep"].get(str(breadth))
        cells = f"  {breadth:7d}  " + (f"{mine[0]:10.3f} {mine[1]:6.0f}" if mine else " " * 17)
        cells += f"   {theirs[0]:11.3f} {theirs[1]:6.0f}" if theirs else " " * 21
        if mine:
            equal = peer_qps_at(peer, mine[0])
            cells += f"   {mine[1] / equal[1]:.2f} (peer ef {equal[0]})" if equal else "   peer never reaches it"
            if equal and mine[0] >= peer["recall"] - 0.01:
                fair.append((mine[1] / equal[1], breadth))
        print(cells.rstrip())
    if fair:
        ratio, breadth = max(fair)
        print(f"  best ratio at equal recall within 0.01 of the peer's at ef 64: {ratio:.2f} (breadth {breadth})")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--side":
        side, key = sys.argv[2], sys.argv[3]
        print(json.dumps(side_peer(key) if side == "peer" else side_module(key)))
        return
    cpus = sorted(os.sched_getaffinity(0))[:THREADS]
    os.sched_setaffinity(0, cpus)
    print(f"{DOCS} docs (isotropic {ISO_DOCS}), {DIM}-d, {THREADS} threads (CPUs {cpus}), {QUERIES} queries, "
          f"default breadth; load {os.getloadavg()[0]:.1f}")
    current = os.environ.get("PYTHONPATH", "")
    for key in SETS:
        sides = [("new", current), ("peer", current)] + ([("old", OLD)] if OLD else [])
        results = {name: run_side("peer" if name == "peer" else "module", key, path) for name, path in sides}
        print(f"{NAMES[key]}:")
        for name, r in results.items():
            if "error" in r:
                print(f"  {name:4s} failed: {r['error']}")
                continue
            print(f"  {name:4s} build {r['build']:6.1f} s ({r['build_cpu']:6.1f} s CPU)  recall@10 {r['recall']:.3f}  "
                  f"own top-1 {r['own']:.3f} ({own_misses(r)} misses)  groups under half {r['groups'][0]} (fewest {r['groups'][1]})  {r['qps']:6.0f} q/s  add {r['add_ms_per_1k']:6.0f} ms per 1,000")
        new, peer = results.get("new", {}), results.get("peer", {})
        if "error" not in new and "error" not in peer:
            equal = peer_qps_at(peer, new["recall"])
            at = f"peer ef {equal[0]} {equal[1]:.0f} q/s -> ratio {new['qps'] / equal[1]:.2f}" if equal else "peer never reaches it"
            print(f"  new/peer: build {new['build'] / peer['build']:.2f}, recall {new['recall'] / max(peer['recall'], 1e-9):.2f}, "
                  f"q/s at ef 64 {new['qps'] / peer['qps']:.2f}; q/s at equal recall: {at}")
            print_curves("new", new, peer)
        old = results.get("old")
        if old and "error" not in old and "error" not in new:
            print(f"  new/old: add {new['add_ms_per_1k'] / old['add_ms_per_1k']:.2f}, build {new['build'] / old['build']:.2f}")
        if old and "error" not in old and "error" not in peer:
            print_curves("old", old, peer)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
