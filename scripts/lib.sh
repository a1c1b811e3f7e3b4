# Shared helpers of the project's scripts; sourced, never run.

# The unprivileged account that runs PostgreSQL (it refuses to run as root) and the tests that start it.
TOVIK_TEST_USER="${TOVIK_TEST_USER:-tovik-test}"

ensure_test_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  id "$TOVIK_TEST_USER" >/dev/null 2>&1 || useradd --system --create-home --shell /bin/bash "$TOVIK_TEST_USER"
}

# Runs a command as the test user when we are root, else as ourselves; the environment is kept.
as_test_user() {
  if [ "$(id -u)" -eq 0 ]; then
    ensure_test_user
    setpriv --reuid="$TOVIK_TEST_USER" --regid="$TOVIK_TEST_USER" --init-groups --reset-env -- \
      env HOME="$(eval echo "~$TOVIK_TEST_USER")" PATH="$PATH" $(env | grep -E '^(TOVIK_|CI=|LANG=|LC_ALL=|PYTHON|ASAN_OPTIONS=|UBSAN_OPTIONS=)' | tr '\n' ' ') "$@"
  else
    "$@"
  fi
}

as_test_user_prepare() {
  if [ "$(id -u)" -eq 0 ]; then ensure_test_user; chown -R "$TOVIK_TEST_USER:" "$@"; fi
}

# Builds toviklib's cp39-abi3 wheel the way `pip install .` does and installs it into the project's
# .venv. The wheel's CMake build directory is kept under build/, so a rebuild after a change is
# incremental. With "audit", the wheel is first checked to hold to the 3.9 stable ABI.
install_python_package() {
  local root venv build wheels wheel
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  venv="$root/.venv"
  build="$root/build"
  wheels="$build/wheels"
  rm -rf "$wheels"
  "$venv/bin/python" -m pip wheel -q --no-deps --no-build-isolation -w "$wheels" \
    --config-settings=build-dir="$build/wheel-build" "$root"
  wheel="$(ls "$wheels"/toviklib-*-cp39-abi3-*.whl)"
  if [ "${1:-}" = audit ]; then "$venv/bin/abi3audit" --strict --report "$wheel"; fi
  "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Unpacks the cached PostgreSQL 17 archive once (with its library links) and prints its bin directory.
pg17_bin_dir() {
  local root cache archive dest
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  cache="$root/.cache"
  archive="$(cat "$cache/pg-archive-path")"
  dest="$cache/pg17"
  if [ ! -x "$dest/bin/postgres" ]; then
    local tmp; tmp="$(mktemp -d "$cache/pg17.XXXXXX")"
    tar xzf "$archive" -C "$tmp"
    python3 - "$tmp/package" <<'PY'
import json, os, sys
base = sys.argv[1]
for link in json.load(open(os.path.join(base, "native/pg-symlinks.json"))):
    target = os.path.join(base, link["target"])
    if not os.path.lexists(target):
        os.symlink(os.path.basename(link["source"]), target)
PY
    chmod -R a+rX "$tmp"
    rm -rf "$dest"; mv "$tmp/package/native" "$dest"; rm -rf "$tmp"
  fi
  echo "$dest/bin"
}
