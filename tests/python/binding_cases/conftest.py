# Builds the scripted engine (fake_engine.cpp) and loads it into this process before the module
# is imported, so every engine call of the module reaches it. The library is cached under the
# temporary folder, keyed by the hash of its sources.
import ctypes
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[2]
sys.path.insert(0, str(HERE.parent))  # blocking_int, shared with the tests of the real engine

from blocking_int import BlockingInt  # noqa: E402


def _build_fake_engine():
    import pyarrow

    sources = [HERE / "fake_engine.cpp"] + sorted((ROOT / "src" / "base").glob("*.cpp"))
    # engine_api.h brings in the engine's records and what they include: any header may count.
    headers = sorted((ROOT / "src").rglob("*.h"))
    digest = hashlib.sha256()
    for path in sources + headers:
        digest.update(path.read_bytes())
    out = pathlib.Path(tempfile.gettempdir()) / f"nyvalo_fake_engine_{digest.hexdigest()[:16]}.so"
    if not out.exists():
        partial = out.with_suffix(f".{os.getpid()}.tmp")
        subprocess.run(
            [os.environ.get("CXX", "g++"), "-std=c++23", "-shared", "-fPIC", "-fvisibility=hidden",
             "-O1", "-w", f"-I{ROOT / 'src'}", "-isystem", pyarrow.get_include(),
             *map(str, sources), "-o", str(partial)],
            check=True)
        partial.replace(out)
    return out


if "_nyvalo_sdk" in sys.modules:
    raise RuntimeError("the scripted engine must be loaded before the module is imported")
ctypes.CDLL(str(_build_fake_engine()), mode=os.RTLD_NOW | os.RTLD_GLOBAL)


@pytest.fixture
def db(tmp_path):
    import _nyvalo_sdk

    return _nyvalo_sdk.local(str(tmp_path / "db"))


@pytest.fixture
def blocking_int():
    return BlockingInt
