#!/usr/bin/env python3
"""Ingest one batch at a time through the Python module, as a user loads data.

Three runs, each on a fresh database folder:
  batches  NYVALO_BENCH_DOCS (default 100000) documents with 384-d vectors in add_arrow batches of
           NYVALO_BENCH_BATCH (default 1000): docs/s until searchable (close included, as it writes
           the table-level files), mean batch time of the first and of the last tenth, and the
           folder's size against the raw text and vectors.
  small    NYVALO_BENCH_SMALL_ADDS (default 200) adds of 50 documents through Table.add: bytes the
           process wrote per add (wchar of /proc/self/io) against the batch's raw size, and the
           mean time per add of the first and of the last tenth.
  bm25     NYVALO_BENCH_TEXT_DOCS (default 1000000) text-only documents in add_arrow batches of
           100000: docs/s. With NYVALO_BENCH_OWN_WORDS=1 each text also holds a word of its own (as
           ids, names and numbers do in real corpora), so the vocabulary passes the document count.
           With NYVALO_BENCH_REOPEN_BM25=1 the folder is then opened again, in this process and in
           NYVALO_BENCH_FRESH_OPENS (default 3) fresh processes per build of the module
           (NYVALO_BENCH_MODULES, "label=site-dir,...", as in bench_reopen.py; default this one):
           the open and the first search, wall and CPU time (every thread of the process), median.
"batches" also reports the close on its own (the table-level files it writes), the resident
memory sampled every 50 ms by a thread (its peak during the adds and during the close), and the
bytes the process wrote (wchar of /proc/self/io) over the adds and the close against the raw data,
and per add in the first and the last tenth.
With NYVALO_BENCH_PEERS=1 "batches" and "bm25" also run the same documents through tantivy +
hnswlib (M 16, ef_construction 200) and tantivy alone, on the threads this process may use: each
batch is added and committed (searchable, as an add is), the graph saved at the end.
  footprint NYVALO_BENCH_FOOTPRINT_DOCS (default 5000) documents as in "batches"; the folder's bytes
           per file kind against the raw text and vectors ("batches" prints the same breakdown).
NYVALO_BENCH_RUNS picks runs (comma-separated names; default all). With NYVALO_BENCH_WRITES_BY_KIND=1
the batches and small runs also attribute each add's writes (and the close's) to file kinds, from the folder's files before and
after the add (a new or replaced file counts whole, an appended one by its growth).
"""
import collections
import itertools
import os
import random
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pyarrow as pa

import _nyvalo_sdk as sdk
from peer_tables import tantivy_text_index

DIM = 384
DOCS = int(os.environ.get("NYVALO_BENCH_DOCS", "100000"))
BATCH = int(os.environ.get("NYVALO_BENCH_BATCH", "1000"))
SMALL_ADDS = int(os.environ.get("NYVALO_BENCH_SMALL_ADDS", "200"))
TEXT_DOCS = int(os.environ.get("NYVALO_BENCH_TEXT_DOCS", "1000000"))
FOOTPRINT_DOCS = int(os.environ.get("NYVALO_BENCH_FOOTPRINT_DOCS", "5000"))
RUNS = os.environ.get("NYVALO_BENCH_RUNS", "batches,small,bm25,footprint").split(",")
WRITES_BY_KIND = os.environ.get("NYVALO_BENCH_WRITES_BY_KIND") == "1"
OWN_WORDS = os.environ.get("NYVALO_BENCH_OWN_WORDS") == "1"
FRESH_OPENS = int(os.environ.get("NYVALO_BENCH_FRESH_OPENS", "3"))
MODULES = [item.split("=", 1) for item in os.environ.get("NYVALO_BENCH_MODULES", "").split(",") if item]
PEERS = os.environ.get("NYVALO_BENCH_PEERS") == "1"
THREADS = len(os.sched_getaffinity(0))

