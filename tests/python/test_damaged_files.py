"""Damage never answers wrong in silence. One file of a table is flipped, cut, replaced by another
table's file of the same name or deleted; the reopened table then either answers every row right
(each row is found by its own word and its own vector through BM25, dense, hybrid and SQL) or
refuses, naming the file. Also: a damaged deleted-id file, a segment that is not the one its
manifest lists, a damaged view file and a removed lock file."""
import json
import math
import os
import random
import shutil
import subprocess
import sys
import textwrap

import pyarrow as pa
import pytest

import _nyvalo_sdk as sdk

ROWS_PER_BATCH = {"t": 40, "o": 25}  # the damaged table and the one whose files replace its own
BATCHES = 3
DIM = 8


def word(i):
    """A word of its own for row i (letters only, so that it stays one token)."""
    s, i = "", i + 1
    while i:
        i, r = divmod(i - 1, 26)
        s += chr(97 + r)
    return "zq" + s


def vectors(seed, n):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
        norm = math.sqrt(sum(x * x for x in v))
        out.append([x / norm for x in v])
    return out


def rows_of(table):
    n = ROWS_PER_BATCH[table] * BATCHES
    first = 0 if table == "t" else 1000  # the other table's words are not this one's
    return [(word(first + i), v) for i, v in enumerate(vectors(first + 7, n))]


TURBOQUANT = {"NYVALO_VECTOR_CODEC": "turboquant_ip"}  # the "turboquant" kind: a normal table with codes


def fill(path, kind):
    db = sdk.local(str(path))
    for table in ("t", "o"):
        rows = rows_of(table)
        per = ROWS_PER_BATCH[table]
        if kind == "bulk":
            db.begin_bulk_ingest(table)
        for b in range(BATCHES):
            part = rows[b * per:(b + 1) * per]
            if kind == "bulk":
                db.table(table).add_arrow(pa.table({"text": [f"{w} common" for w, _ in part],
                                                    "embedding": [v for _, v in part]}))
            else:
                db.table(table).add([{"text": f"{w} common", "vector": v, "sparse": {w: 1.0}} for w, v in part])
        if kind == "bulk":
            db.finish_bulk_ingest(table)
        else:
            db.sql(f"COMPACT TABLE {table} FULL")  # the damaged segment is a merged one
    del db


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """One folder per table kind, filled once and copied by every case."""
    out = {}
    for kind in ("normal", "bulk", "turboquant"):
        path = tmp_path_factory.mktemp(kind) / "db"
        saved = {key: os.environ.get(key) for key in TURBOQUANT}
        if kind == "turboquant":
            os.environ.update(TURBOQUANT)
        try:
            fill(path, kind)
        finally:
            for key, value in saved.items():
                if value is None:
                    os.environ.pop(key, None)
                else:
                    os.environ[key] = value
        out[kind] = path
    return out


def ids_of(results):
    return list(results.to_pandas()["id"])


class Asker:
    """Asks one question at a time and sorts the outcome: right, refused naming one of the files
    (an error that names none is wrong), or wrong."""

    def __init__(self, names):
        self.names, self.asked, self.refused, self.wrong = names, 0, 0, []

    def __call__(self, how, call, expected):
        self.asked += 1
        try:
            got = call()
        except (RuntimeError, ValueError, OSError) as e:
            if any(name in str(e) for name in self.names):
                self.refused += 1
            else:
                self.wrong.append((how, str(e)))
            return
        if got != expected:
            self.wrong.append((how, expected, got))


def answers(db, kind, name):
    """Every way a row of t is asked for: (asked, refused naming the file, wrong) counts, and the
    wrong answers themselves. An error that names the file is a refusal; any other is wrong."""
    table = db.table("t")
    rows = rows_of("t")
    ask = Asker([name])

    ask("count", lambda: db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0], len(rows))
    ask("fetch", lambda: sorted((i, d["text"]) for i, d in db.fetch_documents("t", list(range(len(rows) + 50))).items()),
        [(i, f"{w} common") for i, (w, _) in enumerate(rows)])
    for i, (w, v) in enumerate(rows):
        ask("bm25", lambda: ids_of(table.search(w, top_k=1, strategy="bm25")), [i])
        ask("dense", lambda: ids_of(table.search("", query_vector=v, top_k=1, strategy="dense")), [i])
        ask("hybrid", lambda: ids_of(table.search(w, query_vector=v, top_k=1, strategy="hybrid")), [i])
        ask("sql_bm25", lambda: list(db.sql(f"SELECT id FROM t SPARSE SEARCH text BM25('{w}') LIMIT 1")
                                     .to_pandas()["id"]), [i])
        ask("sql_ann", lambda: list(db.sql(f"SELECT id FROM t VECTOR SEARCH embedding ANN({v}) LIMIT 1")
                                    .to_pandas()["id"]), [i])
        if kind != "bulk":
            ask("sparse", lambda: ids_of(table.search("", sparse={w: 1.0}, top_k=1, strategy="splade")), [i])
    return ask.asked, ask.refused, ask.wrong


