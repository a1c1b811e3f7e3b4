#include "fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

extern char** environ;

namespace tovik::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::path(::testing::TempDir()) / "tovik-embedded-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Directories made read-only by a test would stop removal.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void write_tar_gz(const fs::path& file, const std::vector<ArchiveMember>& members) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) throw std::runtime_error("open archive");
  std::set<std::string> dirs;
  auto add = [&](const std::string& path, mode_t type, int mode, const std::string& content, const std::string& link) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), path.c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), mode);
    if (type == AE_IFLNK) archive_entry_set_symlink(e.get(), link.c_str());
    archive_entry_set_size(e.get(), type == AE_IFREG ? static_cast<la_int64_t>(content.size()) : 0);
    archive_write_header(a.get(), e.get());
    if (type == AE_IFREG) archive_write_data(a.get(), content.data(), content.size());
  };
  for (const auto& m : members) {
    fs::path parent = fs::path(m.path).parent_path();
    std::vector<std::string> chain;
    for (; !parent.empty() && parent != parent.root_path() && parent != ".."; parent = parent.parent_path()) {
      chain.push_back(parent.string());
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      if (dirs.insert(*it).second) add(*it + "/", AE_IFDIR, 0755, "", "");
    }
    if (!m.link_to.empty()) add(m.path, AE_IFLNK, 0777, "", m.link_to);
    else add(m.path, AE_IFREG, m.mode, m.content, "");
  }
  archive_write_close(a.get());
}

std::vector<ArchiveMember> fake_release(const std::string& prefix, const std::string& version,
                                        const std::string& links_base_prefix) {
  const std::string lib = links_base_prefix + "lib/";
  return {
      {prefix + "bin/postgres", "#!/bin/sh\necho 'postgres (PostgreSQL) " + version + "'\n", 0755, ""},
      {prefix + "bin/initdb", "#!/bin/sh\nexit 0\n", 0755, ""},
      {prefix + "bin/pg_ctl", "#!/bin/sh\nexit 0\n", 0755, ""},
      {prefix + "lib/libfake.so.1.2", "not really a library", 0644, ""},
      {prefix + "share/postgresql/postgres.bki", "-- catalog", 0644, ""},
      {prefix + "pg-symlinks.json",
       R"([{"source":")" + lib + R"(libfake.so.1.2","target":")" + lib + R"(libfake.so.1"},)" +
           R"({"source":")" + lib + R"(libfake.so.1.2","target":")" + lib + R"(libfake.so"}])",
       0644, ""},
  };
}

std::optional<std::string> real_archive() {
  const char* v = std::getenv("TOVIK_PG_ARCHIVE");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<embedded::InstallerOptions> real_installer() {
  embedded::InstallerOptions options = embedded::InstallerOptions::from_environment();
  std::error_code ec;
  if (options.archive.empty() && !fs::exists(options.install_root / "pg17" / "bin" / "postgres", ec)) {
    return std::nullopt;
  }
  return options;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string query(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(url.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) return std::string("connect failed: ") + PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn.get(), sql.c_str()), &PQclear);
  const auto status = PQresultStatus(res.get());
  if (status == PGRES_COMMAND_OK) return "ok";
  if (status != PGRES_TUPLES_OK) return std::string("query failed: ") + PQerrorMessage(conn.get());
  return PQntuples(res.get()) > 0 ? PQgetvalue(res.get(), 0, 0) : "";
}

int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

constexpr const char* kServerScript = R"PY(
import functools, http.server, ssl, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass
handler = functools.partial(Quiet, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

std::string python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace

HttpsServer::HttpsServer(fs::path root) {
  const std::string d = certs_.path().string();
  const std::string ec_key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string mint =
      "cd '" + d + "' && "
      "openssl req -x509 " + ec_key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Tovik Test CA' && "
      "openssl req -x509 " + ec_key + " -keyout other-ca.key -out other-ca.pem -days 2 -subj '/CN=Other CA' && "
      "openssl req " + ec_key + " -keyout server.key -out server.csr -subj '/CN=localhost' && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > server.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "-extfile server.ext";
  if (shell("(" + mint + ") >/dev/null 2>&1") != 0) return;
  std::ofstream(certs_.path() / "server.py") << kServerScript;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string py = python();
  const std::string script = (certs_.path() / "server.py").string();
  const std::string root_text = root.string();
  const std::string cert = (certs_.path() / "server.pem").string();
  const std::string key = (certs_.path() / "server.key").string();
  std::vector<char*> argv = {const_cast<char*>(py.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(root_text.c_str()), const_cast<char*>(cert.c_str()),
                             const_cast<char*>(key.c_str()), nullptr};
  const int rc = ::posix_spawnp(&pid_, py.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  port_ = line.empty() ? 0 : std::atoi(line.c_str());
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string HttpsServer::url(const std::string& file) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + file;
}

}  // namespace tovik::test
