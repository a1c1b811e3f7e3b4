#include "embedded/start_findings.hpp"

#include "embedded/embedded_directory.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

bool names_process(const std::optional<ServerPidFile>& file) { return file && file->pid; }

// The step for whoever runs a server of `data_dir` that this process cannot reach.
std::string stop_where_it_runs(const fs::path& data_dir) {
  return "stop it where it runs (pg_ctl stop -D " + path_text(data_dir) +
         " there, or stop that container or process), then start again";
}

// "process 123 (postgres), which ...": what the number names as seen from here.
std::string process_text(pid_t pid, ProcessSight process) {
  const std::string name = process == ProcessSight::kGone || process == ProcessSight::kZombie ? "" : process_name(pid);
  const std::string named = "process " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")");
  switch (process) {
    case ProcessSight::kGone:
      return named + ", which is not running here";
    case ProcessSight::kZombie:
      return named + ", which has ended here (a zombie its parent has not reaped yet)";
    case ProcessSight::kInDir:
      return named + ", which runs in this data directory";
    case ProcessSight::kElsewhere:
      return named + ", which runs here in another directory";
    case ProcessSight::kOtherUser:
      return named + ", which belongs to another user here, so it cannot be checked from here: under the same "
                     "number in another PID namespace it may be a server of this data directory";
    case ProcessSight::kUnknown:
      break;
  }
  return named + ", which cannot be checked from here (what it runs in cannot be read), so it may be a server of "
                 "this data directory";
}

}  // namespace

StartVerdict decide_start(const StartFindings& found) {
  const bool lock_free = found.lock == ServerLockState::kFree;
  const AddressAnswer answer = found.address.answer;
  // No process of this boot wrote a file older than the boot. Only a server of this data directory
  // answering at its address still stops the start: a clock set forward since a server started (a paused
  // virtual machine) can date a live file before the boot.
  if (found.pid_file && found.written_before_boot) {
    return lock_free && answer != AddressAnswer::kThisDir ? StartVerdict::kRemoveStaleFile : StartVerdict::kRefuse;
  }
  if (!names_process(found.pid_file)) return lock_free ? StartVerdict::kStart : StartVerdict::kRefuse;

  // Only a server's processes get the server lock file. A server that does not hold the lock (one started
  // before servers were given it) is known by its answer; while the lock is held, an answer may come from
  // a server in another namespace, and the process here is then no more than a process in the directory.
  if (found.process == ProcessSight::kInDir &&
      (found.process_holds_lock == true || (lock_free && answer == AddressAnswer::kThisDir))) {
    return StartVerdict::kStopServer;
  }
  const bool process_is_no_server = found.process == ProcessSight::kGone || found.process == ProcessSight::kZombie ||
                                    found.process == ProcessSight::kElsewhere;
  const bool no_server_answers = answer == AddressAnswer::kNothing || answer == AddressAnswer::kOther;
  if (process_is_no_server && lock_free && no_server_answers) return StartVerdict::kRemoveStaleFile;
  return StartVerdict::kRefuse;
}

std::string refusal_reason(const StartFindings& found, const fs::path& data_dir, const fs::path& lock_file) {
  const std::string file = path_text(data_dir / "postmaster.pid");
  std::string why;
  std::string address = "no address";
  if (!found.pid_file) {
    why = file + " is absent";
  } else {
    address = found.pid_file->address_text();
    const auto pid = found.pid_file->pid;
    const std::string process = !pid                       ? std::string("no process")
                                : found.written_before_boot ? "process " + std::to_string(*pid)
                                                            : process_text(*pid, found.process);
    why = file + " names " + process + ", and the address " + address;
    if (found.written_before_boot) why += "; it was written before this machine's boot";
  }

  std::string seen;
  auto add = [&seen](const std::string& finding) { seen += "; " + finding; };
  if (found.lock == ServerLockState::kFree) {
    add("the server lock " + path_text(lock_file) + " is free");
  } else if (found.lock == ServerLockState::kHeld) {
    add("the server lock " + path_text(lock_file) +
        " is held, so a process of a server of this data directory is alive");
  } else if (found.lock == ServerLockState::kUnknown) {
    add("the server lock " + path_text(lock_file) + " could not be checked (" + found.lock_reason + ")");
  }
  if (found.pid_file) {
    if (found.address.answer == AddressAnswer::kThisDir) {
      add("a server of this data directory answers at " + address);
    } else if (found.address.answer == AddressAnswer::kUnknown) {
      add("whether a server of this data directory answers at " + address + " could not be told (" +
          found.address.reason + ")");
    }
    if (found.pid_file->pid && found.process == ProcessSight::kInDir) {
      add("process " + std::to_string(*found.pid_file->pid) +
          " could not be verified as a server of this data directory");
    }
  }
  return why + seen;
}

std::string refusal_advice(const StartFindings& found, const fs::path& data_dir) {
  StartFindings nothing_answers = found;
  nothing_answers.address = {AddressAnswer::kNothing, {}};
  const bool only_the_address = found.pid_file && found.address.answer == AddressAnswer::kUnknown &&
                                decide_start(nothing_answers) != StartVerdict::kRefuse;
  if (!only_the_address) return elsewhere_advice(data_dir);
  return ". If what listens at " + found.pid_file->address_text() +
         " is another program, stop it or wait until it lets go of that address, then start again. If it is a "
         "server of this data directory, which may be running in another container or PID namespace that shares "
         "this directory: " + stop_where_it_runs(data_dir);
}

std::string elsewhere_advice(const fs::path& data_dir) {
  return ". A server of this data directory may be running in another container or PID namespace that shares "
         "this directory: " + stop_where_it_runs(data_dir);
}

std::string describe_pid_file(const std::optional<ServerPidFile>& file, ProcessSight process,
                              const fs::path& data_dir) {
  const std::string path = path_text(data_dir / "postmaster.pid");
  if (!names_process(file)) return path + " is absent or names no process";
  return path + " names " + process_text(*file->pid, process);
}

}  // namespace tovik::embedded::detail
