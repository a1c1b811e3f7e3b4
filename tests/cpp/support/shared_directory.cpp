/*
 * Builds a directory under the temp directory that a second user can reach and write to, and runs
 * scripts there as that user. Cleanup goes in order: that user opens up its own files, directories
 * regain owner rights, and the tree is removed.
 */
#include "support/shared_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "support/other_user.hpp"

namespace tovik::test {

namespace fs = std::filesystem;

SharedDirectory::SharedDirectory() {
  std::string pattern = (fs::temp_directory_path() / "tovik-shared-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = pattern;
  path_ = base_ / "shared";
  // mkdtemp makes the base 0700, which the second user could not enter. The umask cuts the mode
  // given to mkdir, so a separate chmod sets 01777.
  if (::chmod(base_.c_str(), 0755) != 0 || ::mkdir(path_.c_str(), 0700) != 0 || ::chmod(path_.c_str(), 01777) != 0) {
    throw std::runtime_error("could not make the shared directory in " + base_.string());
  }
}

SharedDirectory::~SharedDirectory() {
  // The second user's files there are opened to everyone first, so that they can be removed from here.
  if (other_user_runner()) (void)as_other("chmod -R a+rwX . 2>/dev/null; true");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // A directory without owner rights could not be listed or emptied. Symlinks are skipped
    // because permissions() would follow them to their targets.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(base_, ec);
}

bool SharedDirectory::as_other(const std::string& script) const {
  return run_as_other({"/bin/sh", "-c", "cd '" + path_.string() + "' && " + script});
}

}  // namespace tovik::test
