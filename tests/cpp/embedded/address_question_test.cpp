// Starts that ask what answers at the address postmaster.pid records, where the asking could take all
// the memory or all the time there is: a program that answers the question with rows without end, a
// name whose resolver never answers, a name with many addresses of which none answers. Each start ends
// within seconds with its memory bounded, refuses since nothing there could be told apart from a server
// of the data directory, and leaves the file and the data be.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "live_server_support.hpp"
#include "timed_start.hpp"
#include "embedded/embedded.hpp"
#include "support/test_support.hpp"
#include "support/worker_process.hpp"

namespace tovik::embedded {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::expect_refusal;
using test::kPrompt;
using test::line_of;
using test::naming;
using test::query;
using test::read_file;
using test::rows_of;
using test::seconds_of;
using test::TempDir;

// What the resolver is given in the namespace of the lookup test; the loopback addresses of the name
// with many addresses start at 127.0.0.2.
constexpr int kManyAddresses = 40;

// The peak of this process's resident memory since the last reset_peak(), in KiB; -1 when unknown.
long long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// Makes the peak the memory resident now.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// The released data directory, and postmaster.pid as its server wrote it while it ran.
class EmbeddedStartAskingTheAddress : public test::ReleasedDataDirectory {
 protected:
  void SetUp() override {
    test::ReleasedDataDirectory::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(line_of(pid_file, 6), "localhost") << pid_file;
    ASSERT_FALSE(line_of(pid_file, 4).empty()) << pid_file;
    port = static_cast<std::uint16_t>(std::stoi(line_of(pid_file, 4)));
  }

  // The file as its server wrote it, naming a process that is gone and the address `host`.
  std::string written_for(const std::string& host) {
    const pid_t gone = test::a_number_that_is_gone();
    std::string text = naming(pid_file, gone);
    const std::string recorded = "\nlocalhost\n";
    return text.replace(text.find(recorded), recorded.size(), "\n" + host + "\n");
  }

  // Once nothing of the file's server can answer any more, the next start serves the row kept.
  void expect_data_kept() {
    auto again = test::run(start_embedded(dir, installer));
    ASSERT_OK(again);
    EXPECT_EQ(rows_of(again->url), "before");
  }

