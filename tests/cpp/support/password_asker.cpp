/*
 * Starts a Python script as the second user and follows it through the lines it prints. A file
 * lock is taken before the script starts and, as turn_ is declared before process_, given up only
 * after the process has been stopped. Each method that reads output adds to seen_, so passwords
 * printed while waiting for readiness or listing lines still appear in the final answer.
 */
#include "support/password_asker.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace tovik::test {
namespace {

std::string family_text(PasswordAsker::Family family) {
  switch (family) {
    case PasswordAsker::Family::kIPv4: return "4";
    case PasswordAsker::Family::kIPv6: return "6";
    case PasswordAsker::Family::kBoth: return "both";
  }
  return "both";
}

}  // namespace

// Askers at a fixed port share the lock, and a follower holds it alone. The lock belongs to this
// open of the file, so it also works between two askers in one process. The call blocks until its
// turn comes and is repeated when a signal interrupts it.
PasswordAsker::Turn::Turn(bool alone) {
  const std::string path = (std::filesystem::temp_directory_path() / "tovik-password-askers.lock").string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) throw std::runtime_error("could not open " + path);
  while (::flock(fd_, alone ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) throw std::runtime_error("could not lock " + path);
  }
}

// Closing the descriptor releases the lock. O_CLOEXEC kept it out of the spawned command, which
// could otherwise have held the lock longer.
PasswordAsker::Turn::~Turn() { ::close(fd_); }

std::vector<std::string> PasswordAsker::command(Ask ask, std::vector<std::string> rest) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(TOVIK_TESTS_DIR) + "/other_user/password_asker.py",
                                "--ask", ask == Ask::kMd5 ? "md5" : "clear"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// One ready line is expected for each address, hence two when both families are asked for.
PasswordAsker::PasswordAsker(Ask ask, std::uint16_t port, Family family)
    : turn_(false),
      process_(command(ask, {"--port", std::to_string(port), "--family", family_text(family)})),
      expected_ready_lines_(family == Family::kBoth ? 2 : 1) {}

PasswordAsker::PasswordAsker(Ask ask, unsigned follow_uid)
    : turn_(true), process_(command(ask, {"--follow-uid", std::to_string(follow_uid)})), expected_ready_lines_(1) {}

// Counting starts at 0 and covers only lines read during this call, so call it before lines(),
// which would take the ready lines away. The words include everything seen so far.
bool PasswordAsker::ready(std::chrono::milliseconds bound, std::string* words) {
  const auto until = std::chrono::steady_clock::now() + bound;
  int listening = 0;
  while (listening < expected_ready_lines_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = process_.read_line(left);
    if (!line) break;
    seen_.push_back(*line);
    if (line->rfind("listening ", 0) == 0 || line->rfind("following ", 0) == 0) ++listening;
    // A refused address cannot become ready, so waiting out the rest of the time is pointless.
    if (line->rfind("could not listen", 0) == 0) break;
  }
  if (words) {
    std::ostringstream all;
    for (const auto& l : seen_) all << l << "\n";
    *words = all.str();
  }
  return listening == expected_ready_lines_;
}

// The quiet time applies to each line, not to the whole call, so steady output prolongs it. The
// result holds all lines since the start, not just new ones.
std::vector<std::string> PasswordAsker::lines(std::chrono::milliseconds quiet) {
  while (auto line = process_.read_line(quiet)) seen_.push_back(*line);
  return seen_;
}

std::vector<std::string> PasswordAsker::stop_and_take_passwords() {
  std::istringstream rest(process_.stop());
  for (std::string line; std::getline(rest, line);) seen_.push_back(line);
  std::vector<std::string> passwords;
  for (const auto& line : seen_) {
    // The prefix "password " is 9 characters long, so "password abc" gives "abc"; an empty
    // password gives an empty string and still counts.
    if (line.rfind("password ", 0) == 0) passwords.push_back(line.substr(9));
  }
  return passwords;
}

// Any IPv6 answer counts as true, and a lookup that fails for whatever reason counts as false.
bool localhost_resolves_to_ipv6() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

}  // namespace tovik::test
