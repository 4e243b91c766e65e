import subprocess
import sys


def test_module_imports_in_a_fresh_interpreter_without_pyarrow_first():
    code = "import sys, _nyvalo_sdk; assert 'pyarrow' not in sys.modules; print(_nyvalo_sdk.__name__)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "_nyvalo_sdk"
