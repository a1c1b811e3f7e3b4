/*
 * Picks a directory whose path is short and plain enough for the server's Unix socket, and falls
 * back to a fresh one under /tmp. An ownership flag travels with the path through moves, so that
 * one object at most deletes a made directory. A separate helper turns the effective user id into
 * a name.
 */
#include "embedded/socket_directory.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "util/user_name.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

// The socket's own name, with the longest port.
constexpr std::string_view kLongestSocketName = "/.s.PGSQL.65535";

// Characters that pass unchanged through the shell that starts the server (inside double quotes) and
// through the server's list of socket directories (split at commas, trimmed of white space).
bool plain_path(std::string_view path) {
  for (const char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

Result<SocketDirectory> SocketDirectory::for_embedded_directory(const fs::path& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  if (!ec) absolute = absolute.lexically_normal();
  // Normalising "/data/x/" keeps the final slash; its parent path is "/data/x", without it. The
  // root must stay as it is.
  if (!ec && !absolute.empty() && absolute.native().back() == '/' && absolute != "/") {
    absolute = absolute.parent_path();
  }
  // The socket name takes 15 bytes, so a directory of up to 92 bytes fits within 107. An earlier
  // error also leads to the fallback.
  if (!ec && plain_path(absolute.native()) &&
      absolute.native().size() + kLongestSocketName.size() <= kMaxSocketPathBytes) {
    return SocketDirectory(std::move(absolute), false);
  }
  std::string templ = "/tmp/tovik-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return fail(Error::config("could not make a directory for the server's socket: " +
                              std::error_code(errno, std::generic_category()).message()));
  }
  return SocketDirectory(fs::path(name.data()), true);
}

SocketDirectory::SocketDirectory(SocketDirectory&& other) noexcept
    : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

SocketDirectory& SocketDirectory::operator=(SocketDirectory&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is replaced, or the directory owned so far would be left behind.
    remove();
    path_ = std::move(other.path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

SocketDirectory::~SocketDirectory() { remove(); }

void SocketDirectory::remove() noexcept {
  if (!owned_) return;
  owned_ = false;
  std::error_code ec;
  // The error code overload reports a failure without throwing; it is ignored, as the destructor
  // has nobody to tell.
  fs::remove_all(path_, ec);
}

Result<std::string> own_user_name() {
  const uid_t uid = ::geteuid();
  auto name = user_name(uid);
  if (!name) {
    return fail(Error::config("user " + std::to_string(uid) +
                              " has no name in the user database, which the check of the embedded server's owner "
                              "needs"));
  }
  return std::move(*name);
}

}  // namespace tovik::embedded::detail
