// A start where /proc shows processes only (mounted subset=pid, as systemd's ProcSubset=pid mounts it
// for a service), so that there is no /proc/stat to read the boot time from. The clocks tell it all the
// same: after a power loss, postmaster.pid dated before the boot is stale whatever else it says, as it
// is with /proc/stat, and the start comes back with the data rather than refusing for good.
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::line_of;
using test::map_back_to_this_user;
using test::read_file;
using test::TempDir;

// Whether the test user may mount a /proc that shows processes only, in PID, user and mount namespaces
// of its own, and run a program mapped back to this user there; the reason when not.
std::optional<std::string> process_only_proc_unavailable() {
  const std::string command = "unshare --user --map-root-user --pid --mount --fork sh -c 'mount -t proc -o subset=pid "
                              "proc /proc && ! test -e /proc/stat && exec unshare --user " +
                              map_back_to_this_user() + " true' >/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot mount a /proc that shows processes only here (" + command + " failed)";
}

TEST(EmbeddedWithoutProcStat, AFileFromBeforeTheBootIsStaleByTheClocks) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  if (auto why = process_only_proc_unavailable()) GTEST_SKIP() << *why;
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path pid_path = dir / "data" / "postmaster.pid";
  std::string pid_file;
  {
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    ASSERT_EQ(test::query(first->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
    pid_file = read_file(pid_path);
  }
  // As a power loss leaves it: dated before the boot, naming a number that nothing has, with another
  // program listening at its port since, which cannot be told apart from a server that does not answer.
  const pid_t gone = test::a_number_that_is_gone();
  ASSERT_GT(gone, 0);
  std::ofstream(pid_path, std::ios::trunc) << test::naming(pid_file, gone);
  test::date_before_the_boot(pid_path);
  const test::SilentListener another_program(static_cast<std::uint16_t>(std::stoi(line_of(pid_file, 4))));
  ASSERT_TRUE(another_program.listening());

  // The start (EmbeddedOwner.DISABLED_ReadsTheRowsBack) runs where /proc shows processes only; so does
  // its server, which it stops before it ends. The namespace ends with the start.
  const fs::path ready = tmp.path() / "rows";
  const std::string script = "mount -t proc -o subset=pid proc /proc || exit 1\n"
                             "unshare --user " + map_back_to_this_user() +
                             " \"$0\" --gtest_filter=EmbeddedOwner.DISABLED_ReadsTheRowsBack"
                             " --gtest_also_run_disabled_tests\n";
  test::Spawned in_namespace({"unshare", "--user", "--map-root-user", "--pid", "--mount", "--fork", "--kill-child",
                              "sh", "-c", script, test::link_text("/proc/self/exe")},
                             {"TOVIK_OWNER_DIR=" + dir.string(), "TOVIK_OWNER_READY=" + ready.string()},
                             tmp.path() / "namespace.log");
  ASSERT_TRUE(test::eventually([&] { return in_namespace.exited().has_value(); }, std::chrono::seconds(120)))
      << in_namespace.log();
  EXPECT_EQ(read_file(ready), "before") << in_namespace.log();
}

}  // namespace
}  // namespace tovik::embedded
