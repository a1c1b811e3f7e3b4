// Starts over a directory whose files are not what PostgreSQL and the start expect: a FIFO where the
// server opens its control file or appends its log, a password file of 40 GiB, a control file that a
// damaged disk changed. Each start ends within seconds with an error that names the file and no advice
// that would give up the data; it leaves no server running, and once the file is put right the next
// start serves the data.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "embedded/launcher.hpp"
#include "embedded/server_lock.hpp"
#include "support/fifo.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::kPrompt;
using test::query;
using test::read_file;
using test::rows_of;
using test::seconds_of;
using test::sparse_file_unavailable;
using test::TempDir;

class EmbeddedStartOverItsFiles : public test::ReleasedDataDirectory {
 protected:
  // Nothing runs on the data directory, and nothing holds the server lock.
  void expect_nothing_left() {
    EXPECT_TRUE(eventually([&] { return test::processes_in(data).empty(); }, std::chrono::seconds(10)))
        << "a process works in the data directory";
    EXPECT_TRUE(eventually([&] { return test::unlocked(dir / "server.lock"); }, std::chrono::seconds(10)))
        << "something holds the server lock";
  }
};

// Something other than the regular file the server or the start reads: a FIFO as global/pg_control,
// which the server's open waits on for as long as nobody writes into it, holding the server lock and
// pg_ctl's wait; a FIFO as start.log, which the shell that pg_ctl starts the server through waits on,
// to start the server once pg_ctl has given up; a password file of 40 GiB, which read whole takes the
// memory there is. Each is refused before anything waits on it, naming the file.
TEST_F(EmbeddedStartOverItsFiles, ASpecialOrHugeFileIsRefusedWithinSecondsNamingIt) {
  const off_t huge = off_t{40} << 30;
  const struct {
    const char* name;
    fs::path file;
    std::function<std::optional<std::string>(const fs::path&)> make;  // why it cannot be made, if so
    std::vector<std::string> says;
  } cases[] = {
      {"a FIFO as the control file", data / "global" / "pg_control",
       [](const fs::path& f) {
         test::make_fifo(f);
         return std::nullopt;
       },
       {(data / "global" / "pg_control").string() + " is a FIFO where the server keeps a regular file"}},
      {"a FIFO as the server's log", data / "start.log",
       [](const fs::path& f) {
         test::make_fifo(f);
         return std::nullopt;
       },
       {(data / "start.log").string() + " is a FIFO where the server keeps a regular file"}},
      {"a password file of 40 GiB", dir / "pwfile", [&](const fs::path& f) { return sparse_file_unavailable(f, huge); },
       {"embedded postgres password file " + (dir / "pwfile").string() + " is " + std::to_string(huge) +
        " bytes long, more than a password file holds (at most 4096), so it was not read"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path aside = c.file;
    aside += ".aside";
    std::error_code ec;
    fs::rename(c.file, aside, ec);
    ASSERT_FALSE(ec) << ec.message();
    if (auto why = c.make(c.file)) {
      fs::rename(aside, c.file);
      ADD_FAILURE() << *why;
      continue;
    }

    // A start still waiting on a FIFO goes on once it is opened at both ends and a byte comes through
    // (the server opens its control file for reading and writing, so only a byte ends its read); one
    // still reading the big file meets its end once it is emptied.
    const test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] {
      if (!fs::is_fifo(c.file)) return fs::resize_file(c.file, 0);
      const int fd = ::open(c.file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      EXPECT_TRUE(fd >= 0 && ::write(fd, "x", 1) == 1) << "could not write into " << c.file;
      if (fd >= 0) ::close(fd);
    });
    EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
    EXPECT_FALSE(started.result.has_value()) << "a server was started";
    if (!started.result) {
      EXPECT_EQ(started.result.error().kind(), ErrorKind::Config);
      const std::string text = started.result.error().to_string();
      for (const std::string& part : c.says) {
        EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
      }
    }
    expect_nothing_left();

    fs::remove(c.file);
    fs::rename(aside, c.file);
    auto again = test::run(start_embedded(dir, installer));
    ASSERT_OK(again);
    EXPECT_EQ(rows_of(again->url), "before");
  }
}

// A control file whose version field a damaged disk changed: the server refuses it and hints that the
// directory needs initdb, which only runs on an empty directory. The start's error quotes the server's
// log, all of it but that hint, and once the file is put back the next start serves the data.
TEST_F(EmbeddedStartOverItsFiles, ADamagedControlFileIsReportedWithoutAdviceToInitdb) {
  const fs::path control = data / "global" / "pg_control";
  const std::string original = read_file(control);
  ASSERT_GE(original.size(), 12u);
  std::string damaged = original;
  const std::uint32_t version = 1234;  // pg_control_version, after the 8-byte system identifier
  std::memcpy(damaged.data() + 8, &version, sizeof version);
  std::ofstream(control, std::ios::binary | std::ios::trunc) << damaged;

  auto refused = test::run(start_embedded(dir, installer));
  ASSERT_FALSE(refused.has_value()) << "a server was started";
  const std::string text = refused.error().to_string();
  EXPECT_NE(text.find("database files are incompatible with server"), std::string::npos) << text;
  EXPECT_NE(text.find("initialized with PG_CONTROL_VERSION 1234"), std::string::npos) << text;
  EXPECT_EQ(text.find("initdb"), std::string::npos) << text;
  expect_nothing_left();

  std::ofstream(control, std::ios::binary | std::ios::trunc) << original;
  auto again = test::run(start_embedded(dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before");
}

// pg_ctl gives up on a server that has not come up in time and leaves it running, as this pg_ctl leaves
// a process that holds the server lock it was handed. The failed start ends that process: nothing it
// launched lives on to come up once nobody owns it.
TEST(EmbeddedLauncher, AFailedStartLeavesNothingItLaunchedRunning) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path root = tmp.path() / "pg";
  const fs::path launched = tmp.path() / "launched";
  fs::create_directories(data);
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "pg_ctl") << "#!/bin/sh\nsleep 600 </dev/null >/dev/null 2>&1 &\necho $! > '"
                                         << launched.string() << "'\necho 'server did not start in time'\nexit 1\n";
  fs::permissions(root / "bin" / "pg_ctl", fs::perms::owner_all);
  auto lock = detail::ServerLock::try_take(tmp.path());
  ASSERT_TRUE(lock.has_value() && lock->has_value());

  auto started = detail::start_server(PgInstallation{root, "17"}, data, 1, std::chrono::seconds(5),
                                      (*lock)->descriptor());
  EXPECT_ERROR(started, ErrorKind::Config, "configuration error: pg_ctl start failed: server did not start in time");
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(launched)));
  ASSERT_GT(pid, 0);
  const bool ended = eventually([&] { return test::ended(pid); }, std::chrono::seconds(10));
  EXPECT_TRUE(ended) << "process " << pid << " that pg_ctl left is still running";
  // Signalled only while its number still names the process that holds the lock.
  if (!ended && read_file("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tovik::embedded