  std::uint16_t port = 0;
};

// At the recorded address a program that knows the password (a relay to a server, say) lets the start
// log in and answers its question with rows without
// end, or with one row of 1 GiB; or, before it says it is ready, sends one notice of 1 GiB, or small
// notices without end; each as fast as it is read. Kept whole, they would take gigabytes within the seconds the question may last. The
// start reads no message beyond the size that a server sends and at most one row, says why what answers
// is no server it can tell, and its memory stays as it was.
TEST_F(EmbeddedStartAskingTheAddress, AnAnswerWithoutEndIsReadInBoundedMemory) {
  const struct {
    const char* name;
    test::AfterLogin answer;
    std::string why;  // what the refusal gives as the reason the address could not be told
  } cases[] = {
      {"rows without end", test::AfterLogin::kEndlessRows, "the answer held more than one row"},
      {"one row of 1 GiB", test::AfterLogin::kEndlessRow,
       "the answer held a message of 1073741824 bytes, which no server sends for it"},
      {"one notice of 1 GiB in the login", test::AfterLogin::kEndlessNotice,
       "the login held a message of 1073741824 bytes, which no server sends for it"},
      {"small notices without end in the login", test::AfterLogin::kSmallNotices,
       "the login did not end within the time left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = written_for("localhost");
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;
    std::optional<test::LoginOnlyListener> endless;
    endless.emplace(port, c.answer, password);
    ASSERT_TRUE(endless->listening()) << "port " << port << " is taken";
    ASSERT_TRUE(reset_peak());
    const long long before = peak_kib();
    ASSERT_GT(before, 0);

    const test::TimedStart started = test::start_waiting_at_most(dir, installer, [&] { endless.reset(); });
    const long long grown_kib = peak_kib() - before;
    EXPECT_LT(started.took, kPrompt) << "the start took " << seconds_of(started.took) << " seconds";
    EXPECT_LT(grown_kib, 64 * 1024) << "the start's memory grew by " << grown_kib / 1024 << " MiB";
    expect_refusal(started.result, dir, written);
    if (!started.result) {
      const std::string told = "could not be told (" + c.why + ")";
      EXPECT_NE(started.result.error().message().find(told), std::string::npos) << started.result.error();
    }
    EXPECT_EQ(read_file(data / "postmaster.pid"), written);
  }

  // Nothing answers at the address any more: the file is stale, and goes.
  expect_data_kept();
}

// The body of a start run in user, mount and network namespaces of its own, where resolv.conf names a
// resolver at 127.0.0.1 that never answers (with 30-second time-outs and 5 attempts), the hosts file
// gives a name many loopback addresses, and at each of those addresses and at 127.0.0.1 a listener lets
// the start connect and then never answers. It starts on TOVIK_LOOKUP_DIR and writes how long that took
// and what it returned to TOVIK_LOOKUP_READY.
TEST(EmbeddedLookupWorker, DISABLED_StartsWhereNothingAnswers) {
  const fs::path dir = test::worker_env("TOVIK_LOOKUP_DIR");
  test::Findings findings(test::worker_env("TOVIK_LOOKUP_READY"));
  const auto port = static_cast<std::uint16_t>(std::stoi(test::worker_env("TOVIK_LOOKUP_PORT")));
  TOVIK_REQUIRE_REAL_INSTALLER(installer);
  std::vector<int> sockets;
  auto bound = [&](int type, std::uint32_t address, std::uint16_t at) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(at);
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    (type != SOCK_STREAM || ::listen(fd, 64) == 0);
    sockets.push_back(fd);
    return ok;
  };
  ASSERT_TRUE(bound(SOCK_DGRAM, INADDR_LOOPBACK, 53)) << "cannot take the resolver's port";
  for (std::uint32_t n = 1; n <= kManyAddresses + 1; ++n) {
    ASSERT_TRUE(bound(SOCK_STREAM, INADDR_LOOPBACK - 1 + n, port)) << "cannot listen at 127.0.0." << n;
  }
  const auto begun = std::chrono::steady_clock::now();
  auto started = test::run(start_embedded(dir, installer));
  const auto took = std::chrono::steady_clock::now() - begun;
  findings.add("took", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  findings.add("result", started ? std::string("started") : started.error().to_string());
  for (const int fd : sockets) ::close(fd);
}

// Whether the test user may make the namespaces the lookup test runs its start in; the reason when not.
std::optional<std::string> namespaces_unavailable() {
  const std::string command = "unshare --user --map-root-user --mount --net sh -c 'ip link set lo up && echo 0 > "
                              "/proc/sys/net/ipv4/ip_unprivileged_port_start && exec unshare --user " +
                              test::map_back_to_this_user() + " true' >/dev/null 2>&1";
  if (test::shell(command) == 0) return std::nullopt;
  return "cannot create user, mount and network namespaces here (" + command + " failed)";
}

// The recorded host is a name that the resolver must be asked for and never answers; a name with 40
// addresses, where each lets the start connect and never answers it; or "localhost", which this hosts
// file does not name, so that looking it up asks the resolver too. getaddrinfo has no time-out of its
// own: it waits out the resolver's (2.5 minutes here), and libpq would wait once per address. Each start
// ends within seconds all the same, refusing since what the address is could not be told, and leaves the
// file be; once the file is out of the way, the next start serves the data.
TEST_F(EmbeddedStartAskingTheAddress, ANameIsLookedUpAndAskedWithinTheStepsBound) {
  if (auto why = namespaces_unavailable()) GTEST_SKIP() << *why;
  const fs::path resolv = tmp.path() / "resolv.conf";
  const fs::path hosts = tmp.path() / "hosts";
  const fs::path nsswitch = tmp.path() / "nsswitch.conf";
  std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
  std::ofstream(nsswitch) << "hosts: files dns\n";
  {
    std::ofstream many(hosts);
    for (int n = 2; n < 2 + kManyAddresses; ++n) many << "127.0.0." << n << " many.tovik.test\n";
  }
  const std::string exe = test::link_text("/proc/self/exe");
  const std::string script = "ip link set lo up && echo 0 > /proc/sys/net/ipv4/ip_unprivileged_port_start && "
                             "mount --bind \"$2\" /etc/resolv.conf && mount --bind \"$3\" /etc/hosts && "
                             "mount --bind \"$4\" /etc/nsswitch.conf && exec unshare --user " +
                             test::map_back_to_this_user() +
                             " \"$0\" --gtest_filter=\"$1\" --gtest_also_run_disabled_tests";

  const struct {
    const char* host;
    const char* why;  // what the refusal gives as the reason the address could not be told
  } cases[] = {
      {"unanswered.tovik.test", "the lookup of the address unanswered.tovik.test did not end within 3 seconds"},
      {"many.tovik.test", "the login did not end within the time left"},
      {"localhost", "the lookup of the address localhost did not end within 3 seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::string written = written_for(c.host);
    std::ofstream(data / "postmaster.pid", std::ios::trunc) << written;
    const fs::path ready = tmp.path() / (std::string(c.host) + ".found");
    test::Spawned worker({"unshare", "--user", "--map-root-user", "--mount", "--net", "sh", "-c", script, exe,
                          "EmbeddedLookupWorker.DISABLED_StartsWhereNothingAnswers", resolv.string(), hosts.string(),
                          nsswitch.string()},
                         {"TOVIK_LOOKUP_DIR=" + dir.string(), "TOVIK_LOOKUP_READY=" + ready.string(),
                          "TOVIK_LOOKUP_PORT=" + std::to_string(port)},
                         ready.string() + ".log");
    const bool ended = eventually([&] { return worker.exited().has_value(); }, std::chrono::seconds(60));
    ASSERT_TRUE(ended) << "the start had not ended after 60 seconds:\n" << worker.log();
    auto found = test::findings_in(read_file(ready));
    ASSERT_FALSE(found["took"].empty()) << worker.log();
    EXPECT_LT(std::stoll(found["took"]), std::chrono::milliseconds(kPrompt).count());
    const std::string& result = found["result"];
    for (const std::string& part :
         {"could not start embedded postgres in " + dir.string() + ": " + (data / "postmaster.pid").string() +
              " names process " + line_of(written, 1),
          "whether a server of this data directory answers at " + std::string(c.host) + ":" + std::to_string(port) +
              " could not be told (" + c.why + ")"}) {
      EXPECT_NE(result.find(part), std::string::npos) << "missing: " << part << "\nin: " << result;
    }
    EXPECT_EQ(read_file(data / "postmaster.pid"), written);
    EXPECT_EQ(test::processes_in(data), std::vector<pid_t>{});
  }

  fs::remove(data / "postmaster.pid");
  expect_data_kept();
}

}  // namespace
}  // namespace tovik::embedded
