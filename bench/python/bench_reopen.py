#!/usr/bin/env python3
"""A table's files, its close and its reopen through the Python module.

NYVALO_BENCH_DOCS (default 100000) documents with 384-d vectors, ~300-byte texts and three string
metadata columns (author, category, sku) go in through add_arrow batches of NYVALO_BENCH_BATCH
(default 1000). Each text holds words of its own besides the common ones, as ids, names and numbers
do in real corpora (a document id, its author's name drawn from a pool that grows with the
documents, a number), so the vocabulary grows with the documents. The close is timed (it writes the
table-level files), then the folder's bytes per file kind against the raw text, metadata and vectors, then
NYVALO_BENCH_REOPENS (default 3) reopens: the open (every table loaded) and the searches, timed
apart. Every reopen answers NYVALO_BENCH_QUERIES (default 20) queries per strategy (dense, diskann,
hybrid, bm25); their ids and scores are compared with the answers given before the close (a close
that catches up the per-segment graphs may change approximate answers) and with the first
reopen's (a difference there fails the run). Graph builds run in parallel, so two runs need not
give the same graphs: compare builds by the figures, not the answers.

Fresh-process opens (NYVALO_BENCH_FRESH_OPENS, default 3, 0 skips them): each open runs in a new
Python process that has imported its modules, then opens the table, answers one hybrid search and
reports the open, the first search (wall and CPU time of every thread of the process) and the
resident memory above the process before the open ("at rest": after the search, with the load's
work done). NYVALO_BENCH_MODULES
("label=site-dir,...") opens the same folder with other builds of the module, one after another in
each round, for an A/B in one run; "label=site-dir=folder" opens that build's own folder instead
(a database folder a run of that build kept: builds that write different file layouts); NYVALO_BENCH_DB reuses a folder a previous run left (with
NYVALO_BENCH_KEEP=1) instead of building one, NYVALO_BENCH_PEER_DIR the peers' folders of such a run (those present). With NYVALO_BENCH_PEERS=1 the same documents also go
(their texts and vectors, without the metadata) into tantivy + hnswlib (M 16, ef_construction 200),
LanceDB and DuckDB, whose fresh opens (with one
text and one vector search) are measured in the same rounds.
"""
import collections
import json
import os
import random
import shutil
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import _nyvalo_sdk as sdk
# The data and the file kinds of the batched-ingest benchmark, so the figures compare.
from bench_batched_ingest import file_kind, files_of, run_fresh, texts, unit_vectors
from peer_tables import tantivy_text_index

DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
BATCH = int(os.environ.get("NYVALO_BENCH_BATCH", "1000"))
REOPENS = int(os.environ.get("NYVALO_BENCH_REOPENS", "3"))
QUERIES = int(os.environ.get("NYVALO_BENCH_QUERIES", "20"))
STRATEGIES = ("dense", "diskann", "hybrid", "bm25")
FRESH_OPENS = int(os.environ.get("NYVALO_BENCH_FRESH_OPENS", "3"))
MODULES = [item.split("=", 2) for item in os.environ.get("NYVALO_BENCH_MODULES", "").split(",") if item]
PEERS = os.environ.get("NYVALO_BENCH_PEERS") == "1"
REUSE = os.environ.get("NYVALO_BENCH_DB")
PEER_DIR = os.environ.get("NYVALO_BENCH_PEER_DIR")  # peer folders a previous run kept
KEEP = os.environ.get("NYVALO_BENCH_KEEP") == "1"


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def open_in_this_process(kind, path):
    """Opens one store, answers one search, and prints its figures as JSON (run in a fresh process)."""
    qrng = np.random.default_rng(99)
    text = texts(random.Random(5), 1, k=3)[0]
    vector = unit_vectors(qrng, 1)[0]
    if kind == "nyvalo":
        before = rss_bytes()
        t0, c0 = time.perf_counter(), time.process_time()
        db = sdk.local(path)
        table = db.table("docs")
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        table.search(text, top_k=10, strategy="hybrid", query_vector=vector.tolist()).to_pandas()
    elif kind == "tantivy+hnswlib":
        import hnswlib
        import tantivy
        before = rss_bytes()
        t0, c0 = time.perf_counter(), time.process_time()
        index = tantivy.Index.open(os.path.join(path, "tantivy"))
        graph = hnswlib.Index(space="ip", dim=len(vector))
        graph.load_index(os.path.join(path, "hnsw.bin"))
        graph.set_ef(64)
        searcher = index.searcher()
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        searcher.search(index.parse_query(text, ["text"]), 10).hits
        graph.knn_query(vector, k=10)
    elif kind == "lancedb":
        import lancedb
        before = rss_bytes()
        t0, c0 = time.perf_counter(), time.process_time()
        table = lancedb.connect(path).open_table("docs")
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        table.search(vector).limit(10).to_list()
        table.search(text, query_type="fts").limit(10).to_list()
    elif kind == "duckdb":
        import duckdb
        before = rss_bytes()
        t0, c0 = time.perf_counter(), time.process_time()
        con = duckdb.connect(os.path.join(path, "docs.duckdb"))
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        con.execute("SELECT id FROM docs ORDER BY array_inner_product(embedding, ?::FLOAT[384]) DESC LIMIT 10",
                    [vector.tolist()]).fetchall()
    else:
        raise SystemExit(f"unknown store {kind}")
    searched = time.perf_counter() - t0
    print(json.dumps({"open": opened, "search": searched, "cpu": time.process_time() - c0, "rss": rss_bytes() - before}),
          flush=True)


