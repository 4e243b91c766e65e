"""Seeded random sequences of a table's ordinary calls, checked after every step against a small
model of what the table holds.

A sequence mixes adds (1-300 documents), Arrow adds with and without the caller's ids, adds deleted
at once, DELETEs of live ids, COMPACT TABLE (FULL), bulk ingests (begin, batches, plain adds
meanwhile, finish with or without compact), reopens, and runs of steps in a child process that
ends by SIGKILL or by an exit without closing anything (a bulk ingest left open); the parent then
reopens the folder. Every document holds a word of its own ("doc <word> common"), a group
("grp", one of seven), its serial as a sortable text ("key") and, on a hybrid table, a unit vector
of its own.

After every step: COUNT(*) = the ids of SELECT = the model's live ids; SELECT DISTINCT of a function
of the group = the live rows' groups; a few live rows (every one at the end of a sequence) are the
only BM25 answer to their word, their own vector's top 1 and fetched with their text; a few deleted
rows answer nothing; a SQL search of the word every row holds, filtered to one group and sorted by
key, answers that group's live rows in order (all of them while the table holds at most the pool of
1,000 rows) and streams the same rows page by page. Searches wait while a bulk ingest is open (the
table refuses them then). Any refusal of the table fails the sequence.

Used by tests/python/test_random_steps.py and bench/python/bench_random_steps.py; run as a script
with "child" it is the child process of a run of steps.
"""
from __future__ import annotations

import dataclasses
import json
import math
import os
import random
import signal
import subprocess
import sys

import pyarrow as pa

import _nyvalo_sdk as sdk

TABLE = "t"
DIM = 16
SAMPLE = 3  # live rows checked by search after each step (all of them at the end)
GROUPS = 7  # the values of a document's "grp" field
POOL = 1000  # the ranking entries an ORDER BY over a search sorts

# Every step kind the driver knows. A kind is chosen only in the state it applies to: the bulk
# kinds while an ingest is open, begin and compaction while none is.
ALL_KINDS = frozenset({
    "add", "add_arrow", "add_delete", "delete", "compact", "compact_full", "reopen", "child",
    "bulk_begin", "bulk_batch", "bulk_batch_ids", "bulk_add", "bulk_add_delete", "bulk_finish",
    "bulk_finish_compact",
})

MIXED = {
    # outside a bulk ingest
    "add": 28, "add_arrow": 8, "add_delete": 18, "delete": 20, "compact": 3, "compact_full": 2,
    "bulk_begin": 3,
    # inside one
    "bulk_batch": 14, "bulk_batch_ids": 10, "bulk_add": 6, "bulk_add_delete": 6, "bulk_finish": 3, "bulk_finish_compact": 3,
    # both
    "reopen": 2, "child": 2,
}
# Adds, adds deleted at once and DELETEs only: many small segments and their purge merges.
DELETES = {"add": 45, "add_delete": 30, "delete": 25}
MIXES = {"mixed": MIXED, "deletes": DELETES}

BULK_KINDS = {"bulk_batch", "bulk_batch_ids", "bulk_add", "bulk_add_delete", "bulk_finish", "bulk_finish_compact"}
BOTH_KINDS = {"delete", "reopen", "child"}


class Mismatch(AssertionError):
    """The table answered otherwise than the model, or refused."""


def word(serial: int) -> str:
    """A word of letters only, one per document serial."""
    s = ""
    n = serial + 1
    while n:
        n, r = divmod(n - 1, 26)
        s = chr(97 + r) + s
    return "w" + s + "z"


def group(serial: int) -> str:
    return f"G{serial % GROUPS}"


def key(serial: int) -> str:
    return f"{serial:09d}"


def unit_vector(serial: int) -> list[float]:
    rng = random.Random(serial * 7919 + 13)
    v = [rng.gauss(0.0, 1.0) for _ in range(DIM)]
    norm = math.sqrt(sum(x * x for x in v))
    return [x / norm for x in v]