def outcome(db, kind, name):
    """"rebuilt" (every answer right), "refused" (every read and the write refused naming the file)
    or "pages refused" (the reads that meet a damaged page refuse naming it, the others are right)."""
    asked, refused, wrong = answers(db, kind, name)
    assert wrong == []
    if refused == 0:
        return "rebuilt"
    if refused < asked:
        return "pages refused"
    try:
        db.table("t").add(["never written over damage"])
    except OSError as e:
        assert str(e).startswith("table t: ") and name in str(e)
        return "refused"
    raise AssertionError("every read refused, the write did not")


def flip(path, other):
    data = bytearray(path.read_bytes())
    at = len(data) // 2
    for k in range(8):
        if at + k < len(data):
            data[at + k] ^= 0xFF
    path.write_bytes(bytes(data))


def truncate(path, other):
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])


def replace(path, other):
    shutil.copyfile(other, path)


def delete(path, other):
    path.unlink()


DAMAGES = [flip, truncate, replace, delete]

# (file, table kinds that have it). The damaged segment is the table's last: the one a normal
# table's three adds were merged into, a bulk table's third.
FILES = [
    ("segments/{seg}.parquet", ("normal", "bulk")),
    ("indexes/{seg}.vectors.bin", ("normal", "bulk")),
    ("indexes/{seg}.vectors.q.bin", ("normal", "bulk")),
    ("indexes/{seg}.bm25.bin", ("normal", "bulk")),
    ("indexes/{seg}.bm25.lex.bin", ("normal", "bulk")),
    ("indexes/{seg}.vectors.hnsw.bin", ("bulk",)),
    ("indexes/shard_00.hnsw.bin", ("normal",)),
    ("indexes/bm25.bin", ("normal",)),
    ("indexes/diskann.bin", ("normal",)),
    ("indexes/sparse.bin", ("normal",)),
    ("indexes/{seg}.vectors.tq.bin", ("turboquant",)),
    ("indexes/bm25.route.bin", ("bulk",)),
]

CASES = [(relative, damage, kind) for relative, kinds in FILES for damage in DAMAGES for kind in kinds]


def segment_of(path):
    names = json.loads((path / "t" / "manifest.json").read_text())["segments"]
    return os.path.splitext(names[-1])[0]


def copied_case(built, tmp_path, kind, relative, needs_other):
    """A copy of the built database of `kind`, the file `relative` of its table "t" and the same
    file of the sibling table "o"; skips a case whose files this kind has not."""
    path = tmp_path / "db"
    shutil.copytree(built[kind], path)
    seg = segment_of(path)
    target = path / "t" / relative.format(seg=seg)
    other = path / "o" / relative.format(seg=seg)
    if not target.exists() or (needs_other and not other.exists()):
        pytest.skip(f"no {target.name} here")
    return path, target, other


@pytest.mark.parametrize("relative,damage,kind", CASES,
                         ids=[f"{kind}-{relative.split('/')[-1]}-{damage.__name__}" for relative, damage, kind in CASES])
def test_a_damaged_file_is_rebuilt_or_refuses_naming_itself(built, tmp_path, monkeypatch, relative, damage, kind):
    if kind == "turboquant":
        for key, value in TURBOQUANT.items():
            monkeypatch.setenv(key, value)
    path, target, other = copied_case(built, tmp_path, kind, relative, damage is replace)
    damage(target, other)

    db = sdk.local(str(path))
    first = outcome(db, kind, target.name)
    if first != "refused":
        # Answers stay right after another open and after a resumed build.
        del db
        db = sdk.local(str(path))
        try:
            db.resume_index_build("t", compact=False)
        except OSError as e:  # a resumed build that meets a damaged page refuses naming it too
            assert target.name in str(e)
        outcome(db, kind, target.name)
    if os.environ.get("NYVALO_DAMAGE_OUTCOMES"):
        with open(os.environ["NYVALO_DAMAGE_OUTCOMES"], "a") as out:
            out.write(f"{kind}\t{relative.format(seg='seg_N')}\t{damage.__name__}\t{first}\n")
    assert sorted(ids_of(db.table("o").search("common", top_k=200, strategy="bm25"))) == (
        list(range(ROWS_PER_BATCH["o"] * BATCHES)))


# ---- long vector files --------------------------------------------------------------------------

LONG_ROWS, LONG_DIM = 16000, 64


