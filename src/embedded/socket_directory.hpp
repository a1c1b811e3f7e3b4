#pragma once

#include <filesystem>
#include <string>

#include "error.hpp"

// Where the embedded server's Unix socket lives: the one endpoint of the server that only this user can
// reach. The library's own connections go there rather than over TCP, where any local user may listen
// at the server's port on an address that the server does not hold (a lost server's, or an address of
// `localhost` that it could not bind) and ask for the password.
namespace tovik::embedded::detail {

// The longest path of a Unix socket (sun_path without its terminating zero byte).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// A directory for the server's socket. The embedded directory itself when the socket's path fits there
// and the server's settings can carry it as it is; otherwise a private directory that this user alone
// can enter (mode 0700, made by mkdtemp under /tmp), removed with what is left in it when this object
// ends. Movable, not copyable.
class SocketDirectory {
 public:
  // Errors: kind Config, "could not make a directory for the server's socket: {reason}".
  [[nodiscard]] static Result<SocketDirectory> for_embedded_directory(const std::filesystem::path& dir);

  SocketDirectory(SocketDirectory&& other) noexcept;
  SocketDirectory& operator=(SocketDirectory&& other) noexcept;
  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;
  ~SocketDirectory();

  // Absolute.
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  SocketDirectory(std::filesystem::path path, bool owned) : path_(std::move(path)), owned_(owned) {}
  void remove() noexcept;

  std::filesystem::path path_;
  bool owned_ = false;  // made here, so removed here
};

// The name of the user this process runs as, which libpq's requirepeer compares with the owner of the
// server process at the other end of a Unix socket before it sends anything. Errors: kind Config when the
// user has no name in the user database.
[[nodiscard]] Result<std::string> own_user_name();

}  // namespace tovik::embedded::detail