@dataclasses.dataclass
class Model:
    """What the table holds: live and deleted ids with the serial of their document."""
    hybrid: bool
    live: dict = dataclasses.field(default_factory=dict)     # id -> serial
    deleted: dict = dataclasses.field(default_factory=dict)  # id -> serial
    next_id: int = 0
    next_serial: int = 0
    bulk: bool = False

    def to_json(self) -> str:
        return json.dumps({**dataclasses.asdict(self), "live": list(self.live.items()),
                           "deleted": list(self.deleted.items())})

    @staticmethod
    def from_json(text: str) -> Model:
        raw = json.loads(text)
        raw["live"] = {int(k): v for k, v in raw["live"]}
        raw["deleted"] = {int(k): v for k, v in raw["deleted"]}
        return Model(**raw)

    def text(self, serial: int) -> str:
        return f"doc {word(serial)} common"

    def new_serials(self, n: int) -> list[int]:
        first = self.next_serial
        self.next_serial += n
        return list(range(first, first + n))

    def given(self, serials: list[int], ids: list[int] | None = None) -> list[int]:
        """Records rows added with the table's ids (or the caller's)."""
        if ids is None:
            ids = list(range(self.next_id, self.next_id + len(serials)))
        for i, s in zip(ids, serials):
            self.live[i] = s
        self.next_id = max(self.next_id, max(ids) + 1)
        return ids

    def delete(self, ids: list[int]) -> int:
        n = 0
        for i in ids:
            if i in self.live:
                self.deleted[i] = self.live.pop(i)
                n += 1
        return n


