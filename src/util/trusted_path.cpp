#include "util/trusted_path.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "util/text.hpp"
#include "util/user_name.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

std::string user_text(uid_t uid) {
  const std::string id = "uid " + std::to_string(uid);
  const auto name = user_name(uid);
  return name ? *name + " (" + id + ")" : id;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// "group and others", "group" or "others": who besides the owner may write.
std::string writers_text(mode_t mode) {
  if ((mode & S_IWGRP) && (mode & S_IWOTH)) return "group and others";
  return (mode & S_IWGRP) ? "group" : "others";
}

// The first number in the file `path`, if it can be read.
std::optional<unsigned long> first_number_in(const char* path) {
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  unsigned long value = 0;
  const bool read = std::fscanf(file, "%lu", &value) == 1;
  std::fclose(file);
  return read ? std::optional<unsigned long>(value) : std::nullopt;
}

// Whether `uid` is the one the kernel shows for an owner that this process's user namespace does not
// map. In a user namespace that a user made (a rootless container, `unshare --user`), the host's root
// and the system's directories show so; nothing more about such an owner can be known from inside.
// Outside any such namespace the number is an ordinary user's (nobody's).
bool unmapped_owner(uid_t uid) {
  // The kernel's default where /proc shows processes only (mounted subset=pid).
  constexpr unsigned long kDefaultOverflowUid = 65534;
  if (first_number_in("/proc/sys/kernel/overflowuid").value_or(kDefaultOverflowUid) != uid) return false;
  std::FILE* map = std::fopen("/proc/self/uid_map", "re");
  if (map == nullptr) return false;
  unsigned long inside = 0, outside = 0, count = 0;
  const int fields = std::fscanf(map, "%lu %lu %lu", &inside, &outside, &count);
  std::fclose(map);
  const bool initial_namespace = fields == 3 && inside == 0 && outside == 0 && count == 4294967295UL;
  return fields == 3 && !initial_namespace;
}

UntrustedPath unexaminable(const fs::path& path, bool above, int err) {
  return UntrustedPath{path, above, "could not be examined: " + std::error_code(err, std::generic_category()).message(),
                       "make sure it exists and can be searched"};
}

// Checks the directories above the resolved path `real`, up to the root.
std::optional<UntrustedPath> check_parents(const fs::path& real, bool skip_missing) {
  fs::path dir = real;
  while (dir.has_relative_path()) {
    dir = dir.parent_path();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      // Where a directory is still to be made, making it reports what is in the way.
      if (skip_missing && (errno == ENOENT || errno == ENOTDIR)) continue;
      return unexaminable(dir, true, errno);
    }
    if (auto bad = check_above(dir, st)) return bad;
  }
  return std::nullopt;
}

// Checks the links on the way to `path` as it is named, before it is resolved: every later step goes
// through that name, and a link that another user may change (one of theirs, or one in a directory they
// may write) would lead those steps elsewhere after the check of where it leads now.
std::optional<UntrustedPath> check_links_on_the_way(const fs::path& path) {
  std::error_code ec;
  const fs::path named = fs::absolute(path, ec).lexically_normal();
  if (ec) return unexaminable(path, false, ec.value());
  fs::path prefix = named.root_path();
  for (const fs::path& part : named.relative_path()) {
    const fs::path holder = prefix;
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // still to be made
      return unexaminable(prefix, true, errno);
    }
    if (!S_ISLNK(st.st_mode)) continue;
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0 && !unmapped_owner(st.st_uid)) {
      return UntrustedPath{prefix, true,
                           "is a link owned by " + user_text(st.st_uid) + ", neither by " + user_text(me) +
                               ", the user of this process, nor by root",
                           "that user could point it elsewhere: name the place without it"};
    }
    struct stat held {};
    if (::stat(holder.c_str(), &held) != 0) return unexaminable(holder, true, errno);
    if (auto bad = check_above(holder, held)) return bad;
  }
  return std::nullopt;
}

// mkdir(2) of `dir` and, where needed, of its missing ancestors first; 0 or the errno of the failure.
int make_missing(const fs::path& dir, mode_t mode) {
  auto make = [&dir, mode]() -> int {
    if (::mkdir(dir.c_str(), mode) != 0) return errno == EEXIST ? 0 : errno;
    // The umask may have taken bits away (the owner's too): the mode is exactly the one asked for.
    return ::chmod(dir.c_str(), mode) == 0 ? 0 : errno;
  };
  const int first = make();
  if (first != ENOENT) return first;
  const fs::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return first;
  if (const int up = make_missing(parent, mode); up != 0) return up;
  return make();
}

}  // namespace

std::optional<UntrustedPath> check_own(const fs::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return UntrustedPath{path, false,
                         "is owned by " + user_text(st.st_uid) + ", not by " + user_text(me) +
                             ", the user of this process",
                         "another user may have put there, or changed, what it holds: use one that your user made "
                         "(remove " + text_of(path) + ", or name another)"};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return UntrustedPath{path, false,
                         "is writable by " + writers_text(st.st_mode) + " (mode " + mode_text(st.st_mode) + ")",
                         "another user may have changed what it holds: check it, then make it writable by its "
                         "owner alone (chmod go-w " + text_of(path) + ")"};
  }
  return std::nullopt;
}

std::optional<UntrustedPath> check_above(const fs::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0 && !unmapped_owner(st.st_uid)) {
    return UntrustedPath{path, true,
                         "is owned by " + user_text(st.st_uid) + ", neither by " + user_text(me) +
                             ", the user of this process, nor by root",
                         "that user could replace what it holds: choose a place below directories that only your "
                         "user or root own"};
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return UntrustedPath{path, true,
                         "is writable by " + writers_text(st.st_mode) + " (mode " + mode_text(st.st_mode) +
                             ") without the sticky bit",
                         "others could replace what it holds: make it writable by its owner alone (chmod go-w " +
                             text_of(path) + "), or choose a place elsewhere"};
  }
  return std::nullopt;
}

std::optional<UntrustedPath> check_directories_above(const fs::path& path) {
  if (auto bad = check_links_on_the_way(path)) return bad;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return unexaminable(path, false, ec.value());
  return check_parents(real, true);
}

std::optional<UntrustedPath> check_own_directory(const fs::path& dir) {
  if (auto bad = check_links_on_the_way(dir)) return bad;
  std::error_code ec;
  const fs::path real = fs::canonical(dir, ec);
  if (ec) return unexaminable(dir, false, ec.value());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return unexaminable(real, false, errno);
  if (!S_ISDIR(st.st_mode)) {
    return UntrustedPath{real, false, "is not a directory", "remove it, or name another place"};
  }
  if (auto bad = check_own(real, st)) return bad;
  return check_parents(real, false);
}

std::error_code make_directories(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (ec) return ec;
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  if (const int err = make_missing(target, mode); err != 0) return std::error_code(err, std::generic_category());
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::error_code(errno, std::generic_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::string untrusted_text(const UntrustedPath& found, std::string_view subject_name, const fs::path& subject) {
  std::string out(subject_name);
  out += " " + text_of(subject);
  if (found.above) {
    out += " is not used: the directory " + text_of(found.path) + " above it ";
  } else if (found.path != subject) {
    out += " is not used: " + text_of(found.path) + " ";
  } else {
    out += " ";
  }
  return out + found.finding + "; " + found.advice;
}

}  // namespace tovik
