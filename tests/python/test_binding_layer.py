import os
import pathlib
import subprocess
import sys

CASES = pathlib.Path(__file__).resolve().parent / "binding_cases"


def test_binding_cases_pass_against_the_scripted_engine():
    # The scripted engine replaces the module's engine calls for the whole process, so the
    # cases get an interpreter of their own.
    out = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(CASES),
         "--confcutdir", str(CASES), str(CASES)],
        capture_output=True, text=True, cwd=CASES, env=dict(os.environ))
    assert out.returncode == 0, out.stdout[-20000:] + out.stderr[-5000:]