def long_vectors():
    rng = random.Random(3)
    return [[rng.gauss(0.0, 1.0) for _ in range(LONG_DIM)] for _ in range(LONG_ROWS)]


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    """Two merged segments of 8,000 rows of 64 values (2 MB vector files, read in several parts;
    the second segment's rows start inside a 2 MiB block of the table's vector store)."""
    path = tmp_path_factory.mktemp("long") / "db"
    db = sdk.local(str(path))
    rows = long_vectors()
    for b in range(16):
        ids = range(b * 1000, (b + 1) * 1000)
        db.table("t").add_arrow(pa.table({"text": [f"row{i} common" for i in ids], "embedding": [rows[i] for i in ids]}))
    del db
    assert json.loads((path / "t" / "manifest.json").read_text())["segments"] == ["seg_00009.parquet",
                                                                                  "seg_00018.parquet"]
    return path, rows


# Where 8 bytes are flipped, from the file's end (the trailer is the checksum), and the report.
LONG_FLIPS = [("seg_00009", 1_000_000, "its vector for row 4093 differs"), ("seg_00018", 1_500_000, "its vector for row 10140 differs"),
              ("seg_00018", 208, "its vector for row 15999 differs"), ("seg_00018", 8, None)]


@pytest.mark.parametrize("segment,from_end,report", LONG_FLIPS)
def test_a_flip_in_any_part_of_a_long_vector_file_is_found_and_rebuilt(long_table, tmp_path, capfd, segment, from_end,
                                                                      report):
    built, rows = long_table
    path = tmp_path / "db"
    shutil.copytree(built, path)
    target = path / "t" / "indexes" / f"{segment}.vectors.bin"
    original = target.read_bytes()
    data = bytearray(original)
    for k in range(8):
        data[len(data) - from_end + k] ^= 0xFF
    target.write_bytes(bytes(data))
    capfd.readouterr()
    db = sdk.local(str(path))
    err = capfd.readouterr().err
    if report is None:  # only the checksum changed: the file is written again without a word
        assert "does not load" not in err
    else:
        assert f"index file {target} does not load ({report}" in err and "rebuilt from the segment" in err
    assert target.read_bytes() == original
    table = db.table("t")
    for i in range(0, LONG_ROWS, 331):
        assert ids_of(table.search("", query_vector=rows[i], top_k=1, strategy="dense")) == [i]


# ---- the deleted-id file ------------------------------------------------------------------------

@pytest.mark.parametrize("when", ["before the open", "while open"])
@pytest.mark.parametrize("kind", ["normal", "bulk"])
@pytest.mark.parametrize("damage", [flip, truncate, "[9,4]", "[4,x]", "[550]", "[3]"],
                         ids=["flip", "truncate", "unordered", "garbled", "ids_never_given", "fewer_than_counted"])
def test_a_damaged_deleted_id_file_refuses_its_table_until_removed(built, tmp_path, kind, damage, when):
    path = tmp_path / "db"
    shutil.copytree(built[kind], path)
    db = sdk.local(str(path))
    assert db.sql("DELETE FROM t WHERE id = 3") == "ok: deleted 1 rows from t"
    assert db.sql("DELETE FROM t WHERE id = 70") == "ok: deleted 1 rows from t"
    if when == "before the open":
        del db
    target = path / "t" / "indexes" / "tombstones.bin"
    if isinstance(damage, str):
        target.write_text(damage)
    else:
        damage(target, None)

    if when == "before the open":
        db = sdk.local(str(path))
    name = str(target)
    calls = [(lambda: db.table("t").search(word(3), strategy="bm25"), RuntimeError),
             (lambda: db.table("t").search("", query_vector=rows_of("t")[3][1], strategy="dense"), RuntimeError),
             (lambda: db.sql("SELECT COUNT(*) FROM t"), ValueError),
             (lambda: db.sql(f"SELECT id FROM t SPARSE SEARCH text BM25('{word(3)}') LIMIT 5"), ValueError),
             (lambda: db.sql("SELECT id FROM t WHERE id >= 0"), ValueError),
             (lambda: db.fetch_documents("t", [3]), OSError),
             (lambda: db.sql("DELETE FROM t WHERE id = 5"), ValueError)]
    if when == "before the open":
        # Met at the open, the damage refuses the table's writes as well.
        calls.append((lambda: db.table("t").add(["not written"]), OSError))
    for call, kind_of_error in calls:
        with pytest.raises(kind_of_error) as refused:
            call()
        assert f"{name}: damaged deleted-id file (" in str(refused.value)
        assert str(refused.value).endswith("removing it reads the table with no deletions")
        if when == "before the open":
            assert str(refused.value).startswith(f"table t: {name}: ")
    assert sorted(ids_of(db.table("o").search("common", top_k=200, strategy="bm25"))) == (
        list(range(ROWS_PER_BATCH["o"] * BATCHES)))
    if when == "before the open":
        del db
    target.unlink()  # the user's way out: the table reads with no deletions
    if when == "before the open":
        db = sdk.local(str(path))
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == len(rows_of("t"))
    assert ids_of(db.table("t").search(word(3), top_k=1, strategy="bm25")) == [3]


