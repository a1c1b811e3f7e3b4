#pragma once

#include <filesystem>
#include <string>

namespace tovik::test {

// A directory that every user may write and that has the sticky bit (mode 1777, as /tmp), in a fresh
// directory under the temp directory that the second user may enter: where that user plays the
// attacker. Removed at the end of its scope with everything in it, the second user's files included.
// Needs the second user (TOVIK_NEED_OTHER_USER first).
class SharedDirectory {
 public:
  SharedDirectory();
  SharedDirectory(const SharedDirectory&) = delete;
  SharedDirectory& operator=(const SharedDirectory&) = delete;
  ~SharedDirectory();

  const std::filesystem::path& path() const { return path_; }
  // Runs `script` with /bin/sh as the second user, in this directory; whether it exited with status 0.
  bool as_other(const std::string& script) const;

 private:
  std::filesystem::path base_;
  std::filesystem::path path_;
};

}  // namespace tovik::test
