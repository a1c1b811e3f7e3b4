#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "embedded/embedded.hpp"

namespace tovik::test {

// A start whose questions are each bounded by a few seconds ends well within this.
inline constexpr auto kPrompt = std::chrono::seconds(20);

struct TimedStart {
  Result<embedded::EmbeddedStart> result;
  std::chrono::steady_clock::duration took;
};

// The start on `dir`, run on a thread of its own. One that has not ended after 30 seconds fails the
// test, and `let_go` then takes away what it waits on, so that it returns and its thread can be joined.
TimedStart start_waiting_at_most(const std::filesystem::path& dir, const embedded::InstallerOptions& installer,
                                 const std::function<void()>& let_go);

long long seconds_of(std::chrono::steady_clock::duration d);

// Makes `file` a sparse file of `size` bytes; why not, when the file system it is on cannot hold one.
std::optional<std::string> sparse_file_unavailable(const std::filesystem::path& file, off_t size);

// A data directory that an earlier start initialised, with the row 'before' in the table acked, and
// released, so no server runs on it: what the starts over what it left behind begin from. `pid_file` is
// postmaster.pid as that server wrote it while it ran; `password` the superuser's password.
class ReleasedDataDirectory : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string password;

  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "pg";
  const std::filesystem::path data = dir / "data";
  embedded::InstallerOptions installer;
  std::string pid_file;
};

}  // namespace tovik::test
