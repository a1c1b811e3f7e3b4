#!/usr/bin/env bash
# The queue benchmark's own environment and server: a venv under bench/.venv-queue holding the built
# toviklib wheel and the peers it is compared with (never the project's .venv), and a throwaway
# PostgreSQL 17. Build the wheel first (scripts/test or scripts/example do), then:
#   bench/python_queue.sh [python_queue.py options]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
venv="$root/bench/.venv-queue"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q asyncpg pgqueuer procrastinate "psycopg[binary,pool]"
"$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$(ls "$root"/build/wheels/toviklib-*-cp39-abi3-*.whl)"
# The server in TOVIK_TEST_PG_URL when one is given (scripts/bench shares one among its benchmarks), else a
# throwaway one for this run.
server=("$root/scripts/pg-test-server" run --durable)
[ -z "${TOVIK_TEST_PG_URL:-}" ] || server=()
exec "${server[@]}" "$venv/bin/python" "$root/bench/python_queue.py" "$@"