def refused_naming(target, call):
    with pytest.raises(Exception) as refused:
        call()
    assert f"{target}: damaged deleted-id file (" in str(refused.value)
    assert str(refused.value).endswith("removing it reads the table with no deletions")


@pytest.mark.parametrize("then", ["compact", "adds", "adds after a read"])
def test_a_deleted_id_file_replaced_while_open_stops_every_merge(tmp_path, then):
    # Replaced by a well-formed file of other ids: merged by it, deleted rows 3 and 4 would be kept
    # and live row 15 dropped for good. A COMPACT and every write refuse naming the file; adds that
    # come after a read took the deletions (the file is read again after each DELETE) go on, but
    # the merges they start refuse, and so does the next open.
    path = tmp_path / "db"
    db = sdk.local(str(path))
    table = db.table("t")
    for b in range(4):
        table.add([f"doc {word(i)}" for i in range(b * 10, b * 10 + 10)])
    db.sql("DELETE FROM t WHERE id = 3 OR id = 4")
    if then == "adds after a read":
        assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 38
    target = path / "t" / "indexes" / "tombstones.bin"
    target.write_text("[15]")
    added = 40
    if then == "compact":
        refused_naming(target, lambda: db.sql("COMPACT TABLE t FULL"))
    else:
        for b in range(4, 14):
            batch = [f"doc {word(i)}" for i in range(b * 10, b * 10 + 10)]
            if then == "adds":
                refused_naming(target, lambda: table.add(batch))
            else:
                assert table.add(batch) == 10
                added += 10
    del db, table
    db = sdk.local(str(path))
    refused_naming(target, lambda: db.sql("SELECT COUNT(*) FROM t"))
    refused_naming(target, lambda: db.table("t").add(["not written"]))
    del db
    target.write_text("[3,4]")  # the ids as they were, but not the engine's own write
    db = sdk.local(str(path))
    refused_naming(target, lambda: db.sql("SELECT COUNT(*) FROM t"))
    del db
    target.unlink()  # the way out: no deletions, and no row lost
    db = sdk.local(str(path))
    assert sorted(db.sql("SELECT id FROM t WHERE id >= 0 LIMIT 1000").to_pandas()["id"]) == list(range(added))


@pytest.mark.parametrize("when", ["before the open", "while open"])
def test_a_changed_id_of_the_deleted_id_file_is_refused(tmp_path, when):
    # One bit that moves a deleted id inside its own segment's range (40 -> 41) would bring row 40
    # back and hide row 41; the file's checksum and the one manifest.json records refuse it.
    path = tmp_path / "db"
    db = sdk.local(str(path))
    db.table("t").add([f"doc {word(i)}" for i in range(60)])
    db.sql("DELETE FROM t WHERE id = 2 OR id = 3 OR id = 40")
    target = path / "t" / "indexes" / "tombstones.bin"
    text = target.read_text()
    assert "[2,3,40]" in text
    if when == "before the open":
        del db
    target.write_text(text.replace("[2,3,40]", "[2,3,41]"))
    if when == "before the open":
        db = sdk.local(str(path))
    for call in (lambda: db.sql("SELECT COUNT(*) FROM t"), lambda: db.fetch_documents("t", [41]),
                 lambda: db.table("t").search(word(41), strategy="bm25"), lambda: db.table("t").add(["x"]),
                 lambda: db.sql("DELETE FROM t WHERE id = 5")):
        refused_naming(target, call)
    # The plain array of earlier builds, under this manifest; then the file as written. A table
    # refused at the open stays refused until the next one.
    for written in ("[2,3,41]", "[2,3,40]", text):
        if when == "before the open":
            del db
        target.write_text(written)
        if when == "before the open":
            db = sdk.local(str(path))
        if written != text:
            refused_naming(target, lambda: db.sql("SELECT COUNT(*) FROM t"))
    assert db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0] == 57


@pytest.mark.parametrize("damage", [flip, truncate, replace])
def test_a_resumed_build_rewrites_a_segment_bm25_file_that_fails_its_check(built, tmp_path, damage):
    path = tmp_path / "db"
    shutil.copytree(built["bulk"], path)
    target = path / "t" / "indexes" / "seg_00002.bm25.bin"
    original = target.read_bytes()
    damage(target, path / "o" / "indexes" / "seg_00002.bm25.bin")
    db = sdk.local(str(path))
    db.resume_index_build("t", compact=False)
    assert db.index_build_status("t").state == "ready"
    assert target.read_bytes() == original


# ---- files of the same shape from elsewhere, version bytes -------------------------------------