WORDS = [f"w{i}" for i in range(20_000)]
CUM_WEIGHTS = list(itertools.accumulate(1.0 / (i + 1) for i in range(len(WORDS))))  # Zipf-like


def texts(rng, n, k=40):
    return [" ".join(rng.choices(WORDS, cum_weights=CUM_WEIGHTS, k=k)) for _ in range(n)]


def unit_vectors(rng, n):
    v = rng.standard_normal((n, DIM), dtype=np.float32)
    v /= np.linalg.norm(v, axis=1, keepdims=True)
    return v


def hybrid_batch(rng, nrng, n):
    """n documents of texts and unit vectors as an Arrow table, and their raw bytes."""
    body = texts(rng, n)
    vectors = unit_vectors(nrng, n)
    raw = sum(len(t) for t in body) + vectors.nbytes
    return pa.table({"text": body, "embedding": pa.FixedSizeListArray.from_arrays(pa.array(vectors.reshape(-1)), DIM)}), raw


def folder_bytes(path):
    total = 0
    for base, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(base, name))
            except OSError:
                pass
    return total


def file_kind(path):
    """A file's kind: its folder under the table and its name with the numbers taken out."""
    name = re.sub(r"\d+", "N", os.path.basename(path))
    parent = os.path.basename(os.path.dirname(path))
    return f"{parent}/{name}" if parent in ("segments", "wal") else name


def files_of(path):
    """Every file under the folder: (inode, size, modification time)."""
    out = {}
    for base, _, files in os.walk(path):
        for name in files:
            full = os.path.join(base, name)
            try:
                st = os.stat(full)
            except OSError:
                continue
            out[full] = (st.st_ino, st.st_size, st.st_mtime_ns)
    return out


def written_by_kind(before, after):
    """Bytes the change from `before` to `after` wrote, per file kind (see the docstring)."""
    out = collections.Counter()
    for path, (inode, size, mtime) in after.items():
        old = before.get(path)
        if old is None or old[0] != inode:
            out[file_kind(path)] += size
        elif size > old[1]:
            out[file_kind(path)] += size - old[1]
        elif mtime != old[2]:
            out[file_kind(path)] += size
    return out


def print_kinds(title, counter, raw, divisor=1):
    print(f"  {title}:", flush=True)
    for kind, size in counter.most_common():
        if size / divisor >= 1000:
            print(f"    {kind:32s} {size / divisor / 1e6:10.3f} MB  {size / raw:6.2f}x raw", flush=True)


def written_bytes():
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def rss_mb():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


class RssSampler:
    """The peak resident memory since the last `take`, sampled every 50 ms by a thread."""

    def __init__(self):
        self.peak = 0.0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.05):
            self.peak = max(self.peak, rss_mb())

    def take(self):
        peak, self.peak = max(self.peak, rss_mb()), rss_mb()
        return peak

    def close(self):
        self.stop.set()
        self.thread.join()