CATEGORIES = [f"category{i}" for i in range(24)]


def documents(rng, nrng, first, n):
    """Documents first..first+n-1: texts with words of their own, vectors and string metadata as an
    Arrow table, and their raw bytes."""
    vectors = unit_vectors(nrng, n)
    body, authors, categories, skus = [], [], [], []
    for i, text in enumerate(texts(rng, n, k=60)):
        doc = first + i
        author = f"name{rng.randrange(doc // 4 + 50)}"
        body.append(f"{text} doc{doc:07d} {author} n{rng.randrange(1_000_000)}")
        authors.append(author)
        categories.append(rng.choice(CATEGORIES))
        skus.append(f"sku-{doc:07d}-{rng.randrange(10_000):04d}")
    raw = vectors.nbytes + sum(len(v) for column in (body, authors, categories, skus) for v in column)
    embedding = pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), vectors.shape[1])
    return pa.table({"text": body, "embedding": embedding, "author": authors, "category": categories,
                     "sku": skus}), raw


def batches_of(docs):
    """The documents of the table, batch by batch (the same on every call)."""
    rng = random.Random(7)
    nrng = np.random.default_rng(7)
    for first in range(0, docs, BATCH):
        yield documents(rng, nrng, first, min(BATCH, docs - first))


def fresh_open(kind, path, site=None):
    return json.loads(run_fresh(__file__, ["--open", kind, path], site))


def build_peers(folder, docs):
    """The documents of the nyvalo table, in tantivy + hnswlib, LanceDB and DuckDB: their folders."""
    import duckdb
    import hnswlib
    import lancedb
    import tantivy
    stores = {}
    batches = [batch.select(["text", "embedding"]) for batch, _ in batches_of(docs)]
    th = os.path.join(folder, "tantivy_hnswlib")
    index = tantivy_text_index(os.path.join(th, "tantivy"))
    writer = index.writer()
    graph = hnswlib.Index(space="ip", dim=384)
    graph.init_index(max_elements=docs, M=16, ef_construction=200)
    first = 0
    for batch in batches:
        body = batch.column("text").to_pylist()
        vectors = batch.column("embedding").combine_chunks().flatten().to_numpy().reshape(-1, 384)
        for i, t in enumerate(body):
            writer.add_document(tantivy.Document(id=first + i, text=t))
        writer.commit()
        graph.add_items(vectors, np.arange(first, first + len(body)))
        first += len(body)
    writer.wait_merging_threads()
    graph.save_index(os.path.join(th, "hnsw.bin"))
    stores["tantivy+hnswlib"] = th
    lance = os.path.join(folder, "lancedb")
    db = lancedb.connect(lance)
    table = None
    first = 0
    for batch in batches:
        batch = batch.append_column("id", pa.array(np.arange(first, first + batch.num_rows, dtype=np.uint64)))
        first += batch.num_rows
        if table is None:
            table = db.create_table("docs", data=batch.rename_columns(["text", "vector", "id"]))
        else:
            table.add(batch.rename_columns(["text", "vector", "id"]))
    table.create_fts_index("text")
    stores["lancedb"] = lance
    duck = os.path.join(folder, "duckdb")
    os.makedirs(duck)
    con = duckdb.connect(os.path.join(duck, "docs.duckdb"))
    con.execute("CREATE TABLE docs (id BIGINT, text VARCHAR, embedding FLOAT[384])")
    first = 0
    for batch in batches:
        ids = pa.array(np.arange(first, first + batch.num_rows, dtype=np.int64))
        first += batch.num_rows
        rows = pa.table({"id": ids, "text": batch.column("text"), "embedding": batch.column("embedding")})
        con.execute("INSERT INTO docs SELECT id, text, embedding::FLOAT[384] FROM rows")
    con.close()
    stores["duckdb"] = duck
    return stores


