"""Runs a benchmark's worker code in a process of its own, with one build's module first on the
path, so that two builds are measured in one run."""
import json
import os
import subprocess
import sys


def run_worker(code, module_dir, args, out_file):
    """Runs `code` (a Python text reading sys.argv[1:]) with `args` and then `out_file` as its
    arguments, `module_dir` (when given) first on the path; answers the JSON it wrote there."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    subprocess.run([sys.executable, "-c", code, *args, out_file], env=env, check=True)
    with open(out_file) as f:
        return json.load(f)
