import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# The test-only companion module lives in the CMake build tree; toviklib itself is the installed wheel.
TESTING_DIR = pathlib.Path(os.environ.get("TOVIK_PY_TESTING_DIR", ROOT / "build" / "python" / "testing"))
sys.path.insert(0, str(TESTING_DIR))


@pytest.fixture(scope="session")
def T():
    import _toviklib_testing

    return _toviklib_testing


def run_python(code, timeout=60):
    """Runs `code` in a fresh interpreter with the same module paths; returns the CompletedProcess."""
    import subprocess

    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(TESTING_DIR)] + [p for p in sys.path if p])
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