class Session:
    """An open database on the folder and the model of its table."""

    def __init__(self, path: str, model: Model):
        self.path = path
        self.model = model
        self.db = None
        self.open()

    def open(self):
        self.db = sdk.local(self.path)
        # An ingest left open ends with the process: its acknowledged batches are the table's.
        self.model.bulk = False
        if TABLE in self.db.list_tables() and self.db.bulk_ingest_active(TABLE):
            raise Mismatch("a bulk ingest is still open after a reopen")

    def close(self):
        self.db = None

    def table(self):
        return self.db.table(TABLE)

    # ---- steps --------------------------------------------------------------------------------

    def rows(self, serials: list[int]) -> list:
        m = self.model
        if m.hybrid:
            return [{"text": m.text(s), "grp": group(s), "key": key(s), "vector": unit_vector(s)} for s in serials]
        return [{"text": m.text(s), "grp": group(s), "key": key(s)} for s in serials]

    def arrow(self, serials: list[int], ids: list[int] | None = None) -> pa.Table:
        columns = {"text": [self.model.text(s) for s in serials], "grp": [group(s) for s in serials],
                   "key": [key(s) for s in serials]}
        if self.model.hybrid:
            columns["embedding"] = [unit_vector(s) for s in serials]
        if ids is not None:
            columns = {"id": pa.array(ids, pa.uint64()), **columns}
        return pa.table(columns)

    def delete_sql(self, ids: list[int], expected: int):
        where = " OR ".join(f"id = {i}" for i in ids)
        answer = self.db.sql(f"DELETE FROM {TABLE} WHERE {where}")
        if answer != f"ok: deleted {expected} rows from {TABLE}":
            raise Mismatch(f"DELETE of {ids} answered {answer!r}, expected {expected} deleted")

    def step(self, kind: str, rng: random.Random):
        m = self.model
        if kind in ("add", "bulk_add"):
            n = rng.randint(50, 300) if rng.random() < 0.15 else rng.randint(1, 12)
            serials = m.new_serials(n)
            added = self.table().add(self.rows(serials))
            m.given(serials)
            if added != n:
                raise Mismatch(f"add of {n} answered {added}")
        elif kind in ("add_arrow", "bulk_batch", "bulk_batch_ids"):
            n = rng.randint(50, 300) if rng.random() < 0.15 else rng.randint(1, 30)
            serials = m.new_serials(n)
            ids = None
            if kind == "bulk_batch_ids":
                first = m.next_id + rng.randint(0, 5)
                ids = list(range(first, first + n))
            added = self.table().add_arrow(self.arrow(serials, ids))
            m.given(serials, ids)
            if added != n:
                raise Mismatch(f"add_arrow of {n} answered {added}")
        elif kind in ("add_delete", "bulk_add_delete"):
            serials = m.new_serials(1)
            self.table().add(self.rows(serials))
            [i] = m.given(serials)
            self.delete_sql([i], 1)
            m.delete([i])
        elif kind == "delete":
            if not m.live:
                return
            ids = rng.sample(sorted(m.live), min(len(m.live), rng.randint(1, 6)))
            if m.deleted and rng.random() < 0.2:
                ids.append(rng.choice(sorted(m.deleted)))  # deleted once already: not counted again
            self.delete_sql(ids, m.delete(ids))
        elif kind in ("compact", "compact_full"):
            answer = self.db.sql(f"COMPACT TABLE {TABLE}" + (" FULL" if kind == "compact_full" else ""))
            if not answer.startswith("ok"):
                raise Mismatch(f"{kind} answered {answer!r}")
        elif kind == "bulk_begin":
            self.db.begin_bulk_ingest(TABLE)
            m.bulk = True
        elif kind in ("bulk_finish", "bulk_finish_compact"):
            self.db.finish_bulk_ingest(TABLE, compact=kind == "bulk_finish_compact")
            m.bulk = False
        elif kind == "reopen":
            self.close()
            self.open()
        else:
            raise ValueError(kind)

    # ---- checks -------------------------------------------------------------------------------

    def check(self, rng: random.Random, full: bool = False):
        m = self.model
        if not m.live and not m.deleted:
            return
        count = self.db.sql(f"SELECT COUNT(*) FROM {TABLE}").to_pandas()["count"][0]
        ids = self.db.sql(f"SELECT id FROM {TABLE} WHERE id >= 0 LIMIT 100000000").to_pandas()["id"]
        if count != len(m.live) or sorted(ids) != sorted(m.live):
            got = set(ids)
            raise Mismatch(f"COUNT(*) {count}, SELECT {len(ids)} ids, model {len(m.live)} live; "
                           f"missing {sorted(set(m.live) - got)[:10]}, not expected {sorted(got - set(m.live))[:10]}")
        live = sorted(m.live)
        rows = live if full else rng.sample(live, min(len(live), SAMPLE))
        gone = sorted(m.deleted)
        wanted = rows[:SAMPLE] + gone[-1:]
        fetched = self.db.fetch_documents(TABLE, wanted)
        expected = {i: m.text(m.live[i]) for i in wanted if i in m.live}
        if {i: d["text"] for i, d in fetched.items()} != expected:
            raise Mismatch(f"fetch_documents({wanted}) answered {sorted(fetched)}, expected {sorted(expected)}")
        groups = self.db.sql(f"SELECT DISTINCT lower(grp) AS g FROM {TABLE} LIMIT 100").to_pandas()["g"]
        if sorted(groups) != sorted({group(s).lower() for s in m.live.values()}):
            raise Mismatch(f"SELECT DISTINCT lower(grp) answered {sorted(groups)}")
        if m.bulk:
            return  # searches wait for the end of the ingest
        self.check_sql_search(rng)
        table = self.table()
        for i in rows:
            serial = m.live[i]
            hits = table.search(word(serial), top_k=3, strategy="bm25").to_pandas()["id"]
            if hits != [i]:
                raise Mismatch(f"BM25 on the word of row {i} answered {hits}")
            if m.hybrid:
                hits = table.search("", query_vector=unit_vector(serial), top_k=1, strategy="dense").to_pandas()["id"]
                if hits != [i]:
                    raise Mismatch(f"the vector of row {i} answered {hits} as top 1")
        for i in (gone if full else rng.sample(gone, min(len(gone), 2))):
            hits = table.search(word(m.deleted[i]), top_k=3, strategy="bm25").to_pandas()["id"]
            if hits:
                raise Mismatch(f"BM25 on the word of deleted row {i} answered {hits}")
            if m.hybrid and not full:
                hits = table.search("", query_vector=unit_vector(m.deleted[i]), top_k=3,
                                    strategy="dense").to_pandas()["id"]
                if i in hits:
                    raise Mismatch(f"the vector of deleted row {i} answered {hits}")
        hits = table.search("common", top_k=20, strategy="bm25").to_pandas()["id"]
        if len(hits) != min(20, len(m.live)) or not set(hits) <= set(m.live):
            raise Mismatch(f"BM25 on the word of every row answered {hits}")

    def check_sql_search(self, rng: random.Random):
        m = self.model
        r = rng.randrange(GROUPS)
        query = (f"SELECT id FROM {TABLE} SPARSE SEARCH text BM25('common') WHERE grp = '{group(r)}' "
                 f"ORDER BY key DESC LIMIT 100000")
        got = self.db.sql(query).to_pandas()["id"]
        # Newest document first: the order of their serials.
        members = [i for i, s in sorted(m.live.items(), key=lambda e: -e[1]) if s % GROUPS == r]
        place = {i: n for n, i in enumerate(members)}
        if (any(i not in place for i in got) or [place[i] for i in got] != sorted({place[i] for i in got})
                or (len(m.live) <= POOL and got != members)):
            raise Mismatch(f"the search of group {r} sorted by key answered {len(got)} rows {got[:8]}..., "
                           f"the model {len(members)} of {len(m.live)} live {members[:8]}...")
        size = rng.choice([7, 64])
        streamed = [i for page in self.db.sql_stream(query, batch_size=size) for i in page.to_pandas()["id"]]
        if streamed != got:
            raise Mismatch(f"the stream of the search of group {r} in pages of {size} answered {len(streamed)} "
                           f"rows where the statement answered {len(got)}")


