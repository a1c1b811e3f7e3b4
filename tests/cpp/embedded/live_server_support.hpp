#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "embedded/embedded.hpp"

// What the tests of servers left running (or killed) see of their processes and locks.
namespace tovik::test {

// Polls `done` every 50 ms until it holds or `bound` passes; whether it held.
template <class F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Whether no process holds an flock on `file` (it is created when missing).
bool unlocked(const std::filesystem::path& file);

// The target of the symbolic link `link`, "" when it cannot be read.
std::string link_text(const std::filesystem::path& link);

// The processes of this PID namespace whose working directory is `dir` (a zombie has none).
std::vector<pid_t> processes_in(const std::filesystem::path& dir);

// Whether process `pid` is one of them: the proof that a number taken from a file still names the
// process that wrote it, before anything signals it.
bool works_in(const std::filesystem::path& dir, pid_t pid);

// The parent of process `pid`, 0 when unknown (it has ended, say).
pid_t parent_of(pid_t pid);

// A process that `parent` forked, as this PID namespace numbers it; -1 when there is none yet.
pid_t child_of(pid_t parent);

// unshare's options that map this user back into a user namespace of its own, as PostgreSQL refuses
// root.
std::string map_back_to_this_user();

// What the tests' table `acked` holds at `url`: its rows in order, comma-separated.
std::string rows_of(const std::string& url);

// Whether process `pid` has ended (a zombie included: nobody here may reap a server's postmaster).
bool ended(pid_t pid);

// A process number that no process has: that of a child that ran and was reaped; -1 when none could run.
pid_t a_number_that_is_gone();

// Whether PID 1 stands for a process of another user here; the reason when not.
std::optional<std::string> another_user_unavailable();

// Sets the modification time of `file` to an hour before this machine's boot, as a file that a server
// wrote before a power loss or a reboot has.
void date_before_the_boot(const std::filesystem::path& file);

// postmaster.pid with its process number replaced by `pid`.
std::string naming(const std::string& pid_file, pid_t pid);

// The first `line` (1-based) of `text`.
std::string line_of(const std::string& text, int line);

// What every refusal says, whatever the process number names here: the file's number and address, that
// a server may run elsewhere, how to stop it there, and no advice to delete anything.
void expect_refusal(const Result<embedded::EmbeddedStart>& started, const std::filesystem::path& dir,
                    const std::string& pid_file);

// A program started with `env` added to this process's environment, with no input and its output in
// `log`. The end of this object kills and reaps it; under unshare --kill-child that ends its PID
// namespace, and with it every process there.
class Spawned {
 public:
  Spawned(std::vector<std::string> args, const std::vector<std::string>& env, std::filesystem::path log);
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  ~Spawned() { end(); }

  // Its exit status once it has exited by itself (-1 when a signal ended it); std::nullopt while it runs.
  std::optional<int> exited();
  // Kills and reaps it, unless it exited already.
  void end();
  std::string log() const;
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What a worker body found, as "what: value" lines, written to `file` at the end of its scope however
// the body ends: the test that ran it judges them.
class Findings {
 public:
  explicit Findings(std::filesystem::path file) : file_(std::move(file)) {}
  Findings(const Findings&) = delete;
  Findings& operator=(const Findings&) = delete;
  ~Findings();
  void add(const std::string& what, std::string value);

 private:
  std::filesystem::path file_;
  std::string text_;
};

// The findings a worker body wrote, by what they are of.
std::map<std::string, std::string> findings_in(const std::string& text);

// A program that is no PostgreSQL server, listening at 127.0.0.1:`port` for as long as it lives: it
// takes connections and never answers. Whether it listens: the port may be taken.
class SilentListener {
 public:
  explicit SilentListener(std::uint16_t port);
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener();
  bool listening() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What a LoginOnlyListener does once a client has logged in.
enum class AfterLogin {
  kNeverAnswer,  // reads what the client sends and never answers
  kEndlessRows,  // answers the client's query with one column and then rows without end, as fast as the
                 // client reads them
  kEndlessRow,   // answers it with one column and then one row of 1 GiB, whose bytes come without end too
  kEndlessNotice,  // accepts the login and, before it is ready for a query, sends a notice of 1 GiB, as
                   // fast as the client reads it
  kSmallNotices,   // accepts the login and, before it is ready for a query, sends small notices without
                   // end, as fast as the client reads them
};

// A program that is no PostgreSQL server either, listening at 127.0.0.1:`port` for as long as it lives:
// it declines encryption, lets every client log in without a password (or, given the `password`, with
// SCRAM-SHA-256, proving that it knows it as a server that keeps it does), and from then on does what
// `after` says. Its end closes every connection it took, which lets go of a client still waiting for an
// answer. Whether it listens: the port may be taken.
class LoginOnlyListener {
 public:
  explicit LoginOnlyListener(std::uint16_t port, AfterLogin after = AfterLogin::kNeverAnswer,
                             std::string password = {});
  LoginOnlyListener(const LoginOnlyListener&) = delete;
  LoginOnlyListener& operator=(const LoginOnlyListener&) = delete;
  ~LoginOnlyListener();
  bool listening() const { return fd_ >= 0; }

 private:
  void serve();

  AfterLogin after_;
  std::string password_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // written to end serve()
  std::thread thread_;
};

}  // namespace tovik::test