def fill_twins(path, kind):
    """Tables t and u of the same shape: the same batches, ids and row counts (every table counts
    from 0), t's texts "alpha doc <word of N>", u's "beta doc <word of N>"."""
    db = sdk.local(str(path))
    for table, text in (("t", "alpha"), ("u", "beta")):
        if kind == "bulk":
            db.begin_bulk_ingest(table)
        for b in range(BATCHES):
            ids = range(b * 20, (b + 1) * 20)
            part = [(f"{text} doc {word(i)}", vectors(i, 1)[0]) for i in ids]
            if kind == "bulk":
                db.table(table).add_arrow(pa.table({"text": [t for t, _ in part], "embedding": [v for _, v in part],
                                                    "cat": [f"c{i % 3}" for i in ids]}))
            else:
                db.table(table).add([{"text": t, "vector": v, "sparse": {text: 1.0 + i}, "cat": f"c{i % 3}"}
                                     for i, (t, v) in zip(ids, part)])
        if kind == "bulk":
            db.finish_bulk_ingest(table)
        else:
            db.sql(f"COMPACT TABLE {table} FULL")
    del db


@pytest.fixture(scope="module")
def twins(tmp_path_factory):
    out = {}
    for kind in ("normal", "bulk"):
        out[kind] = tmp_path_factory.mktemp("twins-" + kind) / "db"
        fill_twins(out[kind], kind)
    return out


def twin_answers(db, kind, names):
    """t's rows by every way asked: each answer right, or an error naming one of the files."""
    n = 20 * BATCHES
    ask = Asker(names)

    ask("count", lambda: db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0], n)
    ask("where", lambda: db.sql("SELECT COUNT(*) FROM t WHERE cat = 'c1'").to_pandas()["count"][0],
        len([i for i in range(n) if i % 3 == 1]))
    ask("group", lambda: sorted(db.sql("SELECT cat, COUNT(*) FROM t GROUP BY cat").to_pandas()["cat"]), ["c0", "c1", "c2"])
    ask("fetch", lambda: sorted((i, d["text"]) for i, d in db.fetch_documents("t", list(range(n))).items()),
        [(i, f"alpha doc {word(i)}") for i in range(n)])
    ask("bm25", lambda: sorted(ids_of(db.table("t").search("alpha", top_k=n + 10, strategy="bm25"))), list(range(n)))
    ask("bm25 other", lambda: ids_of(db.table("t").search("beta", top_k=5, strategy="bm25")), [])
    for i in (0, n // 2, n - 1):
        v = vectors(i, 1)[0]
        ask("bm25 own word", lambda: ids_of(db.table("t").search(word(i), top_k=1, strategy="bm25")), [i])
        ask("dense", lambda: ids_of(db.table("t").search("", query_vector=v, top_k=1, strategy="dense")), [i])
    if kind != "bulk":
        ask("splade", lambda: ids_of(db.table("t").search("", sparse={"alpha": 1.0}, top_k=3, strategy="splade")),
            [n - 1, n - 2, n - 3])
    return ask.refused, ask.wrong


def footer_name_flip(path, other):
    """One byte of a column name in the Parquet footer (outside every page checksum)."""
    data = bytearray(path.read_bytes())
    footer = int.from_bytes(data[-8:-4], "little")
    at = data.rindex(b"cat", len(data) - 8 - footer)
    data[at] ^= 0x01
    path.write_bytes(bytes(data))


def version_and_bit(version_at, old_version):
    """The version byte set to an older, unchecked layout and one more bit flipped in the body."""
    def damage(path, other):
        data = bytearray(path.read_bytes())
        data[version_at] = old_version
        data[len(data) * 3 // 4] ^= 0x04
        path.write_bytes(bytes(data))
    damage.__name__ = f"version_{old_version}_and_bit"
    return damage


def replace_by_segment(stem):
    def damage(path, other):
        shutil.copyfile(path.parent / path.name.replace(path.name.split(".")[0], stem), path)
    damage.__name__ = f"replace_by_{stem}"
    return damage


def unkeyed(damage):
    """The damage, then the lexicon rewritten in the unkeyed layout: "NLEX", its trailer dropped."""
    def rewrite(path, other):
        damage(path, other)
        data = path.read_bytes()
        if data[:4] == b"NLX2":
            path.write_bytes(b"NLEX" + data[4:-8])
    rewrite.__name__ = f"unkeyed_{damage.__name__}"
    return rewrite


def key_byte(key):
    """One byte of a key of the manifest changed (its last letter), so that it reads as another key."""
    def damage(path, other):
        text = path.read_text()
        at = text.index(f'"{key}"') + len(key)
        path.write_text(text[:at] + chr(ord(text[at]) ^ 0x01) + text[at + 1:])
    damage.__name__ = f"key_{key}_byte"
    return damage


def without_checksum(path, other):
    """The manifest as an earlier build wrote it: the same pretty form with no checksum."""
    manifest = json.loads(path.read_text())
    manifest.pop("checksum", None)
    path.write_text(json.dumps(manifest, indent=2))


# (kind, file, damage, what happens). "refused": every read of t refuses naming the file (or the
# manifest whose entry the file disagrees with); "right": every answer right (the file is rebuilt).
SHAPED = [
    ("normal", "segments/{seg}.parquet", replace, "refused"),
    ("bulk", "segments/{seg}.parquet", replace, "refused"),
    ("normal", "segments/{seg}.parquet", footer_name_flip, "refused"),
    ("bulk", "segments/{seg}.parquet", footer_name_flip, "refused"),
    ("normal", "manifest.json", replace, "refused"),
    ("bulk", "manifest.json", replace, "refused"),
    ("normal", "indexes/sparse.bin", version_and_bit(4, 1), "refused"),
    ("bulk", "indexes/seg_00002.bm25.bin", version_and_bit(4, 2), "right"),
    ("normal", "indexes/{seg}.bm25.bin", version_and_bit(4, 2), "right"),
    ("bulk", "indexes/seg_00002.bm25.bin", replace, "right"),
    ("bulk", "indexes/seg_00001.parquet", replace_by_segment("seg_00002"), "refused"),
    ("bulk", "indexes/seg_00001.bm25.bin", replace_by_segment("seg_00002"), "right"),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", replace_by_segment("seg_00002"), "right"),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", replace, "right"),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", flip, "right"),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", unkeyed(replace), "right"),
    ("bulk", "indexes/seg_00001.bm25.lex.bin", unkeyed(replace_by_segment("seg_00002")), "right"),
    ("normal", "manifest.json", key_byte("index_mode"), "refused"),
    ("bulk", "manifest.json", key_byte("index_mode"), "refused"),
    ("bulk", "manifest.json", key_byte("query_mode"), "refused"),
    ("normal", "manifest.json", without_checksum, "right"),
    ("bulk", "manifest.json", without_checksum, "right"),
]


