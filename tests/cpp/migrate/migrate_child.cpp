/*
 * Starts this test binary again as a separate process that runs the migrations, and carries its
 * result back. Settings travel in environment variables and the outcome in a temporary file
 * holding one line, either "ok", the lock attempts and the versions applied, or "error" and its
 * text. The parent's wait and the child's run_migrate_child_from_env must agree on that format.
 */
#include "migrate_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "migrate/migrate.hpp"
#include "scratch_db.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tovik::test {
namespace {

constexpr const char* kUrlVar = "TOVIK_MIGRATE_CHILD_URL";
constexpr const char* kWaitVar = "TOVIK_MIGRATE_CHILD_WAIT_MS";
constexpr const char* kPollVar = "TOVIK_MIGRATE_CHILD_POLL_MS";
constexpr const char* kOutVar = "TOVIK_MIGRATE_CHILD_OUT";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// If the file or the process cannot be made, the test is marked failed but the object stays
// usable: pid_ is -1, and wait then reports that no child was started.
MigrateChild::MigrateChild(const std::string& url, Duration wait_limit, Duration poll_interval) {
  char path[] = "/tmp/tovik-migrate-child.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  close(fd);
  out_path_ = path;

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited settings of this kind are dropped, so the child finds each variable once, with the
    // value added below.
    if (entry.rfind("TOVIK_MIGRATE_CHILD_", 0) != 0) env_strings.emplace_back(entry);
  }
  env_strings.push_back(std::string(kUrlVar) + "=" + url);
  env_strings.push_back(std::string(kWaitVar) + "=" + std::to_string(wait_limit.as_millis_saturating()));
  env_strings.push_back(std::string(kPollVar) + "=" + std::to_string(poll_interval.as_millis_saturating()));
  env_strings.push_back(std::string(kOutVar) + "=" + out_path_);
  std::vector<char*> envp;
  // Pointers are taken only now that the list is complete, since adding a string could move the
  // others and leave earlier pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=MigrateChildProcess.DISABLED_Run";
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's own test report would only clutter the parent's output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << rc;
    pid_ = -1;
  }
}

// Ends a child that nobody waited for and reaps it. After wait, pid_ is -1, so a process number
// that may have been reused is not signalled.
MigrateChild::~MigrateChild() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
}

ChildOutcome MigrateChild::wait() {
  ChildOutcome out;
  if (pid_ <= 0) {
    out.error = "child not started";
    return out;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  std::ifstream in(out_path_);
  std::string word;
  in >> word;
  if (word == "ok") {
    out.ok = true;
    std::string applied;
    in >> out.lock_attempts;
    // For "ok 2 v001_schema v002_drop_backoff" this reads the two versions after the count. When
    // nothing was applied the line is empty, and so is the list.
    std::getline(in >> std::ws, applied);
    std::istringstream list(applied);
    for (std::string v; list >> v;) out.applied.push_back(v);
  } else if (word == "error") {
    std::getline(in >> std::ws, out.error);
  } else {
    // No known word means that the child ended before it could report, for instance by a crash, so
    // the wait status is all there is to show.
    out.error = "child wrote nothing; wait status " + std::to_string(status);
  }
  return out;
}

void run_migrate_child_from_env() {
  const std::string url = env_or_empty(kUrlVar);
  std::ofstream out(env_or_empty(kOutVar));
  auto pool = run(connect_pool(pool_settings(url, 3)));
  if (!pool) {
    out << "error " << pool.error() << "\n";
    return;
  }
  migrate::MigrationLockWait wait;
  wait.pool = *pool;
  wait.wait_limit = Duration::from_millis(std::stoull(env_or_empty(kWaitVar)));
  wait.poll_interval = Duration::from_millis(std::stoull(env_or_empty(kPollVar)));
  auto report = run(migrate::detail::run_migrations_with(wait, {}));
  if (!report) {
    out << "error " << report.error() << "\n";
    return;
  }
  out << "ok " << report->lock_attempts;
  for (const auto& v : report->applied) out << " " << v;
  out << "\n";
}

// Selected only by a parent test that starts this binary again; never runs on its own.
TEST(MigrateChildProcess, DISABLED_Run) {
  if (env_or_empty(kUrlVar).empty()) GTEST_SKIP() << "only runs in a child process";
  run_migrate_child_from_env();
}

}  // namespace tovik::test