def choose(model: Model, rng: random.Random, kinds: frozenset, weights: dict) -> str:
    allowed = sorted(k for k in kinds if k in weights and (k in BOTH_KINDS or (k in BULK_KINDS) == model.bulk))
    return rng.choices(allowed, weights=[weights[k] for k in allowed])[0]


def run_steps(session: Session, rng: random.Random, steps: int, kinds: frozenset, weights: dict, log,
              first_step: int = 0, child_steps=(2, 12)) -> int:
    """Runs `steps` steps, each checked; answers the steps counted (a child's steps included)."""
    done = 0
    while done < steps:
        kind = "add" if not session.model.live and not session.model.bulk else choose(session.model, rng, kinds, weights)
        at = first_step + done
        try:
            if kind == "child":
                done += run_child(session, rng, rng.randint(*child_steps), kinds - {"child"}, weights, at)
            else:
                session.step(kind, rng)
                done += 1
            session.check(rng)
        except Mismatch as e:
            raise Mismatch(f"step {at} ({kind}): {e}") from None
        except Exception as e:  # a refusal of the table
            raise Mismatch(f"step {at} ({kind}): refused: {type(e).__name__}: {e}") from None
        log(at, kind)
    return done


def run_child(session: Session, rng: random.Random, steps: int, kinds: frozenset, weights: dict, at: int) -> int:
    """The next steps in a child process that then kills itself or exits (nothing finished or
    closed); the parent reopens and takes over the model the child acknowledged last."""
    how = rng.choice(["kill", "exit"])
    seed = rng.randrange(1 << 30)
    session.close()
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "child", session.path, str(seed), str(steps), how,
         ",".join(sorted(kinds)), json.dumps(weights), str(at)],
        input=session.model.to_json(), capture_output=True, text=True, timeout=600)
    acked = [line for line in child.stdout.splitlines() if line.startswith("{")]
    failed = [line for line in child.stdout.splitlines() if line.startswith("FAIL ")]
    if failed:
        raise Mismatch("in the child: " + failed[-1][5:])
    expected_rc = -signal.SIGKILL if how == "kill" else 0
    if child.returncode != expected_rc or len(acked) != steps:
        raise Mismatch(f"child ({how}) ended with {child.returncode} after {len(acked)} of {steps} steps: "
                       f"{child.stderr[-2000:]}")
    session.model = Model.from_json(acked[-1])
    session.open()
    return steps


def child_main(argv: list[str]):
    path, seed, steps, how, kinds, weights, at = argv
    session = Session(path, Model.from_json(sys.stdin.read()))
    rng = random.Random(int(seed))
    for k in range(int(steps)):
        kind = choose(session.model, rng, frozenset(kinds.split(",")), json.loads(weights))
        if not session.model.live and not session.model.bulk:
            kind = "add"
        try:
            session.step(kind, rng)
            session.check(rng)
        except Exception as e:
            print(f"FAIL step {int(at) + k} ({kind}): {type(e).__name__}: {e}", flush=True)
            os._exit(3)
        print(session.model.to_json(), flush=True)
    if how == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    os._exit(0)


def run_sequence(path: str, seed: int, steps: int, kinds: frozenset = ALL_KINDS, mix: str = "mixed",
                 log=None) -> Model:
    """One seeded sequence of the mix on a new folder; raises Mismatch naming the seed and step of
    the first difference or refusal. Even seeds use a hybrid table, odd ones text only."""
    rng = random.Random(seed)
    session = Session(path, Model(hybrid=seed % 2 == 0))
    if session.model.hybrid:
        session.db.create_table(TABLE, mode="hybrid")
    try:
        run_steps(session, rng, steps, kinds, MIXES[mix], log or (lambda at, kind: None))
        if session.model.bulk:
            session.step("bulk_finish", rng)
        session.step("reopen", rng)
        session.check(rng, full=True)
    except Mismatch as e:
        raise Mismatch(f"{mix} seed {seed}, {e}") from None
    except Exception as e:
        raise Mismatch(f"{mix} seed {seed}, final check: refused: {type(e).__name__}: {e}") from None
    finally:
        session.close()
    return session.model


if __name__ == "__main__" and len(sys.argv) > 1 and sys.argv[1] == "child":
    child_main(sys.argv[2:])
