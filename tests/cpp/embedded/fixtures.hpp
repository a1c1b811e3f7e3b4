#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "embedded/installer.hpp"

namespace tovik::test {

// A directory under the test temp directory, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One member of a test archive. A `link_to` makes a symbolic link instead of a file.
struct ArchiveMember {
  std::string path;
  std::string content;
  int mode = 0644;
  std::string link_to;
};

// Writes a gzip-compressed tar archive with `members` (directories are implied).
void write_tar_gz(const std::filesystem::path& file, const std::vector<ArchiveMember>& members);

// Members of a tiny release whose `postgres --version` prints "postgres (PostgreSQL) {version}",
// below `prefix` (e.g. "package/native/" or ""), with a library and the link list that names it.
std::vector<ArchiveMember> fake_release(const std::string& prefix, const std::string& version,
                                        const std::string& links_base_prefix);

// The release archive the test command provides (TOVIK_PG_ARCHIVE), if any.
std::optional<std::string> real_archive();

// The installer of the real release for server tests: the user's shared installation, installing from
// TOVIK_PG_ARCHIVE. Empty when neither an installation nor an archive is available.
std::optional<embedded::InstallerOptions> real_installer();

// The whole content of `file`, "" when it cannot be read.
std::string read_file(const std::filesystem::path& file);

// Runs one statement over a fresh connection to `url` and returns the first value ("ok" for a command),
// or the failure's text.
std::string query(const std::string& url, const std::string& sql);

// Runs a shell command and returns its exit status.
int shell(const std::string& command);

// An HTTPS file server on 127.0.0.1 serving `root`, with a certificate for 127.0.0.1 and localhost
// issued by a certificate authority of its own (ca_file()). other_ca_file() is an unrelated authority.
class HttpsServer {
 public:
  explicit HttpsServer(std::filesystem::path root);
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer();

  bool running() const { return port_ != 0; }
  std::string url(const std::string& file) const;
  std::string ca_file() const { return (certs_.path() / "ca.pem").string(); }
  std::string other_ca_file() const { return (certs_.path() / "other-ca.pem").string(); }

 private:
  TempDir certs_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace tovik::test

// Binds the installer of the real release to `var`, skipping the test when there is none (failing under
// CI).
#define TOVIK_REQUIRE_REAL_INSTALLER(var)                                                   \
  const auto var##_opt_ = test::real_installer();                                           \
  if (!var##_opt_) {                                                                        \
    if (test::in_ci()) FAIL() << "neither TOVIK_PG_ARCHIVE nor an installation under CI";   \
    GTEST_SKIP() << "set TOVIK_PG_ARCHIVE to run the embedded server";                      \
  }                                                                                         \
  const InstallerOptions var = *var##_opt_
