/*
 * Gives tests of embedded PostgreSQL servers a view of processes and locks through /proc, flock
 * and signal 0, runs child programs with logged output, and passes findings between processes by
 * file. It also plays servers that misbehave at 127.0.0.1. LoginOnlyListener runs serve() on its
 * own thread: one poll() loop reads client bytes into LoginClient::pending, answer() consumes
 * whole messages from there, and accepted() and scram_step() build the replies. The flags they set
 * in LoginClient decide when serve() sends its opening bytes and begins to stream. Client sockets
 * belong to that thread alone, and the destructor ends it through a pipe before closing the
 * descriptors it polls.
 */
#include "live_server_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "embedded/server_login.hpp"

// POSIX leaves this declaration to the program; both posix_spawnp() users below need it.
extern char** environ;

namespace tovik::test {

namespace fs = std::filesystem;

// flock() locks belong to an open file description, so this fresh open() conflicts even with a
// lock that this same process holds through another descriptor. A file that cannot be opened
// counts as locked.
bool unlocked(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // LOCK_NB makes a held lock fail at once instead of waiting. A lock won here goes with the
  // close() below, so the answer holds only for this moment.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::string link_text(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

// Walks the numeric entries of /proc. A process whose working directory cannot be read fails the
// equivalent() test and is left out, with no exception.
std::vector<pid_t> processes_in(const fs::path& dir) {
  const std::string ours = link_text("/proc/self/ns/pid");
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code same_ec;
    // /proc also shows processes of nested PID namespaces, under the numbers they have here.
    // Comparing the namespace links drops those, since their own files would name them by other
    // numbers.
    if (link_text(entry.path() / "ns" / "pid") == ours && fs::equivalent(entry.path() / "cwd", dir, same_ec)) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

bool works_in(const fs::path& dir, pid_t pid) {
  const auto found = processes_in(dir);
  return std::find(found.begin(), found.end(), pid) != found.end();
}

// Reads the fields that follow the command name in /proc/PID/stat, where the state comes first and
// the parent second.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a) b) S
  // 7" yields state S and parent 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  in >> state >> parent;
  return parent;
}

// Takes the first match in directory order, so with several children it may be whichever /proc
// lists first.
pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (parent_of(static_cast<pid_t>(std::stol(name))) == parent) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

std::string map_back_to_this_user() {
  return "--map-user=" + std::to_string(::getuid()) + " --map-group=" + std::to_string(::getgid());
}

// The ORDER BY inside the aggregate makes the text independent of the order in which rows were
// stored.
std::string rows_of(const std::string& url) { return query(url, "SELECT string_agg(v, ',' ORDER BY v) FROM acked"); }

// Signal 0 delivers nothing and only tests whether the process could be signalled. A zombie still
// passes that test, so its state letter, two characters after the last ')', is read too.
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The number is free only once waitpid() has reaped the child; until then the zombie keeps it. The
// kernel may give it out again later, so use it soon.
pid_t a_number_that_is_gone() {
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::optional<std::string> another_user_unavailable() {
  if (::kill(1, 0) != 0) return std::nullopt;
  return "PID 1 runs as this user (uid " + std::to_string(::getuid()) +
         "), so it cannot stand for another user's process; run the tests as an unprivileged user";
}

// An ASSERT that fails here returns from this function only; the calling test goes on unless it
// checks for fatal failures.
void date_before_the_boot(const fs::path& file) {
  long long boot = 0;
  std::istringstream stat(read_file("/proc/stat"));
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) boot = std::stoll(line.substr(6));
  }
  // Also catches a missing btime line, which leaves 0, and keeps the time computed below positive.
  ASSERT_GT(boot, 3600) << "no boot time in /proc/stat";
  // The first entry is the access time, the second the modification time.
  const timespec times[2] = {{boot - 3600, 0}, {boot - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Keeps everything from the first newline on: "123\n/data\n" with 7 becomes "7\n/data\n". The text
// must hold a newline, or substr() throws.
std::string naming(const std::string& pid_file, pid_t pid) {
  return std::to_string(pid) + pid_file.substr(pid_file.find('\n'));
}

std::string line_of(const std::string& text, int line) {
  std::istringstream in(text);
  std::string out;
  for (int i = 0; i < line && std::getline(in, out); ++i) {
  }
  return out;
}

void expect_refusal(const Result<embedded::EmbeddedStart>& started, const fs::path& dir,
                    const std::string& pid_file) {
  // Has to be fatal, as error() below needs a result that holds one.
  ASSERT_FALSE(started.has_value()) << "a second server was started";
  EXPECT_EQ(started.error().kind(), ErrorKind::Config);
  const std::string text = started.error().to_string();
  const std::string data = (dir / "data").string();
  for (const std::string& part :
       {"could not start embedded postgres in " + dir.string() + ": " + data + "/postmaster.pid names process " +
            line_of(pid_file, 1),
        "the address " + line_of(pid_file, 6) + ":" + line_of(pid_file, 4),
        std::string("may be running in another container or PID namespace that shares this directory"),
        "pg_ctl stop -D " + data + " there, or stop that container or process), then start again; the embedded "
                                   "data is kept"}) {
    EXPECT_NE(text.find(part), std::string::npos) << "missing: " << part << "\nin: " << text;
  }
  // The search covers the whole message, paths included, so the directory's own name must not
  // contain these words.
  for (const char* advice : {"remove", "Remove", "delete", "Delete"}) {
    EXPECT_EQ(text.find(advice), std::string::npos) << text;
  }
}

// `args` must begin with the program, which is looked up in PATH. Both string vectors are complete
// before pointers into them are collected, because a later reallocation would leave those pointers
// dangling.
Spawned::Spawned(std::vector<std::string> args, const std::vector<std::string>& env, fs::path log)
    : log_(std::move(log)) {
  std::vector<std::string> all_env;
  for (char** e = environ; *e != nullptr; ++e) all_env.emplace_back(*e);
  all_env.insert(all_env.end(), env.begin(), env.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the open above, since file actions apply in order. Sharing one open file gives both
  // streams one offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    status_ = 127;  // as a shell reports a program it could not run
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The status can be collected from the kernel only once, so it is kept and later calls return it
// again. After end() has killed the program there is none, and this stays std::nullopt.
std::optional<int> Spawned::exited() {
  if (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    // Forgetting the reaped number keeps end() from signalling a process that got it since.
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return status_;
}

// Does nothing the second time, so a test may call it before the destructor does. SIGKILL cannot
// be caught, and the number stays reserved until the wait below reaps the child.
void Spawned::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string Spawned::log() const { return read_file(log_); }

// Writes beside the target and renames, so a reader finds either no new file or the whole text.
// The temporary stream is closed at the end of its statement, before the rename, and the error
// code keeps the destructor from throwing.
Findings::~Findings() {
  std::ofstream(file_.string() + ".new") << text_;
  std::error_code ec;
  fs::rename(file_.string() + ".new", file_, ec);
}

// A finding must stay on one line, as findings_in() reads line by line.
void Findings::add(const std::string& what, std::string value) {
  std::replace(value.begin(), value.end(), '\n', ' ');
  text_ += what + ": " + value + "\n";
}

// Splits at the first ": ", so a value may contain another: "error: a: b" gives "a: b" under
// "error". For a repeated name the last line wins.
std::map<std::string, std::string> findings_in(const std::string& text) {
  std::map<std::string, std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (const auto colon = line.find(": "); colon != std::string::npos) {
      found[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return found;
}

namespace {

// A socket listening at 127.0.0.1:`port`; -1 when the port cannot be had.
int listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets bind() succeed while closed connections of an earlier listener at the port linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Connections wait in the backlog, accepted by the kernel and never answered.
SilentListener::SilentListener(std::uint16_t port) : fd_(listen_on_loopback(port)) {}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The requests a client may send before its startup packet, each asking for an encrypted connection.
constexpr std::uint32_t kSslRequest = 80877103;
constexpr std::uint32_t kGssEncRequest = 80877104;

// Copies because the bytes may be unaligned. The caller makes sure that four bytes exist at `at`.
std::uint32_t int32_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return ntohl(v);
}

std::string int32_bytes(std::uint32_t v) {
  const std::uint32_t net = htonl(v);
  return std::string(reinterpret_cast<const char*>(&net), sizeof net);
}

// send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
// gone into a false return, where SIGPIPE would end the test process.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// A client of a LoginOnlyListener, with what it sent that is not a whole message yet.
struct LoginClient {
  int fd = -1;
  // Set by accepted(); from then on answer() no longer parses what arrives.
  bool logged_in = false;
  bool queried = false;  // it sent something after its login: its query
  std::string pending;
  bool started = false;  // its startup packet came: from then on its messages have a type
  // Both first messages are kept because the server signature covers them. An empty server_first
  // also tells scram_step() that the exchange has not begun.
  std::string client_first_bare;
  std::string server_first;
};

std::string base64_of(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Without the cast a byte above 127 could be negative and spill ones over the other bits. For
    // "a" alone the digits are 24 and 16, then padding: "YQ==".
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// The value of the SCRAM attribute that starts with `prefix` ("r=") in `text`.
std::string scram_attribute(const std::string& text, const std::string& prefix) {
  // Compares whole comma-separated parts from their start, so "r=" inside another value does not
  // match: "n=,r=abc" gives "abc".
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = text.find(',', at);
    const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.rfind(prefix, 0) == 0) return part.substr(prefix.size());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return {};
}
// The description of rows of one text column, as a server sends it.
std::string one_column() {
  const std::string name = "system_identifier";
  // The explicit sizes matter, as a plain literal would end at its first zero byte. Type 25 is
  // text.
  std::string body = std::string("\0\1", 2) + name + '\0' + int32_bytes(0) + std::string("\0\0", 2) +
                     int32_bytes(25) + std::string("\xff\xff", 2) + int32_bytes(0xffffffff) + std::string("\0\0", 2);
  // A message's length counts its own four bytes but not the type letter.
  return "T" + int32_bytes(static_cast<std::uint32_t>(4 + body.size())) + body;
}

// Notices of a few bytes each, about `bytes` of them, as a server may send any number of.
std::string small_notices_of(std::size_t bytes) {
  // The body is 22 bytes, so one notice takes 27 with its type and length. A request for 65536
  // bytes gives 2428 whole notices, 65556 bytes.
  const std::string body = std::string("SNOTICE") + '\0' + "Mstill there" + '\0' + '\0';
  const std::string one = "N" + int32_bytes(static_cast<std::uint32_t>(4 + body.size())) + body;
  std::string out;
  while (out.size() < bytes) out += one;
  return out;
}

// `count` rows of that column, each holding "1".
std::string rows_of_one(std::size_t count) {
  // Length 11 is 4 for itself, 2 for the column count, 4 for the value's length and 1 for the
  // value. With the type letter a row takes 12 bytes, the divisor that serve() uses.
  const std::string row = "D" + int32_bytes(11) + std::string("\0\1", 2) + int32_bytes(1) + "1";
  std::string rows;
  for (std::size_t i = 0; i < count; ++i) rows += row;
  return rows;
}

// What a login accepted ends with: AuthenticationOk, then ReadyForQuery while idle, unless what streams
// from then on is a notice.
std::string accepted(LoginClient& client, bool notice) {
  client.logged_in = true;
  // A notice has to stream without waiting for a query, so the client counts as having queried
  // already.
  client.queried = notice;
  return "R" + int32_bytes(8) + int32_bytes(0) + (notice ? "" : "Z" + int32_bytes(5) + "I");
}

// The answer to one SASL message of the SCRAM-SHA-256 exchange of `client` (whose body is `body`); ""
// when it is none of it. The proof that the client sends is not checked: the listener only has to prove
// that it knows the password.
std::string scram_step(LoginClient& client, const std::string& body, const std::string& password, bool notice) {
  if (client.server_first.empty()) {
    // SASLInitialResponse: the mechanism, the length of the client's first message, and that message.
    const auto end = body.find('\0');
    // Skips the zero byte and the four length bytes: after "SCRAM-SHA-256" the zero is at 13 and
    // the message starts at 18.
    if (end == std::string::npos || body.size() < end + 5) return {};
    const std::string first = body.substr(end + 5);
    // Only a client that uses no channel binding is served; this header is then cut off, as the
    // signature covers the bare message.
    if (first.rfind("n,,", 0) != 0) return {};
    client.client_first_bare = first.substr(3);
    const std::string salt = "a salt of 16 bytes";
    // The nonce has to begin with the client's own, or the client rejects it. Salt and iteration
    // count must equal those given to scram_proof() below.
    client.server_first = "r=" + scram_attribute(client.client_first_bare, "r=") + "listener,s=" +
                          base64_of(salt) + ",i=4096";
    return "R" + int32_bytes(static_cast<std::uint32_t>(8 + client.server_first.size())) + int32_bytes(11) +
           client.server_first;
  }
  const auto proof = body.find(",p=");
  if (proof == std::string::npos) return {};
  // The signature covers the final message up to, but not including, the proof.
  const std::string client_final_bare = body.substr(0, proof);
  const std::string signature = "v=" + embedded::detail::scram_proof(password, "a salt of 16 bytes", 4096,
                                                                      client.client_first_bare, client.server_first,
                                                                      client_final_bare)
                                           .server_signature;
  return "R" + int32_bytes(static_cast<std::uint32_t>(8 + signature.size())) + int32_bytes(12) + signature +
         accepted(client, notice);
}

// Answers the whole messages `client` has sent before it logged in; false once it is to be let go. With
// `notice`, the login is accepted but never made ready: what streams from then on is a notice. With a
// `password`, the login is SCRAM-SHA-256's, as a server that knows that password makes it.
bool answer(LoginClient& client, bool notice, const std::string& password) {
  // Messages before the login have no type letter, only a length and a code. The loop lets a
  // declined encryption request be followed by the startup packet on the same connection, even
  // when both came in one read.
  while (!client.logged_in && !client.started && client.pending.size() >= 8) {
    const std::uint32_t length = int32_at(client.pending, 0);
    if (length < 8 || length > 10'000) return false;  // no startup packet of a client
    // Keeps the part received and waits for the rest.
    if (client.pending.size() < length) return true;
    const std::uint32_t code = int32_at(client.pending, 4);
    std::string reply;
    if (length == 8 && (code == kSslRequest || code == kGssEncRequest)) {
      reply = "N";
    } else if (password.empty()) {
      reply = accepted(client, notice);
    } else {
      // Moves the client on to the typed messages that the second loop reads.
      client.started = true;
      const std::string mechanisms = std::string("SCRAM-SHA-256") + '\0' + '\0';
      reply = "R" + int32_bytes(static_cast<std::uint32_t>(8 + mechanisms.size())) + int32_bytes(10) + mechanisms;
    }
    client.pending.erase(0, length);
    if (!send_all(client.fd, reply)) return false;
  }
  // Five bytes hold the type letter and the length. As the length leaves out the letter, a whole
  // message takes 1 + length bytes and its body length - 4.
  while (!client.logged_in && client.started && client.pending.size() >= 5) {
    const std::uint32_t length = int32_at(client.pending, 1);
    if (client.pending[0] != 'p' || length < 4 || length > 10'000) return false;
    if (client.pending.size() < 1 + length) return true;
    const std::string reply = scram_step(client, client.pending.substr(5, length - 4), password, notice);
    client.pending.erase(0, 1 + length);
    if (reply.empty() || !send_all(client.fd, reply)) return false;
  }
  // Whatever follows the login counts as the query, unparsed, including bytes that came in the
  // same read as the login's last message.
  if (client.logged_in && !client.pending.empty()) {
    client.queried = true;
    client.pending.clear();
  }
  return true;
}

}  // namespace

LoginOnlyListener::LoginOnlyListener(std::uint16_t port, AfterLogin after, std::string password)
    : after_(after), password_(std::move(password)), fd_(listen_on_loopback(port)) {
  if (fd_ < 0) return;
  // Without the pipe the thread could never be told to stop, so the listener gives up and reports
  // that it is not listening.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Started last, because serve() uses all the other members at once.
  thread_ = std::thread([this] { serve(); });
}

// Joins before closing: serve() must not poll descriptors whose numbers could already belong to
// something else. When the constructor gave up there is no thread, and the negative descriptors
// are skipped.
LoginOnlyListener::~LoginOnlyListener() {
  if (thread_.joinable()) {
    const char stop = 1;
    while (::write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (const int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void LoginOnlyListener::serve() {
  // The 1 GiB row's value is 10 bytes shorter than the length in its header, which also counts
  // itself (4), the column count (2) and the value's length (4).
  const bool one_row = after_ == AfterLogin::kEndlessRow;
  const bool small_notices = after_ == AfterLogin::kSmallNotices;
  const bool notice = after_ == AfterLogin::kEndlessNotice || small_notices;
  // The row's header says 1 GiB, which a client may well try to hold; its value is zeros from then on.
  // So does the notice's, whose fields are zeros too.
  const std::string head = small_notices ? std::string()
                           : notice      ? "N" + int32_bytes(0x40000000)
                                         : one_column() + (one_row ? "D" + int32_bytes(0x40000000) +
                                                                         std::string("\0\1", 2) +
                                                                         int32_bytes(0x40000000 - 10)
                                                                   : std::string());
  const std::string rows = small_notices     ? small_notices_of(64 * 1024)
                           : one_row || notice ? std::string(64 * 1024, '\0')
                                               : rows_of_one(64 * 1024 / 12);
  std::vector<LoginClient> clients;
  auto streams = [&](const LoginClient& c) { return after_ != AfterLogin::kNeverAnswer && c.queried; };
  for (;;) {
    // Slot 0 is the pipe, slot 1 the listening socket, and client i sits at i + 2.
    std::vector<pollfd> watched = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const auto& c : clients) {
      // Asks for POLLOUT only while streaming; an idle socket is nearly always writable and would
      // make poll() return at once, over and over.
      watched.push_back({c.fd, static_cast<short>(POLLIN | (streams(c) ? POLLOUT : 0)), 0});
    }
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) break;
    // Looked at before a new client is added, so that the two lists still match.
    for (std::size_t i = clients.size(); i-- > 0;) {
      const short events = watched[i + 2].revents;
      if (events == 0) continue;
      bool keep = true;
      if ((events & POLLOUT) != 0) {
        // MSG_DONTWAIT keeps a client that reads slowly from holding up the others; a full send
        // buffer (EAGAIN) is no reason to drop it.
        keep = ::send(clients[i].fd, rows.data(), rows.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || errno == EAGAIN;
      }
      if (keep && (events & POLLIN) == 0 && (events & (POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      // After a failed send, n is 0, which leads to the close below.
      const ssize_t n = keep ? ::recv(clients[i].fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) clients[i].pending.append(buf, static_cast<std::size_t>(n));
      // Remembered so that the opening bytes go out once, at the change to streaming, and ahead of
      // the first block.
      const bool was_queried = clients[i].queried;
      if (n > 0 && !answer(clients[i], notice, password_)) keep = false;
      if (keep && streams(clients[i]) && !was_queried) keep = send_all(clients[i].fd, head);
      if (n <= 0 || !keep) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // Accepted after the client loop; the new client is polled from the next round on.
    if (watched[1].revents != 0) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, false, false, {}, false, {}, {}});
    }
  }
  for (const auto& c : clients) ::close(c.fd);
}

}  // namespace tovik::test
