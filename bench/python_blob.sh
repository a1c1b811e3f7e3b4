#!/usr/bin/env bash
# The object-store benchmark's own environment: a venv under bench/.venv-blob holding the built toviklib
# wheel and the peer it is compared with (asyncpg; never the project's .venv). Build the wheel first
# (scripts/test or scripts/example do), then:
#   bench/python_blob.sh [python_blob.py options]
# The server: --url, else TOVIK_TEST_PG_URL, else a throwaway PostgreSQL 17 that python_blob.py starts.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/bench/.venv-blob"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q asyncpg
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$(ls "$root"/build/wheels/toviklib-*-cp39-abi3-*.whl)"
exec "$venv/bin/python" "$root/bench/python_blob.py" "$@"
