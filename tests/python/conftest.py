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


# Clients of the real runtime (the client-method tests).

@pytest.fixture(scope="session")
def pg_database():
    """The URL of a database created for this test session."""
    from client_support import create_session_database, drop_session_database

    url, name = create_session_database()
    yield url
    drop_session_database(name)


@pytest.fixture
def make_client(pg_database, tmp_path):
    """make_client(backend, namespace=...) opens a client from a tovik.toml of that configuration. By
    default each client gets a namespace no other test uses; pass namespace=None for none."""
    from client_support import fresh_namespace, toml_text
    import toviklib

    counter = iter(range(1000))
    default = object()

    async def make(backend, namespace=default):
        if namespace is default:
            namespace = fresh_namespace()
        path = tmp_path / f"tovik-{next(counter)}.toml"
        path.write_text(toml_text(pg_database, backend, namespace))
        return await toviklib.TovikClient.init_from(str(path))

    return make


@pytest.fixture(params=["memory", "postgres"])
def backend(request):
    return request.param


@pytest.fixture
async def client(make_client, backend):
    """A client whose kv and config primitives run on `backend`, in a namespace of its own."""
    return await make_client(backend)