def tenths(times):
    n = max(1, len(times) // 10)
    return sum(times[:n]) / n, sum(times[-n:]) / n


def run_batches(folder, docs=None):
    docs = DOCS if docs is None else docs
    rng = random.Random(7)
    nrng = np.random.default_rng(7)
    db = sdk.local(os.path.join(folder, "db"))
    table = db.create_table("docs", mode="hybrid")
    times = []
    writes = []
    raw = 0
    add_kinds = collections.Counter()
    sampler = RssSampler()
    start = time.perf_counter()
    written_before = written_bytes()
    for first in range(0, docs, BATCH):
        batch, batch_raw = hybrid_batch(rng, nrng, min(BATCH, docs - first))
        raw += batch_raw
        files_before = files_of(os.path.join(folder, "db")) if WRITES_BY_KIND else None
        w0 = written_bytes()
        t0 = time.perf_counter()
        table.add_arrow(batch)
        times.append(time.perf_counter() - t0)
        writes.append((written_bytes() - w0) / batch_raw)
        if WRITES_BY_KIND:
            add_kinds.update(written_by_kind(files_before, files_of(os.path.join(folder, "db"))))
    add_peak = sampler.take()
    steady = rss_mb()
    files_before = files_of(os.path.join(folder, "db")) if WRITES_BY_KIND else None
    written_adds = written_bytes() - written_before
    t0 = time.perf_counter()
    del table
    del db  # the close writes the table-level files
    close = time.perf_counter() - t0
    written = written_bytes() - written_before
    close_kinds = written_by_kind(files_before, files_of(os.path.join(folder, "db"))) if WRITES_BY_KIND else None
    close_peak = sampler.take()
    sampler.close()
    total = time.perf_counter() - start  # includes data generation; reported separately below
    ingest = sum(times)
    first, last = tenths(times)
    disk = folder_bytes(os.path.join(folder, "db"))
    print(f"batches  {docs} docs in batches of {BATCH}: {docs / ingest:,.0f} docs/s in the adds "
          f"({ingest:.1f} s; {total:.1f} s with data generation and close); batch time first tenth "
          f"{first * 1e3:.1f} ms, last tenth {last * 1e3:.1f} ms ({last / first:.2f}x); disk "
          f"{disk / 1e6:.1f} MB for {raw / 1e6:.1f} MB raw ({disk / raw:.2f}x); peak RSS "
          f"{resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3:.0f} MB", flush=True)
    print(f"  close {close:.2f} s; adds and close {ingest + close:.1f} s ({docs / (ingest + close):,.0f} docs/s); "
          f"RSS peak during the adds {add_peak:.0f} MB, after the adds {steady:.0f} MB, peak during the close "
          f"{close_peak:.0f} MB", flush=True)
    print(f"  written over the adds and the close {written / 1e6:.0f} MB ({written / raw:.2f}x raw); per add "
          f"{sum(writes) / len(writes):.2f}x its batch on average (first tenth {tenths(writes)[0]:.2f}x, last "
          f"{tenths(writes)[1]:.2f}x); the adds {written_adds / raw:.2f}x, the close "
          f"{(written - written_adds) / raw:.2f}x", flush=True)
    if WRITES_BY_KIND:
        print_kinds("written by the adds by file kind", add_kinds, raw)
        print_kinds("written by the close by file kind", close_kinds, raw)
    kinds = collections.Counter()
    for path, (_, size, _) in files_of(os.path.join(folder, "db")).items():
        kinds[file_kind(path)] += size
    print_kinds("disk by file kind", kinds, raw)
    if PEERS and docs == DOCS:
        run_batches_peer(os.path.join(folder, "peer"), docs)


def run_batches_peer(folder, docs):
    """The batches run through tantivy + hnswlib: docs/s until searchable and bytes written."""
    import hnswlib
    import tantivy
    rng = random.Random(7)
    nrng = np.random.default_rng(7)
    index = tantivy_text_index(os.path.join(folder, "tantivy"))
    writer = index.writer(num_threads=THREADS)
    graph = hnswlib.Index(space="ip", dim=DIM)
    graph.init_index(max_elements=docs, M=16, ef_construction=200)
    times, raw = [], 0
    written_before = written_bytes()
    for first in range(0, docs, BATCH):
        batch, batch_raw = hybrid_batch(rng, nrng, min(BATCH, docs - first))
        raw += batch_raw
        body = batch.column("text").to_pylist()
        vectors = batch.column("embedding").combine_chunks().flatten().to_numpy().reshape(-1, DIM)
        t0 = time.perf_counter()
        for i, text in enumerate(body):
            writer.add_document(tantivy.Document(id=first + i, text=text))
        writer.commit()
        graph.add_items(vectors, np.arange(first, first + len(body)), num_threads=THREADS)
        times.append(time.perf_counter() - t0)
    t0 = time.perf_counter()
    writer.wait_merging_threads()
    graph.save_index(os.path.join(folder, "hnsw.bin"))
    close = time.perf_counter() - t0
    written = written_bytes() - written_before
    first, last = tenths(times)
    print(f"  tantivy + hnswlib ({THREADS} threads): {docs / (sum(times) + close):,.0f} docs/s with the save "
          f"({sum(times):.1f} s adds, {close:.2f} s save); batch time first tenth {first * 1e3:.1f} ms, last tenth "
          f"{last * 1e3:.1f} ms ({last / first:.2f}x); written {written / 1e6:.0f} MB ({written / raw:.2f}x raw); "
          f"disk {folder_bytes(folder) / 1e6:.1f} MB", flush=True)


def run_footprint(folder):
    run_batches(folder, FOOTPRINT_DOCS)


def run_small(folder):
    rng = random.Random(11)
    nrng = np.random.default_rng(11)
    db = sdk.local(os.path.join(folder, "db"))
    table = db.create_table("docs", mode="hybrid")
    times, ratios = [], []
    kinds = collections.Counter()
    raw_total = 0
    for _ in range(SMALL_ADDS):
        body = texts(rng, 50)
        vectors = unit_vectors(nrng, 50)
        docs = [{"text": t, "vector": v.tolist()} for t, v in zip(body, vectors)]
        raw = sum(len(t) for t in body) + vectors.nbytes
        raw_total += raw
        files_before = files_of(os.path.join(folder, "db")) if WRITES_BY_KIND else None
        before = written_bytes()
        t0 = time.perf_counter()
        table.add(docs)
        times.append(time.perf_counter() - t0)
        ratios.append((written_bytes() - before) / raw)
        if WRITES_BY_KIND:
            kinds.update(written_by_kind(files_before, files_of(os.path.join(folder, "db"))))
    first, last = tenths(times)
    print(f"small    {SMALL_ADDS} adds of 50: bytes written per add {sum(ratios) / len(ratios):.2f}x the raw "
          f"batch on average (first tenth {tenths(ratios)[0]:.2f}x, last {tenths(ratios)[1]:.2f}x); time per add "
          f"first tenth {first * 1e3:.1f} ms, last tenth {last * 1e3:.1f} ms ({last / first:.2f}x)", flush=True)
    if WRITES_BY_KIND:
        print_kinds("written per add by file kind", kinds, raw_total, SMALL_ADDS)


def text_only_batch(rng, first, n):
    """n texts of 30 words, each with a word of its own when NYVALO_BENCH_OWN_WORDS is set."""
    body = texts(rng, n, k=30)
    if OWN_WORDS:
        body = [f"{text} id{first + i:08d}x" for i, text in enumerate(body)]
    return pa.table({"text": body})


def open_text_table(kind, path):
    """Opens a text table, answers one search and prints its figures (run in a fresh process)."""
    query = texts(random.Random(5), 1, k=3)[0]
    t0, c0 = time.perf_counter(), time.process_time()
    if kind == "nyvalo":
        table = sdk.local(path).table("docs")
        opened, opened_cpu = time.perf_counter() - t0, time.process_time() - c0
        table.search(query, top_k=10, strategy="bm25")
    else:
        import tantivy
        index = tantivy.Index.open(path)
        searcher = index.searcher()
        opened, opened_cpu = time.perf_counter() - t0, time.process_time() - c0
        searcher.search(index.parse_query(query, ["text"]), 10).hits
    print(f"{opened} {opened_cpu} {time.perf_counter() - t0} {time.process_time() - c0}", flush=True)


def run_fresh(script, args, site=None):
    """The last line `script` prints when run with `args` in a new Python process; `site` (a site-dir)
    picks the build of the module it imports."""
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join([site, os.path.dirname(os.path.abspath(__file__))])
    out = subprocess.run([sys.executable, os.path.abspath(script), *args], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(args)} failed: {out.stderr[-2000:]}")
    return out.stdout.strip().splitlines()[-1]


def fresh_text_opens(path, tantivy_path):
    """Fresh-process opens of the text table by every build (and of tantivy's index): medians."""
    entries = [(f"nyvalo {label}", "nyvalo", path, site) for label, site in MODULES] or [("nyvalo", "nyvalo", path, None)]
    if tantivy_path:
        entries.append(("tantivy", "tantivy", tantivy_path, None))
    figures = collections.defaultdict(list)
    for _ in range(FRESH_OPENS):
        for label, kind, where, site in entries:
            figures[label].append([float(x) for x in run_fresh(__file__, ["--open-text", kind, where], site).split()])
    print(f"  fresh-process opens (median of {FRESH_OPENS}; CPU of every thread):", flush=True)
    for label, _, _, _ in entries:
        med = [sorted(f[i] for f in figures[label])[len(figures[label]) // 2] for i in range(4)]
        print(f"    {label:24s} open {med[0]:7.3f} s (CPU {med[1]:6.3f} s), open + first search {med[2]:7.3f} s "
              f"(CPU {med[3]:6.3f} s)", flush=True)


def run_bm25(folder):
    rng = random.Random(13)
    db = sdk.local(os.path.join(folder, "db"))
    table = db.create_table("docs", mode="text")
    step = 100_000
    batches = [text_only_batch(rng, first, min(step, TEXT_DOCS - first)) for first in range(0, TEXT_DOCS, step)]
    start = time.perf_counter()
    for batch in batches:
        table.add_arrow(batch)
    del table
    del db
    seconds = time.perf_counter() - start
    print(f"bm25     {TEXT_DOCS} text-only docs{' with a word of their own' if OWN_WORDS else ''} in add_arrow "
          f"batches of {step}: {TEXT_DOCS / seconds:,.0f} docs/s ({seconds:.1f} s, close included)", flush=True)
    reopen = os.environ.get("NYVALO_BENCH_REOPEN_BM25") == "1"
    if reopen:
        t0 = time.perf_counter()
        db = sdk.local(os.path.join(folder, "db"))
        table = db.table("docs")
        opened = time.perf_counter() - t0
        t0 = time.perf_counter()
        table.search(texts(random.Random(5), 1, k=3)[0], top_k=10, strategy="bm25")
        print(f"  reopen in this process: open {opened:.2f} s, first search {time.perf_counter() - t0:.3f} s", flush=True)
        del table
        del db
    if not PEERS:
        if reopen and FRESH_OPENS > 0:
            fresh_text_opens(os.path.join(folder, "db"), None)
        return
    import tantivy
    index = tantivy_text_index(os.path.join(folder, "tantivy"))
    start = time.perf_counter()
    writer = index.writer(num_threads=THREADS)
    first = 0
    for batch in batches:
        for text in batch.column("text").to_pylist():
            writer.add_document(tantivy.Document(id=first, text=text))
            first += 1
        writer.commit()
    writer.wait_merging_threads()
    seconds = time.perf_counter() - start
    print(f"  tantivy ({THREADS} threads): {TEXT_DOCS / seconds:,.0f} docs/s ({seconds:.1f} s, merges included)",
          flush=True)
    t0 = time.perf_counter()
    reopened = tantivy.Index.open(os.path.join(folder, "tantivy"))
    searcher = reopened.searcher()
    searcher.search(reopened.parse_query(texts(random.Random(5), 1, k=3)[0], ["text"]), 10).hits
    print(f"  tantivy reopen + first search {time.perf_counter() - t0:.3f} s", flush=True)
    if reopen and FRESH_OPENS > 0:
        fresh_text_opens(os.path.join(folder, "db"), os.path.join(folder, "tantivy"))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--open-text":
        open_text_table(sys.argv[2], sys.argv[3])
        return 0
    runs = (("batches", run_batches), ("small", run_small), ("bm25", run_bm25), ("footprint", run_footprint))
    for name, run in runs:
        if name not in RUNS:
            continue
        folder = tempfile.mkdtemp(prefix=f"nyvalo-{name}-")
        try:
            run(folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
