"""The random-step model test (tests/python/random_steps.py) at length: more seeds and steps than
the suite runs, every step kind switched on or the suite's set.

    PYTHONPATH=build python3 bench/python/bench_random_steps.py [--seeds 1-40] [--steps 600]
        [--mix mixed|deletes|both] [--folder /dev/shm]

Prints one line per sequence (mix, seed, steps, seconds, ok or the first difference) and the
totals; exits 1 when any sequence differs from the model."""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "python"))
import random_steps  # noqa: E402


def seed_list(text):
    out = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        out.extend(range(int(first), int(last or first) + 1))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seeds", default="1-40")
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--mix", default="both", choices=["mixed", "deletes", "both"])
    parser.add_argument("--folder", default="/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
    args = parser.parse_args()
    kinds = random_steps.ALL_KINDS
    mixes = ["mixed", "deletes"] if args.mix == "both" else [args.mix]
    print(f"load {os.getloadavg()[0]:.1f}")
    steps = failed = 0
    start = time.time()
    for mix in mixes:
        for seed in seed_list(args.seeds):
            path = tempfile.mkdtemp(prefix="bench_random_steps_", dir=args.folder)
            began = time.time()
            try:
                random_steps.run_sequence(path, seed, args.steps, kinds, mix)
                outcome = "ok"
            except AssertionError as e:
                outcome = str(e)
                failed += 1
            finally:
                shutil.rmtree(path, ignore_errors=True)
            steps += args.steps
            print(f"{mix} seed {seed} steps {args.steps} {time.time() - began:.1f}s {outcome}", flush=True)
    print(f"{steps} steps in {time.time() - start:.0f}s, {failed} sequences differ")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
