#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tovik::rt {

// The wait between two tries of a step that could not get its memory (the process at its address-space
// or memory limit) and that must not be given up: a resumption, without which its caller would wait for
// ever. Memory comes back as the calls that ran out give theirs up, so each try comes a little later.
// Blocks the calling thread.
class MemoryPause {
 public:
  void wait() noexcept {
    std::this_thread::sleep_for(pause_);
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(100));
  }

 private:
  std::chrono::milliseconds pause_{1};
};

}  // namespace tovik::rt
