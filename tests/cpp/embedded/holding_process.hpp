#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <vector>

namespace tovik::test {

// A `sleep` working in `dir` that holds each of `open` open (directories too), and the flock of
// `locked` where one is given: taken here and handed down as a server hands the server lock to every
// program it starts, so it stays held while the sleep lives. Killed and reaped at the end of its scope.
class HoldingProcess {
 public:
  HoldingProcess(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& open,
                 const std::optional<std::filesystem::path>& locked = std::nullopt);
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  ~HoldingProcess();

  // -1 when it could not be started (or the lock was held already).
  pid_t pid() const { return pid_; }
  // Whether it still sleeps: no signal ended it.
  bool running() const;

 private:
  pid_t pid_ = -1;
};

}  // namespace tovik::test
