#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "config_store/memory.hpp"
#include "kv/provider.hpp"
#include "rt/runtime.hpp"
#include "runtime/tovik.hpp"
#include "pg_admin.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

// Each test gets an embedded directory of its own; the PostgreSQL installation is the installer's,
// shared by every directory of the user.
class EmbeddedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVIK_PG_ARCHIVE")) {
      if (test::in_ci()) FAIL() << "TOVIK_PG_ARCHIVE is not set under CI";
      GTEST_SKIP() << "TOVIK_PG_ARCHIVE is not set";
    }
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; run as the test user";
    dir_ = fs::temp_directory_path() /
           ("tovik-rt-embedded-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (dir_.empty()) return;
    // A server that a failed test left behind would outlive the test: a fast shutdown, while the number
    // in its lock file still names a process working in its data directory.
    if (pid_t pid = 0; std::ifstream(dir_ / "data" / "postmaster.pid") >> pid && pid > 0 &&
                       fs::equivalent("/proc/" + std::to_string(pid) + "/cwd", dir_ / "data", ec)) {
      ::kill(pid, SIGINT);
      for (int i = 0; i < 100 && fs::exists(dir_ / "data" / "postmaster.pid"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    fs::remove_all(dir_, ec);
  }

  std::string embedded_toml(const std::string& extra = "") const {
    return "[postgres]\nembedded = true\nembedded_dir = \"" + dir_.string() + "\"\n" + extra;
  }
  bool server_running() const { return fs::exists(dir_ / "data" / "postmaster.pid"); }

  fs::path dir_;
};

TEST_F(EmbeddedRuntimeTest, ServesTheStoreAndStopsWhenDropped) {
  auto opened = test::run(Tovik::init(embedded_toml("[tovik]\nnamespace = \"emb\"\n")));
  ASSERT_OK(opened);
  std::shared_ptr<Tovik> rt = std::move(*opened);
  EXPECT_TRUE(rt->runs_embedded_server());
  EXPECT_TRUE(server_running());
  EXPECT_EQ(rt->postgres_url().rfind("postgresql://postgres:", 0), 0u) << rt->postgres_url();

  ASSERT_OK(test::run(rt->kv()->set("greeting", Bytes("hello"), SetOptions{})));
  const auto got = test::run(rt->kv()->get("greeting"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "hello");
  // The store is the embedded server's database, seen from outside the library too.
  test::AdminConnection admin(rt->postgres_url());
  ASSERT_TRUE(admin.ok()) << admin.error();
  EXPECT_EQ(admin.count("SELECT count(*) FROM tovik_kv"), 1);

  rt.reset();
  EXPECT_FALSE(server_running());

  // The data stays: a second start, with a URL of blanks (as good as none), finds the key again.
  auto reopened = test::run(Tovik::init(embedded_toml("url = \"  \"\n[tovik]\nnamespace = \"emb\"\n")));
  ASSERT_OK(reopened);
  EXPECT_TRUE((*reopened)->runs_embedded_server());
  const auto again = test::run((*reopened)->kv()->get("greeting"));
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value());
}

// A start-up that fails after the server started stops it again.
TEST_F(EmbeddedRuntimeTest, FailedStartupStopsTheServerItStarted) {
  const auto opened = test::run(
      Tovik::init(embedded_toml("[databases.kv]\nurl = \"" + test::refused_url() + "\"\n")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Config) << opened.error();
  EXPECT_TRUE(fs::exists(dir_ / "pwfile"));
  EXPECT_FALSE(server_running());
}

// The body of an owner that dies: opens an embedded runtime, writes a key, writes its process id and the
// server's URL to a file, and waits to be killed.
TEST(EmbeddedOwnerWorker, DISABLED_WritesAKeyAndWaits) {
  const std::string toml = test::worker_env("TOVIK_EMBEDDED_OWNER_TOML");
  const std::string ready = test::worker_env("TOVIK_EMBEDDED_OWNER_READY");
  ASSERT_FALSE(toml.empty());
  auto opened = test::run(Tovik::init(toml));
  ASSERT_OK(opened);
  std::shared_ptr<Tovik> rt = std::move(*opened);
  ASSERT_OK(test::run(rt->kv()->set("survivor", Bytes("kept"), SetOptions{})));
  std::ofstream(ready + ".new") << ::getpid() << "\n" << rt->postgres_url() << "\n";
  fs::rename(ready + ".new", ready);
  for (;;) ::pause();
}

// An owner killed with its server running: while it lives, a second start on its directory is refused
// and leaves its server alone; once it is dead, the next start stops the server it left and serves its
// data.
TEST_F(EmbeddedRuntimeTest, AServerLeftByAnOwnerThatDiedIsStoppedAndItsDataServed) {
  const std::string toml = embedded_toml("[tovik]\nnamespace = \"emb\"\n");
  const std::string ready = (dir_.string() + ".ready");
  fs::remove(ready);
  struct RemoveReady {
    std::string path;
    ~RemoveReady() { std::remove(path.c_str()); }
  } remove_ready{ready};
  test::WorkerProcess owner("EmbeddedOwnerWorker.DISABLED_WritesAKeyAndWaits",
                            {{"TOVIK_EMBEDDED_OWNER_TOML", toml}, {"TOVIK_EMBEDDED_OWNER_READY", ready}});
  pid_t owner_pid = 0;
  std::string owner_url;
  for (int i = 0; i < 1200 && owner_pid == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(ready);
    in >> owner_pid >> owner_url;
  }
  if (owner_pid == 0) {
    bool ok = false;
    for (const auto& line : owner.wait(&ok)) ADD_FAILURE() << line;
    FAIL() << "the owner never became ready";
  }
  pid_t server_pid = 0;
  ASSERT_TRUE(std::ifstream(dir_ / "data" / "postmaster.pid") >> server_pid);

  const auto refused = test::run(Tovik::init(toml));
  ASSERT_FALSE(refused.has_value());
  const std::string text = refused.error().to_string();
  const std::string d = dir_.string();
  EXPECT_EQ(text.rfind("configuration error: could not start embedded postgres in " + d + ": ", 0), 0u) << text;
  // The message names the owner, and the step it gives keeps the data.
  std::string owner_name;
  std::getline(std::ifstream("/proc/" + std::to_string(owner_pid) + "/comm"), owner_name);
  const std::string tail = (dir_ / "owner.lock").string() +
                           " is locked by another process (or runtime) that uses this directory: process " +
                           std::to_string(owner_pid) + " (" + owner_name +
                           "). Stop that process (or close its runtime) and start again; the embedded data is kept";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  test::AdminConnection live(owner_url);
  ASSERT_TRUE(live.ok()) << live.error();
  EXPECT_EQ(live.count("SELECT count(*) FROM tovik_kv"), 1);

  ASSERT_EQ(::kill(owner_pid, SIGKILL), 0);
  bool ok = true;
  owner.wait(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(::kill(server_pid, 0), 0) << "the dead owner's server is still running";

  auto reopened = test::run(Tovik::init(toml));
  ASSERT_OK(reopened);
  const auto got = test::run((*reopened)->kv()->get("survivor"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "kept");
  pid_t now_pid = 0;
  ASSERT_TRUE(std::ifstream(dir_ / "data" / "postmaster.pid") >> now_pid);
  EXPECT_NE(now_pid, server_pid);
  std::error_code ec;
  EXPECT_FALSE(fs::equivalent("/proc/" + std::to_string(server_pid) + "/cwd", dir_ / "data", ec))
      << "the dead owner's server still runs in the data directory";
  reopened->reset();
  EXPECT_FALSE(server_running());
}

// Whether a worker's timer fired, told to whoever waits for it.
struct TimerSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void set() {
    {
      std::lock_guard lock(mu);
      fired = true;
    }
    cv.notify_all();
  }
  void wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, bound, [&] { return fired; });
  }
};

// A short timer on `io`: reports, when it fires, whether the embedded server still ran then.
asio::awaitable<void> timer_probe(asio::io_context& io, fs::path pid_file, std::shared_ptr<TimerSignal> signal,
                                  std::shared_ptr<std::promise<bool>> server_ran) {
  asio::steady_timer timer(io, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  server_ran->set_value(fs::exists(pid_file));
  signal->set();
}

// Holds the last reference to the runtime through a query on the embedded server, then starts the
// timer on the same worker and ends: the reference dies with this frame, on the worker.
asio::awaitable<void> query_holding_the_last_reference(std::shared_ptr<Tovik> runtime, asio::io_context& io,
                                                       fs::path pid_file, std::shared_ptr<TimerSignal> signal,
                                                       std::shared_ptr<std::promise<bool>> server_ran,
                                                       std::shared_ptr<std::promise<bool>> query_ok) {
  auto got = co_await runtime->kv()->get("greeting");
  query_ok->set_value(got.has_value());
  asio::co_spawn(io, timer_probe(io, std::move(pid_file), std::move(signal), std::move(server_ran)), asio::detached);
}

// The last reference dying in an operation's frame on a worker stops the server elsewhere: a timer of
// another operation on that worker fires while the server still runs. The runtime's release waits,
// in a provider's release, for that timer (bounded), so the order is fixed when the release runs
// elsewhere; run on the worker, the release would hold the timer back until the server was gone.
// A start-up on the same directory meanwhile waits for the pending stop instead of meeting the server
// still running.
TEST_F(EmbeddedRuntimeTest, LastReferenceDyingOnAWorkerStopsTheServerOffIt) {
  auto signal = std::make_shared<TimerSignal>();
  // The stop stays pending for a while after the timer, so the start-up below begins before it ends.
  std::shared_ptr<MemoryConfigStore> config(new MemoryConfigStore("emb"), [signal](MemoryConfigStore* store) {
    signal->wait(std::chrono::seconds(3));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    delete store;
  });
  auto parsed = RuntimeConfig::parse(embedded_toml("[tovik]\nnamespace = \"emb\"\n"));
  ASSERT_OK(parsed);
  ProviderOverrides overrides;
  overrides.config = std::move(config);
  auto opened = test::run(Tovik::open(std::move(*parsed), std::move(overrides)));
  ASSERT_OK(opened);
  ASSERT_TRUE(server_running());

  auto server_ran = std::make_shared<std::promise<bool>>();
  auto query_ok = std::make_shared<std::promise<bool>>();
  std::future<bool> server_ran_then = server_ran->get_future();
  std::future<bool> query_done = query_ok->get_future();
  asio::io_context& io = rt::runtime().io();
  // The test keeps no reference: the operation's is the last from the start.
  asio::co_spawn(io,
                 query_holding_the_last_reference(std::move(*opened), io, dir_ / "data" / "postmaster.pid", signal,
                                                  server_ran, query_ok),
                 asio::detached);
  ASSERT_EQ(query_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(query_done.get());
  ASSERT_EQ(server_ran_then.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  EXPECT_TRUE(server_ran_then.get()) << "the timer waited for the server's stop";

  auto reopened = test::run(Tovik::init(embedded_toml("[tovik]\nnamespace = \"emb\"\n")));
  ASSERT_OK(reopened);
  EXPECT_TRUE(server_running());
  reopened->reset();
  EXPECT_FALSE(server_running());
}

}  // namespace
}  // namespace tovik