@pytest.mark.parametrize("kind,relative,damage,expected", SHAPED,
                         ids=[f"{k}-{r.split('/')[-1]}-{d.__name__}" for k, r, d, _ in SHAPED])
def test_a_file_of_the_same_shape_or_an_older_version_answers_right_or_refuses(twins, tmp_path, kind, relative,
                                                                               damage, expected):
    path = tmp_path / "db"
    shutil.copytree(twins[kind], path)
    seg = segment_of(path)
    relative = relative.replace("indexes/seg_00001.parquet", "segments/seg_00001.parquet")
    target = path / "t" / relative.format(seg=seg)
    damage(target, path / "u" / relative.format(seg=seg))
    db = sdk.local(str(path))
    refused, wrong = twin_answers(db, kind, [target.name, "manifest.json"])
    assert wrong == []
    assert (refused > 0) == (expected == "refused")
    if os.environ.get("NYVALO_DAMAGE_OUTCOMES"):
        with open(os.environ["NYVALO_DAMAGE_OUTCOMES"], "a") as out:
            out.write(f"{kind}\t{relative.format(seg='seg_N')}\t{damage.__name__}\t{expected}\n")
    assert sorted(ids_of(db.table("u").search("beta", top_k=200, strategy="bm25"))) == list(range(20 * BATCHES))


# ---- a view file --------------------------------------------------------------------------------

def emptied(path, other):
    path.write_text("")


@pytest.mark.parametrize("damage", [flip, truncate, emptied])
def test_a_damaged_view_file_is_contained_to_its_view(built, tmp_path, damage):
    path = tmp_path / "db"
    shutil.copytree(built["normal"], path)
    db = sdk.local(str(path))
    for name, w in (("good", word(3)), ("hurt", word(4))):
        assert db.sql(f"CREATE MATERIALIZED VIEW {name} AS SELECT * FROM t SPARSE SEARCH text BM25('{w}') LIMIT 5"
                      ).startswith(f"ok: created materialized view {name}")
    target = path / "_views" / "hurt" / "data.json"
    damage(target, None)

    listed = db.sql("SHOW MATERIALIZED VIEWS").to_pandas()
    assert listed["view"][0] == "good" and listed["rows"][0] == 1.0
    assert listed["view"][1].startswith(f"hurt (damaged: {target}: ")
    assert math.isnan(listed["rows"][1])
    assert list(db.sql("SELECT id FROM good").to_pandas()["id"]) == [3]
    with pytest.raises(ValueError, match=f"{target}: "):
        db.sql("SELECT id FROM hurt")
    assert db.sql("DROP MATERIALIZED VIEW hurt") == "ok: dropped materialized view hurt"
    assert db.sql("SHOW MATERIALIZED VIEWS").to_pandas() == {"view": ["good"], "rows": [1.0]}


