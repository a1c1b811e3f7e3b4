# Shared helpers of the project's scripts; sourced, never run.

# The unprivileged account that runs PostgreSQL (it refuses to run as root) and the tests that start it.
TOVIK_TEST_USER="${TOVIK_TEST_USER:-tovik-test}"

ensure_test_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  id "$TOVIK_TEST_USER" >/dev/null 2>&1 || useradd --system --create-home --shell /bin/bash "$TOVIK_TEST_USER"
}

# Runs a command as the test user when we are root, else as ourselves. The variables the tests and
# tools read are passed on, each as one argument, so values with spaces or newlines arrive intact.
as_test_user() {
  if [ "$(id -u)" -eq 0 ]; then
    ensure_test_user
    local -a keep=()
    local entry
    while IFS= read -r -d '' entry; do
      case "${entry%%=*}" in
        TOVIK_* | CI | LANG | LC_ALL | PYTHON* | ASAN_OPTIONS | UBSAN_OPTIONS | XDG_CACHE_HOME) keep+=("$entry") ;;
      esac
    done < <(env -0)
    setpriv --reuid="$TOVIK_TEST_USER" --regid="$TOVIK_TEST_USER" --init-groups --reset-env -- \
      env HOME="$(eval echo "~$TOVIK_TEST_USER")" PATH="$PATH" "${keep[@]}" "$@"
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

# Installs PostgreSQL 17 with the library's own installer (tools/install_pg.cpp) into the test user's
# per-user cache, from the archive setup fetched (or TOVIK_PG_ARCHIVE), else with npm, and prints its
# bin directory. Builds the installer first when the build tree lacks it.
pg17_bin_dir() {
  local root build archive
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  build="$root/build"
  if [ ! -x "$build/tovik_install_pg" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake --preset dev -S "$root" >/dev/null
    cmake --build "$build" --target tovik_install_pg >/dev/null
  fi
  archive="${TOVIK_PG_ARCHIVE:-$(cat "$root/.cache/pg-archive-path" 2>/dev/null || true)}"
  as_test_user env TOVIK_PG_ARCHIVE="$archive" "$build/tovik_install_pg"
}
