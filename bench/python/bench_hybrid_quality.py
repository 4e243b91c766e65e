#!/usr/bin/env python3
"""Hybrid ranking quality against RRF peers, and hybrid latency of two builds, in one run.

Data made here with known relevant sets: documents with 384-d vectors in clusters and texts drawn
from per-cluster and general vocabularies, and four kinds of queries (30 each):
- keyword: the relevant documents hold the query's rare word; their vectors are unrelated to the
  query vector (which points into some cluster);
- vector: the relevant documents lie close to the query vector; the query's words are general;
- both: the relevant documents hold the rare word and lie moderately near the query vector, among
  documents that hold the word far away and cluster mates without it;
- mixed: two relevant documents of each of the kinds above.

For each system: nDCG@10, per kind and over all queries, and the one-sided relevant documents
kept: relevant documents in the top 10 of exactly one retriever (BM25 of this module, exact dense)
that reach the system's top 10. Systems: this module's hybrid and default searches, for each
build given; an RRF of this module's BM25 list and the exact dense list at several depths; an RRF
of tantivy and exact dense at the same depths; LanceDB's hybrid search with its RRF reranker.
Latency: p50 of the hybrid top-10 search, the builds measured in turn (A B A B) in worker
processes, on the quality table and on a larger table (there also the default, dense and BM25
top-10 searches).

Run with the peer environment's Python, the new build's module first on the path, and the old
build's module folder as an argument:
  PYTHONPATH=<new site-packages> <peer venv>/bin/python bench/python/bench_hybrid_quality.py \
      [--old <folder holding the old _nyvalo_sdk>] [--docs 4000] [--speed-docs 30000] [--seed 42]
"""
import argparse
import json
import math
import os
import tempfile

import numpy as np

from build_worker import run_worker
from peer_tables import lancedb_hybrid_table, tantivy_text_index

TOP_K = 10
RRF_K = 60
DEPTHS = (10, 20, 30, 50, 100)
LIST_DEPTH = 100
DIM = 384
KINDS = ("keyword", "vector", "both", "mixed")


# ---- data ----

def unit(v):
    return (v / np.linalg.norm(v, axis=-1, keepdims=True)).astype(np.float32)


def make_data(n_docs, per_kind, seed=42):
    rng = np.random.default_rng(seed)
    clusters = 40
    centres = unit(rng.standard_normal((clusters, DIM)))
    topic = [[f"t{c}w{i}" for i in range(60)] for c in range(clusters)]
    general = [f"g{i}" for i in range(600)]
    zipf = 1.0 / np.arange(1, 61)
    zipf /= zipf.sum()

    texts, vectors = [], []

    def add(words, vector):
        texts.append(" ".join(words))
        vectors.append(vector)
        return len(texts) - 1

    def near(centre, spread):
        return unit(centre + spread * rng.standard_normal(DIM) / math.sqrt(DIM))

    def background_words(c, n_topic=10, n_general=8):
        return list(rng.choice(topic[c], n_topic, p=zipf)) + list(rng.choice(general, n_general))

    for _ in range(n_docs):
        c = int(rng.integers(clusters))
        add(background_words(c), near(centres[c], 1.0))

    queries = []
    for kind in KINDS:
        for q in range(per_kind):
            word = f"kw{kind[0]}{q}"
            c = int(rng.integers(clusters))
            qvec = near(centres[c], 0.6)
            rel = []

            def keyword_docs(n):
                out = []
                for _ in range(n):
                    other = int(rng.integers(clusters))
                    out.append(add(background_words(other) + [word], near(centres[other], 1.0)))
                return out

            def vector_docs(n):
                return [add(background_words(c), near(qvec, 0.35)) for _ in range(n)]

            if kind == "keyword":
                rel += keyword_docs(4)
                for _ in range(2):  # the word once in a long unrelated text
                    other = int(rng.integers(clusters))
                    add(background_words(other, 40, 30) + [word], near(centres[other], 1.0))
                text = f"{word} {' '.join(rng.choice(general, 2))}"
            elif kind == "vector":
                rel += vector_docs(4)
                text = " ".join(rng.choice(general, 3))
            elif kind == "both":
                for _ in range(4):  # the word, moderately near the query vector
                    rel.append(add(background_words(c) + [word], near(qvec, 0.8)))
                keyword_docs(4)  # the word far away: not relevant
                text = f"{word} {' '.join(rng.choice(topic[c], 2))}"
            else:
                rel += keyword_docs(2)
                rel += vector_docs(2)
                for _ in range(2):
                    rel.append(add(background_words(c) + [word], near(qvec, 0.8)))
                text = f"{word} {' '.join(rng.choice(general, 2))}"
            queries.append({"kind": kind, "text": text, "vector": qvec.tolist(), "relevant": rel})
    return texts, np.stack(vectors), queries


