// Starts that meet a server of their data directory that its user started by hand, running the
// installation's postgres directly: it holds no server lock, so nothing but what can be seen of it says
// that it lives. postmaster.pid may be dated before the boot, moved aside, or name a number that means
// nothing here; the address it records may refuse the start's login or lie in another network. None of
// them may start a second server on the live data.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "embedded/embedded.hpp"
#include "embedded/launcher.hpp"
#include "support/test_support.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::child_of;
using test::date_before_the_boot;
using test::eventually;
using test::expect_refusal;
using test::line_of;
using test::map_back_to_this_user;
using test::parent_of;
using test::processes_in;
using test::query;
using test::read_file;
using test::rows_of;
using test::TempDir;

fs::path postgres_of(const InstallerOptions& installer) { return installer.install_root / "pg17" / "bin" / "postgres"; }

// An embedded directory that a start initialised and released, leaving the row 'before', and where a
// server started by hand on `port` keeps its Unix socket.
struct InitialisedDir {
  TempDir tmp;
  const fs::path dir = tmp.path() / "pg";
  const fs::path data = dir / "data";
  const fs::path pid_path = data / "postmaster.pid";
  const fs::path sockets = tmp.path() / "s";
  std::string port;

  void initialise(const InstallerOptions& installer) {
    fs::create_directories(sockets);
    auto first = test::run(start_embedded(dir, installer));
    ASSERT_OK(first);
    ASSERT_EQ(query(first->url, "CREATE TABLE acked (v text); INSERT INTO acked VALUES ('before')"), "ok");
    port = std::to_string(*detail::pick_free_port());
  }

  // The database the start made, reached through the Unix socket of the server started by hand.
  std::string socket_url() const {
    return "postgresql://postgres:" + read_file(dir / "pwfile") + "@/tovik?host=" + sockets.string() + "&port=" + port;
  }
};

// Whether the test user may run `command` (it makes the namespaces a case needs); the reason when not.
std::optional<std::string> unavailable(const std::string& command, const std::string& what) {
  if (test::shell(command + " >/dev/null 2>&1") == 0) return std::nullopt;
  return "cannot create " + what + " here (" + command + " failed)";
}

