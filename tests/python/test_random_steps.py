"""Seeded random sequences of ordinary calls against a model of the table (random_steps.py): after
every step COUNT(*) and SELECT hold the model's live ids, sampled live rows answer their own word
and vector, deleted rows answer nothing, and no call refuses the table. The "deletes" mix (adds,
adds deleted at once, DELETEs) makes the many small segments and purge merges whose overlapping id
ranges deleted-id counts must follow; the "mixed" mix adds Arrow adds with and without the
caller's ids, compactions, bulk ingests, reopens and children killed or exiting mid-ingest.
bench/python/bench_random_steps.py runs more seeds and steps."""
import os
import shutil
import tempfile

import pytest

import random_steps

# tmpfs when there is one: the sequences sync thousands of small writes.
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


@pytest.fixture
def folder(tmp_path):
    path = tempfile.mkdtemp(prefix="random_steps_", dir=SCRATCH or str(tmp_path))
    yield path
    shutil.rmtree(path, ignore_errors=True)


# Before deletions were counted by the segment that holds each row, "deletes" seeds 6, 13 and 11
# were refused at steps 18, 285 and 424 ("it holds 2 deleted ids of seg_00012.parquet where
# manifest.json records 3").
@pytest.mark.parametrize("mix,seed,steps", [("deletes", 6, 300), ("deletes", 13, 400), ("deletes", 11, 500)] +
                         [("mixed", seed, 300) for seed in range(1, 9)])
def test_random_steps_agree_with_the_model(folder, mix, seed, steps):
    random_steps.run_sequence(folder, seed, steps, random_steps.ALL_KINDS, mix)