# ---- the lock file ------------------------------------------------------------------------------

def test_a_removed_lock_file_admits_no_second_writer(tmp_path):
    path = tmp_path / "db"
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys
        import _nyvalo_sdk as sdk
        db = sdk.local(sys.argv[1])
        db.table("t").add(["written by the holder"])
        print("ready", flush=True)
        sys.stdin.readline()
        db.table("t").add(["written after the lock file went"])
        print("done", flush=True)
        sys.stdin.readline()
    """), str(path)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "ready"
        (path / "nyvalo.lock").unlink()
        other = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys
            import _nyvalo_sdk as sdk
            try:
                sdk.local(sys.argv[1]).table("t").add(["a second writer"])
                print("opened")
            except OSError as e:
                print(e)
        """), str(path)], capture_output=True, text=True, timeout=60)
        assert f"database {path} is already open" in other.stdout
        with pytest.raises(OSError, match=f"database {path} is already open"):
            sdk.local(str(path))
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "done"
    finally:
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(timeout=60)
    db = sdk.local(str(path))
    assert {i: d["text"] for i, d in db.fetch_documents("t", [0, 1, 2]).items()} == {
        0: "written by the holder", 1: "written after the lock file went"}


@pytest.mark.parametrize("kind,relative", [("bulk", "indexes/{seg}.vectors.hnsw.bin"),
                                           ("bulk", "indexes/{seg}.vectors.bin"),
                                           ("normal", "indexes/{seg}.vectors.bin"),
                                           ("normal", "indexes/{seg}.bm25.bin")])
def test_bytes_flipped_anywhere_in_a_segment_file_never_answer_wrong(built, tmp_path, kind, relative):
    # A file of vectors and links decodes whatever its floats hold: only a check against the
    # segment's own rows (or the vector file beside a graph) shows the change.
    for tenth in range(1, 10):
        path = tmp_path / f"db{tenth}"
        shutil.copytree(built[kind], path)
        target = path / "t" / relative.format(seg=segment_of(path))
        data = bytearray(target.read_bytes())
        at = len(data) * tenth // 10
        for k in range(8):
            data[at + k] ^= 0xFF
        target.write_bytes(bytes(data))
        db = sdk.local(str(path))
        assert outcome(db, kind, target.name) == "rebuilt", at
        del db


# ---- files removed, replaced or damaged while the database is open -----------------------------

def rows_in(result, *columns):
    table = result.to_pandas()
    return sorted(zip(*(list(table[c]) for c in columns)))


def read_answers(db):
    """Every read of t a user makes, by name: SELECT, COUNT, GROUP BY, fetch and the searches of a
    few rows by their own word and vector. Each is a value, or the text of the error it raised."""
    table = db.table("t")
    rows = rows_of("t")
    asks = {
        "count": lambda: int(db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]),
        "select": lambda: rows_in(db.sql("SELECT id, text FROM t"), "id", "text"),
        "group_by": lambda: rows_in(db.sql("SELECT text, COUNT(*) AS n FROM t GROUP BY text"), "text", "n"),
        "fetch": lambda: sorted((i, d["text"]) for i, d in
                                db.fetch_documents("t", list(range(len(rows) + 10))).items()),
        "common": lambda: sorted(ids_of(table.search("common", top_k=500, strategy="bm25"))),
    }
    for i in range(0, len(rows), 13):
        w, v = rows[i]
        asks[f"bm25 {i}"] = lambda w=w: ids_of(table.search(w, top_k=3, strategy="bm25"))
        asks[f"dense {i}"] = lambda v=v: ids_of(table.search("", query_vector=v, top_k=3, strategy="dense"))
        asks[f"hybrid {i}"] = lambda w=w, v=v: ids_of(table.search(w, query_vector=v, top_k=3, strategy="hybrid"))
    return answered(asks)


def answered(asks):
    """Each ask's answer, or ("refused", message) for an ask the engine refused."""
    out = {}
    for how, ask in asks.items():
        try:
            out[how] = ask()
        except (RuntimeError, ValueError, OSError) as e:
            out[how] = ("refused", str(e))
    return out


def removed(path, other):
    path.unlink()


def swapped(path, other):
    """The file replaced by the other table's file of the same name, as a new file (a rename over
    it), the way a copy tool or an editor puts a file in place."""
    staged = path.with_name(path.name + ".staged")
    shutil.copyfile(other, staged)
    os.replace(staged, path)


# Damages of the file itself (the same inode, so a map taken before sees them): it is cut short
# or bytes in its middle are written over.
def cut_to_zero(path, other):
    os.truncate(path, 0)


