"""Clients of the real runtime for the client-method tests: an all-memory and an all-PostgreSQL
configuration written to a temporary tovik.toml, one fresh database per test session."""
import asyncio
import itertools
import os
import threading
import urllib.parse
import uuid

import pytest

BACKENDS = ["memory", "postgres"]
_namespaces = itertools.count()


def base_pg_url():
    url = os.environ.get("TOVIK_TEST_PG_URL")
    if not url:
        if os.environ.get("CI"):
            pytest.fail("TOVIK_TEST_PG_URL is not set; the runtime opens its system database even when every "
                        "primitive is in memory")
        pytest.skip("TOVIK_TEST_PG_URL is not set")
    return url


def with_database(url, name):
    parts = urllib.parse.urlsplit(url)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


def run_admin(url, statement):
    """Runs one statement with asyncpg on a thread of its own, leaving the test's event loop alone."""
    import asyncpg

    async def run():
        conn = await asyncpg.connect(url)
        try:
            await conn.execute(statement)
        finally:
            await conn.close()

    failure = []

    def target():
        try:
            asyncio.run(run())
        except BaseException as e:  # re-raised on the calling thread
            failure.append(e)

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if failure:
        raise failure[0]


def create_session_database():
    """A database of its own for this test session, dropped again by drop_session_database."""
    url = base_pg_url()
    name = f"tovik_py_{uuid.uuid4().hex[:12]}"
    run_admin(url, f'CREATE DATABASE "{name}"')
    return with_database(url, name), name


def drop_session_database(name):
    run_admin(base_pg_url(), f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def toml_text(url, backend, namespace=None, extra=""):
    lines = ["[postgres]", f'url = "{url}"', "max_connections = 4", "", "[backends]", f'default = "{backend}"']
    if namespace is not None:
        lines += ["", "[tovik]", f'namespace = "{namespace}"']
    return "\n".join(lines) + "\n" + extra


def fresh_namespace():
    """A namespace no other test of the session uses: PostgreSQL data stays apart without cleaning up."""
    return f"t{os.getpid()}x{next(_namespaces)}"
