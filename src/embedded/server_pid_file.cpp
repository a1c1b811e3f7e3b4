#include "embedded/server_pid_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "embedded/embedded_directory.hpp"
#include "embedded/launcher.hpp"
#include "embedded/process_state.hpp"

namespace tovik::embedded::detail {

namespace fs = std::filesystem;
using Holder = ServerPidFile::Holder;

ServerPidFile inspect_server_pid_file(const fs::path& data_dir) {
  ServerPidFile found;
  found.pid = postmaster_pid(data_dir);
  if (!found.pid) return found;
  // A zombie has no working directory left to compare: it is told apart first, so that the message says
  // what it is.
  const auto state = process_state(*found.pid);
  if (!state) {
    found.holder = Holder::kGone;
  } else if (*state == 'Z' || *state == 'X') {
    found.holder = Holder::kZombie;
  } else if (serves_data_dir(*found.pid, data_dir)) {
    found.holder = Holder::kServer;
  } else {
    found.holder = Holder::kNotServer;
  }
  return found;
}

namespace {

// "process 123, which ...": what the file's process was found to be.
std::string holder_text(const ServerPidFile& found) {
  const std::string process = "process " + std::to_string(*found.pid);
  switch (found.holder) {
    case Holder::kServer:
      return process + ", a server of this data directory";
    case Holder::kZombie:
      return process + ", which has ended (a zombie its parent has not reaped yet) and is no server of this data "
                       "directory";
    case Holder::kNotServer: {
      const std::string name = process_name(*found.pid);
      return process + (name.empty() ? "" : " (" + name + ")") + ", which runs but is no server of this data directory";
    }
    case Holder::kGone:
    case Holder::kNone:
      break;
  }
  return process + ", which is not running";
}

}  // namespace

std::string describe(const ServerPidFile& found, const fs::path& data_dir) {
  const std::string file = path_text(data_dir / "postmaster.pid");
  if (!found.pid) return file + " is absent or names no process";
  return file + " names " + holder_text(found);
}

Status remove_stale_server_pid_file(const ServerPidFile& found, const fs::path& data_dir) {
  const fs::path file = data_dir / "postmaster.pid";
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    return fail(Error::config("could not remove " + path_text(file) + ", which names " +
                              (found.pid ? holder_text(found) : "no process") + ": " + why));
  }
  return {};
}

}  // namespace tovik::embedded::detail
