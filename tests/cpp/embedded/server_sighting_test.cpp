// The look for a server's processes by the directory they work in, under whatever number they have: a
// server started by hand, or in a container, is found by what it is and where it works, never by the
// number its postmaster.pid records.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "embedded/server_sighting.hpp"

extern char** environ;

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kBound{3000};

// A program started in `dir`, under the name of `program`'s file; killed and reaped at the end of its
// scope.
struct Started {
  Started(const fs::path& program, const fs::path& dir, std::vector<std::string> args) {
    std::vector<char*> argv;
    const std::string name = program.filename().string();
    argv.push_back(const_cast<char*>(name.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  pid_t pid = -1;
};

class ServerSightingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    fs::create_directories(elsewhere);
    // A program whose name is the server's: what the look goes by, besides where it works.
    fs::copy_file("/bin/sleep", tmp.path() / "postgres");
    // The server's program run through a link of another name: its process is named after the link.
    fs::create_symlink(tmp.path() / "postgres", tmp.path() / "pgx");
    fs::create_directories(tmp.path() / "ends");
    fs::copy_file("/bin/true", tmp.path() / "ends" / "postgres");
  }

  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path elsewhere = tmp.path() / "elsewhere";
};

TEST_F(ServerSightingTest, FindsAServersProcessByWhereItWorks) {
  const struct {
    const char* name;
    fs::path program;
    fs::path works_in;
    Sighting sight;
  } cases[] = {
      {"a server's process in the data directory", tmp.path() / "postgres", data, Sighting::kHere},
      {"a server's process run through a link of another name", tmp.path() / "pgx", data, Sighting::kHere},
      {"a server's process in another directory", tmp.path() / "postgres", elsewhere, Sighting::kNone},
      {"another program in the data directory", "/bin/sleep", data, Sighting::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Started process(c.program, c.works_in, {"60"});
    ASSERT_GT(process.pid, 0);
    const ServerSighting seen = look_for_server_in(data, kBound);
    EXPECT_EQ(seen.sight, c.sight) << seen.reason;
    if (c.sight == Sighting::kHere) {
      EXPECT_EQ(seen.pid, process.pid);
    }
  }
}

// An ended process works nowhere, though its parent has not reaped it and /proc still lists it.
TEST_F(ServerSightingTest, AServersProcessThatEndedIsNotSeen) {
  Started ended(tmp.path() / "ends" / "postgres", data, {});
  ASSERT_GT(ended.pid, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended.pid), &info, WEXITED | WNOWAIT), 0);
  const ServerSighting seen = look_for_server_in(data, kBound);
  EXPECT_EQ(seen.sight, Sighting::kNone) << seen.pid << " " << seen.reason;
}

}  // namespace
}  // namespace tovik::embedded::detail
