#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

// The parent of process `pid`, 0 when unknown (it has ended, say).
pid_t parent_of(pid_t pid);

// Whether process `pid` has ended (a zombie included: nobody here may reap a server's postmaster).
bool ended(pid_t pid);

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

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tovik::test