def speed_data(n_docs, seed=7):
    rng = np.random.default_rng(seed)
    words = [f"w{i}" for i in range(20_000)]
    weights = 1.0 / np.arange(1, len(words) + 1)
    weights /= weights.sum()
    texts = [" ".join(rng.choice(words, 24, p=weights)) for _ in range(n_docs)]
    centres = unit(rng.standard_normal((64, DIM)))
    vectors = unit(centres[rng.integers(64, size=n_docs)] + rng.standard_normal((n_docs, DIM)) / math.sqrt(DIM))
    queries = [{"text": " ".join(rng.choice(words[:2000], 3)), "vector": vectors[int(rng.integers(n_docs))].tolist()}
               for _ in range(300)]
    return texts, vectors, queries


# ---- worker: one build of this module ----

WORKER = r'''
import json, sys, time
import numpy as np, pyarrow as pa
import _nyvalo_sdk as sdk
folder, data_file, speed_file, out_file = sys.argv[1:5]
TOP_K = 10

def table_of(db, name, texts, vectors):
    table = db.table(name)
    for start in range(0, len(texts), 5000):
        chunk = vectors[start:start + 5000]
        table.add_arrow(pa.table({"text": texts[start:start + 5000],
                                  "vector": pa.FixedSizeListArray.from_arrays(pa.array(chunk.reshape(-1)), chunk.shape[1])}))
    return table

def p50(search, queries, rounds=1):
    for q in queries[:20]:
        search(q)
    times = []
    for _ in range(rounds):
        for q in queries:
            start = time.perf_counter()
            search(q)
            times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2] * 1e3

data = np.load(data_file, allow_pickle=False)
meta = json.load(open(data_file + ".json"))
db = sdk.local(folder)
quality = table_of(db, "q", meta["texts"], data["vectors"])
out = {"hybrid": [], "default": [], "bm25": []}
for q in meta["queries"]:
    out["hybrid"].append(quality.search(q["text"], query_vector=q["vector"], strategy="hybrid", top_k=TOP_K).to_pandas()["id"])
    out["default"].append(quality.search(q["text"], query_vector=q["vector"], top_k=TOP_K).to_pandas()["id"])
    out["bm25"].append(quality.search(q["text"], strategy="bm25", top_k=100).to_pandas()["id"])
out["p50_quality"] = p50(lambda q: quality.search(q["text"], query_vector=q["vector"], strategy="hybrid", top_k=TOP_K),
                         meta["queries"], rounds=3)
if speed_file != "-":
    sdata = np.load(speed_file, allow_pickle=False)
    smeta = json.load(open(speed_file + ".json"))
    big = table_of(db, "s", smeta["texts"], sdata["vectors"])
    out["p50_speed"] = p50(lambda q: big.search(q["text"], query_vector=q["vector"], strategy="hybrid", top_k=TOP_K),
                           smeta["queries"], rounds=2)
    out["p50_speed_default"] = p50(lambda q: big.search(q["text"], query_vector=q["vector"], top_k=TOP_K),
                                   smeta["queries"], rounds=2)
    out["p50_speed_dense"] = p50(lambda q: big.search(q["text"], query_vector=q["vector"], strategy="dense",
                                                      top_k=TOP_K), smeta["queries"], rounds=2)
    out["p50_speed_bm25"] = p50(lambda q: big.search(q["text"], strategy="bm25", top_k=TOP_K), smeta["queries"],
                                rounds=2)
json.dump(out, open(out_file, "w"))
'''


