#include "embedded/server_lock.hpp"

#include <thread>

#include "embedded/file_lock.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;

fs::path ServerLock::file_in(const fs::path& dir) { return dir / "server.lock"; }

Result<std::optional<ServerLock>> ServerLock::try_take(const fs::path& dir) {
  auto locked = try_lock_file(file_in(dir));
  if (!locked) return fail(std::move(locked).error());
  if (!*locked) return std::optional<ServerLock>();
  return std::optional<ServerLock>(ServerLock(std::move(**locked)));
}

Result<std::optional<ServerLock>> ServerLock::take_within(const fs::path& dir, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto taken = try_take(dir);
    if (!taken || *taken || std::chrono::steady_clock::now() >= deadline) return taken;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tovik::embedded::detail
