// Runs a command as the account that owns this program: the tests' second local user, who plays another
// user of a shared machine. scripts/test installs it set-user-ID and set-group-ID to that account, so
// the test user (and only a test run) can act as someone else without root.
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Real, effective and saved ids all become the other user's, so the command cannot return to the
  // caller's. Supplementary groups can only be dropped by root; they are the caller's (scripts/test runs
  // the tests with none).
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "%s: could not take the other user's ids: %s\n", argv[0], std::strerror(errno));
    return 125;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "%s: could not run %s: %s\n", argv[0], argv[1], std::strerror(errno));
  return 127;
}