def run_build(module_dir, folder, data_file, speed_file, tag):
    return run_worker(WORKER, module_dir, [os.path.join(folder, f"db_{tag}"), data_file, speed_file],
                      os.path.join(folder, f"out_{tag}.json"))


# ---- peers ----

def tantivy_lists(texts, queries, depth):
    import tantivy
    index = tantivy_text_index(stored=False)
    writer = index.writer()
    for i, text in enumerate(texts):
        writer.add_document(tantivy.Document(id=i, text=text))
    writer.commit()
    index.reload()
    searcher = index.searcher()
    out = []
    for q in queries:
        hits = searcher.search(index.parse_query(q["text"], ["text"]), depth).hits
        out.append([searcher.doc(addr)["id"][0] for _, addr in hits])
    return out


def lancedb_hybrid(folder, texts, vectors, queries):
    from lancedb.rerankers import RRFReranker
    docs = lancedb_hybrid_table(folder, texts, vectors)
    reranker = RRFReranker(K=RRF_K)
    out = []
    for q in queries:
        hits = (docs.search(query_type="hybrid").vector(np.asarray(q["vector"], np.float32)).text(q["text"])
                .limit(TOP_K).rerank(reranker).to_arrow())
        out.append(hits.column("id").to_pylist())
    return out


# ---- measures ----

def rrf(dense, lexical, depth):
    scores = {}
    for ranked in (dense, lexical):
        for r, d in enumerate(ranked[:depth]):
            scores[d] = scores.get(d, 0.0) + 1.0 / (RRF_K + r + 1)
    # Equal fused scores keep the order of first appearance: the dense entry first.
    return [d for d, _ in sorted(scores.items(), key=lambda e: -e[1])][:TOP_K]


def ndcg(ids, rel):
    dcg = sum(1.0 / math.log2(i + 2) for i, d in enumerate(ids[:TOP_K]) if d in rel)
    ideal = sum(1.0 / math.log2(i + 2) for i in range(min(len(rel), TOP_K)))
    return dcg / ideal