def fresh_opens(path, raw, peer_stores):
    """Rounds of fresh-process opens of every build and peer: the median of each figure."""
    entries = [(f"nyvalo {label}", "nyvalo", own[0] if own else path, site) for label, site, *own in MODULES]
    entries = entries or [("nyvalo", "nyvalo", path, None)]
    entries += [(kind, kind, folder, None) for kind, folder in peer_stores.items()]
    figures = collections.defaultdict(list)
    for _ in range(FRESH_OPENS):
        for label, kind, folder, site in entries:
            figures[label].append(fresh_open(kind, folder, site))
    peer = None
    if "tantivy+hnswlib" in figures:
        peer = {key: sorted(f[key] for f in figures["tantivy+hnswlib"])[len(figures["tantivy+hnswlib"]) // 2]
                for key in ("open", "search", "cpu", "rss")}
    print(f"  fresh-process opens (median of {FRESH_OPENS}; memory at rest above the process before the open):",
          flush=True)
    for label, _, _, _ in entries:
        med = {key: sorted(f[key] for f in figures[label])[len(figures[label]) // 2]
               for key in ("open", "search", "cpu", "rss")}
        line = (f"    {label:24s} open {med['open']:7.3f} s, first search {med['search']:7.3f} s, "
                f"open + search {med['open'] + med['search']:7.3f} s (CPU {med['cpu']:6.3f} s); memory "
                f"{med['rss'] / 1e6:7.1f} MB ({med['rss'] / raw:4.2f}x raw)")
        if peer is not None and not label.startswith("tantivy"):
            line += (f"; {(med['open'] + med['search']) / max(peer['open'] + peer['search'], 1e-9):5.1f}x (CPU "
                     f"{med['cpu'] / max(peer['cpu'], 1e-9):5.1f}x) and {med['rss'] / max(peer['rss'], 1):4.2f}x "
                     f"tantivy + hnswlib's")
        print(line, flush=True)


def kinds_of(folder):
    out = collections.Counter()
    for path, (_, size, _) in files_of(folder).items():
        out[file_kind(path)] += size
    return out


def answers(table, queries):
    out = []
    for strategy in STRATEGIES:
        for text, vector in queries:
            hits = table.search(text, top_k=10, strategy=strategy, query_vector=vector).to_pandas()
            out.append((strategy, list(hits["id"]), list(hits["score"])))
    return out


def raw_bytes(docs):
    """The raw text, metadata and vector bytes of the first `docs` documents (drawn again)."""
    return sum(raw for _, raw in batches_of(docs))


def build_and_compare(path, queries):
    """Builds the table, closes it and reopens it in this process; whether the reopens agreed."""
    db = sdk.local(path)
    table = db.create_table("docs", mode="hybrid")
    raw = 0
    start = time.perf_counter()
    for batch, batch_raw in batches_of(DOCS):
        raw += batch_raw
        table.add_arrow(batch)
    adds = time.perf_counter() - start
    before = answers(table, queries)
    t0 = time.perf_counter()
    del table
    del db
    close = time.perf_counter() - t0
    kinds = kinds_of(path)
    disk = sum(kinds.values())
    print(f"{DOCS} docs: adds {adds:.1f} s, close {close:.2f} s; disk {disk / 1e6:.1f} MB for {raw / 1e6:.1f} MB "
          f"raw ({disk / raw:.2f}x)", flush=True)
    for kind, size in kinds.most_common():
        if size >= 100_000:
            print(f"    {kind:32s} {size / 1e6:10.3f} MB  {size / raw:6.2f}x raw", flush=True)
    failed = False
    first_answers = None
    for run in range(REOPENS):
        t0 = time.perf_counter()
        db = sdk.local(path)
        table = db.table("docs")
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        after = answers(table, queries)
        searched = time.perf_counter() - t0
        if first_answers is None:
            first_answers = after
            differ = collections.Counter(want[0] for want, got in zip(before, after) if want != got)
            print(f"  answers after the reopen differing from those before the close: "
                  f"{', '.join(f'{s} {differ[s]}/{QUERIES}' for s in STRATEGIES)}", flush=True)
        same = after == first_answers
        failed |= not same
        print(f"  reopen {run + 1}: open {opened:.2f} s, {len(after)} searches {searched:.2f} s; answers "
              f"{'as' if same else 'DIFFER from'} the first reopen's", flush=True)
        if not same:
            for want, got in zip(first_answers, after):
                if want != got:
                    print(f"    {want[0]}: first {want[1][:5]} {want[2][:5]}, now {got[1][:5]} {got[2][:5]}")
                    break
        del table
        del db
    return not failed


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--open":
        open_in_this_process(sys.argv[2], sys.argv[3])
        return
    folder = tempfile.mkdtemp(prefix="nyvalo-reopen-")
    path = REUSE or os.path.join(folder, "db")
    ok = True
    try:
        qrng = np.random.default_rng(99)
        queries = [(t, v.tolist()) for t, v in zip(texts(random.Random(5), QUERIES, k=3), unit_vectors(qrng, QUERIES))]
        if not REUSE:
            ok = build_and_compare(path, queries)
        if PEER_DIR:
            # The peers whose folders the earlier run left (a run may have kept only some).
            peer_stores = {kind: os.path.join(PEER_DIR, name) for kind, name in
                           (("tantivy+hnswlib", "tantivy_hnswlib"), ("lancedb", "lancedb"), ("duckdb", "duckdb"))
                           if os.path.isdir(os.path.join(PEER_DIR, name))}
        else:
            peer_stores = build_peers(folder, DOCS) if PEERS else {}
        if FRESH_OPENS > 0:
            fresh_opens(path, raw_bytes(DOCS), peer_stores)
    finally:
        if KEEP:
            print(f"  folders kept in {folder}", flush=True)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    if not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