// Whether `text` holds `phrase` where a number that ends it does not go on: "process 12" is not in
// "process 123".
bool holds(const std::string& text, const std::string& phrase) {
  for (auto at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + 1)) {
    const auto end = at + phrase.size();
    if (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

// A refusal over a server that runs in this PID namespace: it says each of `says`, none of `never_says`,
// and advises nothing that gives up the data.
void expect_refused(const Result<EmbeddedStart>& started, const std::vector<std::string>& says,
                    const std::vector<std::string>& never_says) {
  ASSERT_FALSE(started.has_value()) << "a second server was started";
  EXPECT_EQ(started.error().kind(), ErrorKind::Config);
  const std::string text = started.error().to_string();
  for (const std::string& phrase : says) EXPECT_TRUE(holds(text, phrase)) << "missing: " << phrase << "\nin: " << text;
  for (const std::string& phrase : never_says) {
    EXPECT_EQ(text.find(phrase), std::string::npos) << "not expected: " << phrase << "\nin: " << text;
  }
  for (const char* advice : {"remove", "Remove", "delete", "Delete"}) {
    EXPECT_EQ(text.find(advice), std::string::npos) << text;
  }
}

// Stops a second server, if the start ran one, once what it did has been looked at.
Result<EmbeddedStart> released() { return fail(Error::config("released")); }

// Every process of this PID namespace working in `data` is `server` or one of its own (a backend that
// ended between the two looks included): no second postmaster runs there.
void expect_only(const fs::path& data, pid_t server) {
  for (const pid_t p : processes_in(data)) {
    const pid_t parent = parent_of(p);
    EXPECT_TRUE(p == server || parent == server || parent == 0)
        << "process " << p << " (child of " << parent << ") works in the data directory beside " << server;
  }
}

// A server started by hand as a child of the test: `args` run the installation's postgres, directly or
// through a program that execs it, so its number is the child's. However the test ends, it is stopped
// in fast mode, as Ctrl-C stops it, while its number still names a process in the data directory.
class ServerStartedByHand {
 public:
  ServerStartedByHand(std::vector<std::string> args, fs::path data, const fs::path& log)
      : data_(std::move(data)), process_(std::move(args), {}, log), pid_(process_.pid()) {}
  ServerStartedByHand(const ServerStartedByHand&) = delete;
  ServerStartedByHand& operator=(const ServerStartedByHand&) = delete;
  ~ServerStartedByHand() { stop(); }

  pid_t pid() const { return pid_; }
  // Whether it has ended within a minute.
  bool stop() {
    if (test::works_in(data_, pid_)) ::kill(pid_, SIGINT);
    return eventually([&] { return process_.exited().has_value(); });
  }
  std::string log() const { return process_.log(); }

 private:
  fs::path data_;
  test::Spawned process_;
  pid_t pid_;
};

// Waits until `by_hand` has acknowledged the row 'by hand' through its Unix socket, then reads into
// `pid_file` the postmaster.pid it wrote, which names it.
void await_row_by_hand(const InitialisedDir& at, const ServerStartedByHand& by_hand, std::string& pid_file) {
  ASSERT_TRUE(eventually([&] { return query(at.socket_url(), "INSERT INTO acked VALUES ('by hand')") == "ok"; }))
      << by_hand.log();
  pid_file = read_file(at.pid_path);
  ASSERT_EQ(line_of(pid_file, 1), std::to_string(by_hand.pid())) << pid_file;
}

// Its user started the server by hand in this PID namespace, reachable only through its Unix socket,
// and it runs here under the number the file records. Whatever has become of postmaster.pid, the start
// sees that server, names it, and leaves it and the file be: moved aside (PostgreSQL itself then finds
// the directory in use), or dated before the boot with no address to ask. Once its user has stopped it,
// the next start serves every row it acknowledged.
TEST(EmbeddedHandStarted, AServerReachedOnlyThroughItsSocketIsNeverJoined) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  InitialisedDir at;
  ASSERT_NO_FATAL_FAILURE(at.initialise(installer));
  ServerStartedByHand by_hand({postgres_of(installer).string(), "-D", at.data.string(), "-c", "listen_addresses=", "-k",
                               at.sockets.string(), "-p", at.port},
                              at.data, at.tmp.path() / "by-hand.log");
  std::string pid_file;
  ASSERT_NO_FATAL_FAILURE(await_row_by_hand(at, by_hand, pid_file));
  const std::string url = at.socket_url();
  const pid_t server = by_hand.pid();
  EXPECT_TRUE(test::unlocked(at.dir / "server.lock"));

  const std::string named = "process " + std::to_string(server);
  // The server checks its postmaster.pid once a minute and shuts down when the file is gone: the file is
  // away for one start only, early in the server's first minute.
  const struct {
    const char* name;
    bool moved_aside;  // else dated before the boot
    std::vector<std::string> says;
    std::vector<std::string> never_says;
  } cases[] = {
      {"postmaster.pid moved aside", true,
       {"PostgreSQL found this data directory in use by another server", named},
       {"is absent"}},
      {"postmaster.pid dated before the boot", false, {"names " + named}, {"another container"}},
  };
  std::string rows = "before,by hand";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path aside = at.data / "postmaster.pid.aside";
    if (c.moved_aside) {
      std::error_code ec;
      fs::rename(at.pid_path, aside, ec);
      ASSERT_FALSE(ec) << ec.message();
    } else {
      date_before_the_boot(at.pid_path);
    }

    auto refused = test::run(start_embedded(at.dir, installer));
    if (c.moved_aside) {
      EXPECT_FALSE(fs::exists(at.pid_path)) << "the start left a postmaster.pid of its own:\n"
                                            << read_file(at.pid_path);
      std::error_code ec;
      fs::rename(aside, at.pid_path, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    expect_refused(refused, c.says, c.never_says);
    expect_only(at.data, server);
    refused = released();
    EXPECT_EQ(read_file(at.pid_path), pid_file);
    const std::string row = "during " + std::to_string(&c - cases + 1);
    EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('" + row + "')"), "ok") << by_hand.log();
    rows += "," + row;
  }

  ASSERT_TRUE(by_hand.stop()) << by_hand.log();
  auto again = test::run(start_embedded(at.dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), rows);
}

// Its user started the server with pg_ctl, which listens on localhost by default: it accepts the start's
// own login at the address postmaster.pid records and answers as this data directory, but holds no
// server lock, which every server that this library starts holds. A start stops none but those: it
// refuses, naming the server and how to stop it here, and the server goes on as the one postmaster on
// the data; once its user has stopped it, the next start serves every row it acknowledged.
TEST(EmbeddedHandStarted, AServerStartedWithPgCtlThatAcceptsTheLoginIsRefusedNotStopped) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  InitialisedDir at;
  ASSERT_NO_FATAL_FAILURE(at.initialise(installer));
  const std::string pg_ctl = (postgres_of(installer).parent_path() / "pg_ctl").string() + " -D " + at.data.string();
  const fs::path log = at.tmp.path() / "by-hand.log";
  // Stopped however the test ends; a server that is no longer there is left alone.
  const struct StopAtEnd {
    std::string command;
    ~StopAtEnd() { test::shell(command); }
  } stop{pg_ctl + " stop -m fast >/dev/null 2>&1"};
  ASSERT_EQ(test::shell(pg_ctl + " start -w -l " + log.string() + " -o '-p " + at.port + " -k " + at.sockets.string() +
                        "' >/dev/null 2>&1"),
            0)
      << read_file(log);
  const std::string pid_file = read_file(at.pid_path);
  const std::string server = line_of(pid_file, 1);
  ASSERT_EQ(line_of(pid_file, 6), "localhost") << pid_file;
  const std::string over_tcp =
      "postgresql://postgres:" + read_file(at.dir / "pwfile") + "@localhost:" + at.port + "/tovik";
  ASSERT_EQ(query(over_tcp, "INSERT INTO acked VALUES ('by hand')"), "ok") << read_file(log);
  EXPECT_TRUE(test::unlocked(at.dir / "server.lock"));

  auto refused = test::run(start_embedded(at.dir, installer));
  expect_refused(refused,
                 {"names process " + server, "a server of this data directory answers at localhost:" + at.port,
                  "Stop that server here (pg_ctl stop -D " + at.data.string()},
                 {"another container"});
  expect_only(at.data, static_cast<pid_t>(std::stol(server)));
  refused = released();
  EXPECT_EQ(read_file(at.pid_path), pid_file);
  EXPECT_EQ(query(over_tcp, "INSERT INTO acked VALUES ('during')"), "ok") << read_file(log);

  ASSERT_EQ(test::shell(stop.command), 0) << read_file(log);
  auto again = test::run(start_embedded(at.dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before,by hand,during");
}

// Its user started the server with pg_ctl from a shell that had server.lock open on a descriptor (a
// look at the directory, a script that opened what it found), so the server has the file open too. It
// holds no lock: having the file open proves nothing, and a server started by hand is refused whatever
// descriptors it inherited. The server goes on, its postmaster.pid as it wrote it.
TEST(EmbeddedHandStarted, AServerStartedFromAShellThatHadTheLockFileOpenIsRefusedNotStopped) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  InitialisedDir at;
  ASSERT_NO_FATAL_FAILURE(at.initialise(installer));
  const fs::path lock = at.dir / "server.lock";
  const std::string pg_ctl = (postgres_of(installer).parent_path() / "pg_ctl").string() + " -D " + at.data.string();
  const fs::path log = at.tmp.path() / "by-hand.log";
  const struct StopAtEnd {
    std::string command;
    ~StopAtEnd() { test::shell(command); }
  } stop{pg_ctl + " stop -m fast >/dev/null 2>&1"};
  ASSERT_EQ(test::shell("exec 9<" + lock.string() + "; " + pg_ctl + " start -w -l " + log.string() + " -o '-p " +
                        at.port + " -k " + at.sockets.string() + "' >/dev/null 2>&1"),
            0)
      << read_file(log);
  const std::string pid_file = read_file(at.pid_path);
  const pid_t server = static_cast<pid_t>(std::stol(line_of(pid_file, 1)));
  ASSERT_FALSE(test::link_text("/proc/" + std::to_string(server) + "/fd/9").empty())
      << "the server did not inherit the shell's descriptor of " << lock;
  ASSERT_EQ(query(at.socket_url(), "INSERT INTO acked VALUES ('by hand')"), "ok") << read_file(log);

  auto refused = test::run(start_embedded(at.dir, installer));
  expect_refused(refused, {"names process " + std::to_string(server), "Stop that server here"}, {"another container"});
  expect_only(at.data, server);
  refused = released();
  EXPECT_FALSE(test::ended(server)) << "the server started by hand was stopped";
  EXPECT_EQ(read_file(at.pid_path), pid_file);
  EXPECT_EQ(query(at.socket_url(), "INSERT INTO acked VALUES ('during')"), "ok") << read_file(log);

  ASSERT_EQ(test::shell(stop.command), 0) << read_file(log);
  auto again = test::run(start_embedded(at.dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before,by hand,during");
}

// Its user started the server by hand in this PID namespace but in IPC and user namespaces of its own,
// as a sandbox may run it, so PostgreSQL's own check of shared memory does not see it from here. It
// listens at the address postmaster.pid records, but refuses every login over TCP; its clients use its
// Unix socket. The file is dated before the boot. The start sees the server, refuses and leaves the
// file, and the server goes on; once it has stopped, the next start serves all its data.
TEST(EmbeddedHandStarted, AServerWithIpcOfItsOwnThatRefusesTheLoginIsNeverJoined) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  if (auto why = unavailable("unshare --user " + map_back_to_this_user() + " --ipc true", "user and IPC namespaces")) {
    GTEST_SKIP() << *why;
  }
  InitialisedDir at;
  ASSERT_NO_FATAL_FAILURE(at.initialise(installer));
  const fs::path hba = at.tmp.path() / "pg_hba.conf";
  std::ofstream(hba) << "local all all scram-sha-256\nhost all all all reject\n";
  ServerStartedByHand by_hand({"unshare", "--user", "--map-user=" + std::to_string(::getuid()),
                               "--map-group=" + std::to_string(::getgid()), "--ipc", postgres_of(installer).string(),
                               "-D", at.data.string(), "-c", "listen_addresses=localhost", "-p", at.port, "-k",
                               at.sockets.string(), "-c", "hba_file=" + hba.string()},
                              at.data, at.tmp.path() / "by-hand.log");
  std::string pid_file;
  ASSERT_NO_FATAL_FAILURE(await_row_by_hand(at, by_hand, pid_file));
  const std::string url = at.socket_url();
  const pid_t server = by_hand.pid();
  const std::string over_tcp =
      "postgresql://postgres:" + read_file(at.dir / "pwfile") + "@localhost:" + at.port + "/tovik";
  const std::string login = query(over_tcp, "SELECT 1");
  ASSERT_NE(login.find("rejects connection"), std::string::npos) << login;
  date_before_the_boot(at.pid_path);

  auto refused = test::run(start_embedded(at.dir, installer));
  expect_refused(refused, {"names process " + std::to_string(server)}, {});
  expect_only(at.data, server);
  refused = released();
  EXPECT_EQ(read_file(at.pid_path), pid_file);
  EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('during')"), "ok") << by_hand.log();

  ASSERT_TRUE(by_hand.stop()) << by_hand.log();
  auto again = test::run(start_embedded(at.dir, installer));
  ASSERT_OK(again);
  EXPECT_EQ(rows_of(again->url), "before,by hand,during");
}

// A server of the data directory started by hand in a container of its own (user, PID, IPC, mount and
// network namespaces), not as the container's first process, so postmaster.pid names a number that no
// process has here, as a number that is another user's here would not. Nothing answers at its address
// from here either; its clients reach it through a Unix socket in a directory both sides share. With the
// file as the server wrote it or dated before the boot, the start finds the server at work in the data
// directory under its number here, refuses, keeps the file and runs no second server, and the container's
// server goes on; once it has stopped, the next start serves everything it acknowledged. So too for a
// server run through a link named pgx, whose processes go by the link's name.
TEST(EmbeddedHandStarted, AServerInAContainerWhoseNumberNamesNothingHereIsNeverJoined) {
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  if (auto why = unavailable("unshare --user --map-root-user --pid --ipc --mount --fork --mount-proc --net sh -c 'ip "
                             "link set lo up && echo 300 > /proc/sys/kernel/ns_last_pid && exec unshare --user " +
                                 map_back_to_this_user() + " true'",
                             "a container's namespaces with a next process number of its choosing")) {
    GTEST_SKIP() << *why;
  }
  const struct {
    const char* name;
    bool before_the_boot;
    bool through_a_link;  // named pgx: the server's processes are named after it
  } cases[] = {{"postmaster.pid as the server wrote it", false, false},
               {"postmaster.pid dated before the boot", true, false},
               {"the server run through a link named pgx", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InitialisedDir at;
    ASSERT_NO_FATAL_FAILURE(at.initialise(installer));
    fs::path program = postgres_of(installer);
    if (c.through_a_link) {
      program = at.tmp.path() / "pgx";
      fs::create_symlink(postgres_of(installer), program);
    }
    const pid_t number = test::a_number_that_is_gone();
    ASSERT_GT(number, 1);
    // The container's first process is root of its user namespace, the one that may set the number the
    // next process gets; only builtins run between setting it and forking the server, which runs in a
    // user namespace mapped back to this user, as PostgreSQL refuses root. The shell waits for the
    // server rather than becoming it.
    const std::string script = "ip link set lo up || exit 1\n"
                               "echo \"$4\" > /proc/sys/kernel/ns_last_pid || exit 1\n"
                               "unshare --user " + map_back_to_this_user() +
                               " \"$0\" -D \"$1\" -p \"$2\" -k \"$3\"\n"
                               "exit $?\n";
    test::Spawned container({"unshare", "--user", "--map-root-user", "--pid", "--ipc", "--mount", "--fork",
                             "--mount-proc", "--net", "--kill-child", "sh", "-c", script,
                             program.string(), at.data.string(), at.port, at.sockets.string(),
                             std::to_string(number - 1)},
                            {}, at.tmp.path() / "container.log");
    const std::string url = at.socket_url();
    ASSERT_TRUE(eventually([&] { return query(url, "INSERT INTO acked VALUES ('in the container')") == "ok"; }))
        << container.log();
    const std::string pid_file = read_file(at.pid_path);
    ASSERT_EQ(line_of(pid_file, 1), std::to_string(number)) << pid_file;
    ASSERT_TRUE(::kill(number, 0) != 0 && errno == ESRCH) << "process " << number << " runs here";
    const pid_t first = child_of(container.pid());
    const pid_t postmaster = child_of(first);
    ASSERT_GT(postmaster, 0) << container.log();
    EXPECT_TRUE(test::unlocked(at.dir / "server.lock"));
    if (c.before_the_boot) date_before_the_boot(at.pid_path);

    auto refused = test::run(start_embedded(at.dir, installer));
    expect_refusal(refused, at.dir, pid_file);
    if (!refused) {
      const std::string named = "process " + std::to_string(postmaster) + " (postgres)";
      EXPECT_TRUE(holds(refused.error().message(), named)) << "missing: " << named << "\nin: " << refused.error();
    }
    EXPECT_EQ(processes_in(at.data), std::vector<pid_t>{}) << "a server runs on the data directory here";
    refused = released();
    EXPECT_EQ(read_file(at.pid_path), pid_file);
    EXPECT_EQ(query(url, "INSERT INTO acked VALUES ('still in the container')"), "ok") << container.log();

    // The container's server stops as its user stops it there; its number here is its own while the
    // container's first process, which reaps it, has not seen it end.
    if (parent_of(postmaster) == first) {
      ASSERT_EQ(::kill(postmaster, SIGINT), 0);
    }
    ASSERT_TRUE(eventually([&] { return container.exited().has_value(); })) << container.log();
    auto again = test::run(start_embedded(at.dir, installer));
    ASSERT_OK(again);
    EXPECT_EQ(rows_of(again->url), "before,in the container,still in the container");
  }
}

}  // namespace
}  // namespace tovik::embedded