def report(name, answers, queries, one_sided):
    by_kind = {k: [] for k in KINDS}
    kept = {"bm25": 0, "dense": 0}
    for ids, q, sided in zip(answers, queries, one_sided):
        rel = set(q["relevant"])
        by_kind[q["kind"]].append(ndcg(ids, rel))
        top = set(ids[:TOP_K])
        for side in kept:
            kept[side] += len(sided[side] & top)
    every = [v for values in by_kind.values() for v in values]
    cells = " ".join(f"{sum(by_kind[k]) / len(by_kind[k]):.3f}" for k in KINDS)
    print(f"{name:34s} {sum(every) / len(every):.3f}  {cells}  {kept['bm25']:4d} {kept['dense']:4d}", flush=True)
    return sum(every) / len(every), kept


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", help="folder holding the old build's _nyvalo_sdk module")
    parser.add_argument("--docs", type=int, default=4000)
    parser.add_argument("--per-kind", type=int, default=30)
    parser.add_argument("--speed-docs", type=int, default=30000)
    parser.add_argument("--seed", type=int, default=42)
    args = parser.parse_args()
    print(f"load: {os.getloadavg()}", flush=True)
    texts, vectors, queries = make_data(args.docs, args.per_kind, args.seed)
    with tempfile.TemporaryDirectory(prefix="bench_hybrid_quality_") as folder:
        data_file = os.path.join(folder, "data.npz")
        np.savez(data_file, vectors=vectors)
        with open(data_file + ".json", "w") as f:
            json.dump({"texts": texts, "queries": queries}, f)
        speed_file = "-"
        if args.speed_docs > 0:
            stexts, svectors, squeries = speed_data(args.speed_docs)
            speed_file = os.path.join(folder, "speed.npz")
            np.savez(speed_file, vectors=svectors)
            with open(speed_file + ".json", "w") as f:
                json.dump({"texts": stexts, "queries": squeries}, f)

        builds = [("new", None)] + ([("old", args.old)] if args.old else [])
        results = {}
        for round_ in range(2):  # A B A B: the load of the machine falls on both builds alike
            for tag, module_dir in builds:
                out = run_build(module_dir, folder, data_file, speed_file, f"{tag}{round_}")
                results.setdefault(tag, []).append(out)

        exact = [list(np.argsort(-(vectors @ np.asarray(q["vector"], np.float32)), kind="stable")[:LIST_DEPTH])
                 for q in queries]
        exact = [[int(d) for d in ids] for ids in exact]
        ours_bm25 = results["new"][0]["bm25"]
        one_sided = []
        for q, lex, dense in zip(queries, ours_bm25, exact):
            rel = set(q["relevant"])
            a, b = set(lex[:TOP_K]) & rel, set(dense[:TOP_K]) & rel
            one_sided.append({"bm25": a - b, "dense": b - a})
        total = {side: sum(len(s[side]) for s in one_sided) for side in ("bm25", "dense")}
        print(f"{len(texts)} docs, {len(queries)} queries; one-sided relevant documents: {total['bm25']} found by "
              f"BM25 only, {total['dense']} by dense only (each retriever's top {TOP_K})", flush=True)
        print(f"{'system':34s} nDCG@10 {'  '.join(KINDS)}  kept: bm25 dense", flush=True)
        figures = {}
        for tag, _ in builds:
            figures[f"nyvalo {tag} hybrid"] = report(f"nyvalo {tag} hybrid", results[tag][0]["hybrid"], queries, one_sided)
            report(f"nyvalo {tag} default", results[tag][0]["default"], queries, one_sided)
        for depth in DEPTHS:
            report(f"rrf nyvalo bm25 + exact @{depth}", [rrf(d, lx, depth) for d, lx in zip(exact, ours_bm25)], queries,
                   one_sided)
        try:
            tantivy = tantivy_lists(texts, queries, LIST_DEPTH)
            for depth in DEPTHS:
                figures[f"rrf tantivy @{depth}"] = report(f"rrf tantivy + exact @{depth}",
                                                          [rrf(d, lx, depth) for d, lx in zip(exact, tantivy)],
                                                          queries, one_sided)
        except ImportError:
            print("tantivy not installed", flush=True)
        try:
            figures["lancedb"] = report("lancedb hybrid (rrf)", lancedb_hybrid(folder, texts, vectors, queries), queries,
                                        one_sided)
        except ImportError:
            print("lancedb not installed", flush=True)

        for tag, _ in builds:
            runs = results[tag]
            quality_p50 = sorted(r["p50_quality"] for r in runs)
            line = f"nyvalo {tag}: hybrid top-10 p50 {', '.join(f'{v:.3f}' for v in quality_p50)} ms ({len(texts)} docs)"
            if "p50_speed" in runs[0]:
                speed_p50 = [r["p50_speed"] for r in runs]
                line += f"; {args.speed_docs} docs: hybrid {', '.join(f'{v:.3f}' for v in speed_p50)} ms"
                for name in ("default", "dense", "bm25"):
                    values = [r[f"p50_speed_{name}"] for r in runs]
                    line += f", {name} {', '.join(f'{v:.3f}' for v in values)} ms"
            print(line, flush=True)
        print(f"load: {os.getloadavg()}", flush=True)


if __name__ == "__main__":
    main()
