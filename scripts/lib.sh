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
    # No supplementary groups: the second user of the tests (ensure_other_user) takes its ids from this
    # user's processes and keeps their supplementary groups, which must give it nothing of this user's.
    setpriv --reuid="$TOVIK_TEST_USER" --regid="$TOVIK_TEST_USER" --clear-groups --reset-env -- \
      env HOME="$(eval echo "~$TOVIK_TEST_USER")" PATH="$PATH" "${keep[@]}" "$@"
  else
    "$@"
  fi
}

# A second unprivileged account, which tests use to play another user of a shared machine (one that
# listens where the library connects, or makes the directories it would use). The test user becomes it
# through a small program installed set-user-ID and set-group-ID to it, whose path goes to the tests as
# TOVIK_AS_OTHER. Only as root; elsewhere the tests that need it are skipped (outside CI).
TOVIK_OTHER_USER="${TOVIK_OTHER_USER:-tovik-other}"
ensure_other_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  local root dir
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  id "$TOVIK_OTHER_USER" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$TOVIK_OTHER_USER"
  dir=/usr/local/libexec/tovik-test
  # Only the test user (and root) may enter: no one else on the machine becomes the second user.
  ensure_test_user
  install -d -o root -g "$TOVIK_TEST_USER" -m 0750 "$dir"
  c++ -O2 -Wall -Wextra -o "$dir/run-as-other.new" "$root/tests/other_user/run_as_other.cpp"
  chown "$TOVIK_OTHER_USER:$TOVIK_OTHER_USER" "$dir/run-as-other.new"
  chmod 6755 "$dir/run-as-other.new"
  mv -f "$dir/run-as-other.new" "$dir/run-as-other"
  export TOVIK_AS_OTHER="$dir/run-as-other" TOVIK_OTHER_USER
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