def cut_to_half(path, other):
    os.truncate(path, path.stat().st_size // 2)


def overwritten(path, other):
    with open(path, "r+b") as f:
        f.seek(path.stat().st_size // 2)
        f.write(b"\xff" * 8)


# The files an open table reads again after the open: the manifest and those above but the
# learned-sparse and DiskANN files and the TurboQuant table's vector file.
WHILE_OPEN_FILES = [("manifest.json", ("normal", "bulk"))] + [
    (relative, kinds) for relative, kinds in FILES
    if relative not in ("indexes/diskann.bin", "indexes/sparse.bin") and "turboquant" not in kinds]
WHILE_OPEN = [pytest.param(relative, damage, kind, id=f"{kind}-{relative.split('/')[-1]}-{damage.__name__}")
              for relative, kinds in WHILE_OPEN_FILES
              for damage in (removed, swapped, cut_to_zero, cut_to_half, overwritten) for kind in kinds]


@pytest.mark.parametrize("relative,damage,kind", WHILE_OPEN)
def test_a_file_removed_replaced_or_damaged_while_open_never_answers_wrong(built, tmp_path, relative, damage, kind):
    path, target, other = copied_case(built, tmp_path, kind, relative, damage is swapped)
    db = sdk.local(str(path))
    before = read_answers(db)
    assert not any(isinstance(v, tuple) and v[:1] == ("refused",) for v in before.values()), before
    damage(target, other)
    after = read_answers(db)
    wrong = {how: (before[how], got) for how, got in after.items()
             if got != before[how] and not (isinstance(got, tuple) and got[:1] == ("refused",)
                                            and target.name in got[1])}
    assert not wrong, {how: f"before {str(was)[:60]} now {str(got)[:160]}" for how, (was, got) in wrong.items()}
    # The other table never notices.
    assert sorted(ids_of(db.table("o").search("common", top_k=200, strategy="bm25"))) == (
        list(range(ROWS_PER_BATCH["o"] * BATCHES)))


BIG_ROWS, BIG_DIM = 3000, 64  # files of several hundred KB: read through maps, not copies


@pytest.fixture(scope="module")
def big_bulk(tmp_path_factory):
    path = tmp_path_factory.mktemp("big") / "db"
    db = sdk.local(str(path))
    rows = long_vectors()[:BIG_ROWS]
    db.begin_bulk_ingest("t")
    for b in range(2):
        ids = range(b * BIG_ROWS // 2, (b + 1) * BIG_ROWS // 2)
        db.table("t").add_arrow(pa.table({"text": [f"{word(i)} common" for i in ids],
                                          "embedding": [[x / 10 for x in rows[i][:BIG_DIM]] for i in ids]}))
    db.finish_bulk_ingest("t")
    del db
    return path, rows


@pytest.mark.parametrize("damage", [cut_to_zero, cut_to_half])
@pytest.mark.parametrize("relative", ["segments/{seg}.parquet", "indexes/{seg}.vectors.bin", "indexes/{seg}.bm25.bin",
                                      "indexes/{seg}.vectors.hnsw.bin"])
def test_a_large_file_cut_short_while_open_answers_as_before_or_refuses_naming_it(big_bulk, tmp_path, relative, damage):
    # Past its new end a mapped file has no pages: a read there faults, which must neither end the
    # process nor answer from the zeros it then reads.
    built, rows = big_bulk
    path = tmp_path / "db"
    shutil.copytree(built, path)
    target = path / "t" / relative.format(seg=segment_of(path))
    assert target.stat().st_size > 64 * 1024, target.stat().st_size
    db = sdk.local(str(path))
    table = db.table("t")
    asks = {"count": lambda: int(db.sql("SELECT COUNT(*) FROM t").to_pandas()["count"][0]),
            "select": lambda: rows_in(db.sql("SELECT id, text FROM t"), "id", "text"),
            "fetch": lambda: sorted((i, d["text"]) for i, d in db.fetch_documents("t", list(range(0, BIG_ROWS, 7))).items())}
    for i in range(5, BIG_ROWS, 397):
        asks[f"bm25 {i}"] = lambda i=i: ids_of(table.search(word(i), top_k=3, strategy="bm25"))
        asks[f"dense {i}"] = lambda i=i: ids_of(table.search("", query_vector=[x / 10 for x in rows[i][:BIG_DIM]],
                                                             top_k=3, strategy="dense"))

    before = answered(asks)
    assert not any(isinstance(v, tuple) for v in before.values()), before
    damage(target, None)
    for _ in range(2):  # the read that meets the cut, then the reads after it
        wrong = {how: (before[how], got) for how, got in answered(asks).items()
                 if got != before[how] and not (isinstance(got, tuple) and target.name in got[1])}
        assert not wrong, {how: f"before {str(was)[:60]} now {str(got)[:200]}" for how, (was, got) in wrong.items()}
