#include "embedded/start_findings.hpp"

#include <algorithm>

#include "embedded/embedded_directory.hpp"
#include "embedded/proc_view.hpp"
#include "embedded/server_record.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

bool names_process(const std::optional<ServerPidFile>& file) { return file && file->pid; }

// A server's processes are many; a message names this many of those that hold the server lock.
constexpr std::size_t kHoldersNamed = 10;

// "process 12 (sleep)", "processes 12 (postgres), 13 (postgres) and 4 more": the holders of the server
// lock that a message names.
std::string holders_text(const std::vector<pid_t>& holders) {
  std::string text = holders.size() == 1 ? "process " : "processes ";
  const std::size_t named = std::min(holders.size(), kHoldersNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i > 0) text += i + 1 == named && named == holders.size() ? " and " : ", ";
    const std::string name = process_name(holders[i]);
    text += std::to_string(holders[i]) + (name.empty() ? "" : " (" + name + ")");
  }
  if (named < holders.size()) text += " and " + std::to_string(holders.size() - named) + " more";
  return text;
}

// How to end the processes here that keep the server lock held, starting ". "; "" for none. They may be
// what is left of a server whose postmaster was killed, or programs it started, which pg_ctl cannot stop.
std::string holders_advice(const StartFindings& found) {
  if (found.lock == ServerLockState::kFree || found.lock_holders.empty()) return "";
  const bool one = found.lock_holders.size() == 1;
  std::string numbers;
  for (std::size_t i = 0; i < std::min(found.lock_holders.size(), kHoldersNamed); ++i) {
    numbers += (i > 0 ? " " : "") + std::to_string(found.lock_holders[i]);
  }
  return ". End " + holders_text(found.lock_holders) + " here, which " + (one ? "holds" : "hold") +
         " the server lock open (kill " + numbers + ", as the user " + (one ? "it runs" : "they run") +
         " as), then start again";
}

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

// What the look through /proc found, for a refusal; the file's own process, reported already, is left
// out.
template <class Add>
void add_sighting(const ServerSighting& server, const StartFindings& found, Add add) {
  switch (server.sight) {
    case Sighting::kHere:
      if (found.process == ProcessSight::kInDir && found.pid_file && found.pid_file->pid == server.pid) return;
      [[fallthrough]];
    case Sighting::kBelow:
      add(sighting_text(server, "this data directory"));
      return;
    case Sighting::kUnknown:
      add("whether a server of this data directory runs here could not be told (" + server.reason + ")");
      return;
    case Sighting::kNone:
      return;
  }
}

// The number of a process of a server that a refusal saw working in the data directory in this PID
// namespace, where the server lock is free (while it is held, the holder may be anywhere).
std::optional<pid_t> process_here(const StartFindings& found) {
  if (found.lock != ServerLockState::kFree) return std::nullopt;
  if (found.pid_file && found.pid_file->pid && found.process == ProcessSight::kInDir) return found.pid_file->pid;
  if (found.server && found.server->sight == Sighting::kHere && proc_is_ours()) return found.server->pid;
  return std::nullopt;
}

// What to check where a refusal rests on what could not be checked from here, starting ". "; "" for
// other refusals. The file is kept until whoever runs the machines that share the directory is sure.
std::string unchecked_advice(const StartFindings& found, const fs::path& data_dir) {
  if (found.lock != ServerLockState::kFree) return "";
  std::string what;
  if (found.pid_file && found.pid_file->pid &&
      (found.process == ProcessSight::kOtherUser || found.process == ProcessSight::kUnknown)) {
    what = "whether process " + std::to_string(*found.pid_file->pid) +
           " is a server of this data directory, under that number in another container or PID namespace";
  } else if (found.server && found.server->sight == Sighting::kUnknown) {
    what = "whether a server of this data directory runs here";
  } else {
    return "";
  }
  return ". This start could not check " + what + ": check that no server of this data directory runs in any "
         "container, or on any machine, that shares this directory; once none runs anywhere, " +
         path_text(data_dir / "postmaster.pid") + " may be moved out of the way, and a start goes ahead";
}

}  // namespace

StartVerdict decide_start(const StartFindings& found) {
  const bool lock_free = found.lock == ServerLockState::kFree;
  const AddressAnswer answer = found.address.answer;
  if (!found.pid_file) return lock_free ? StartVerdict::kStart : StartVerdict::kRefuse;

  // Every server that this library starts holds the server lock and is in the start's record of it: the
  // recorded process in the directory that holds the lock, while this start could not take it, is the
  // server an ended owner left running. Holding the lock's open file description alone proves only
  // descent from a holder of the lock (`flock server.lock pg_ctl start` gives it too). One without the
  // lock, or missing from the record, was started by hand, and is its user's to stop, whatever answers at
  // its address and whatever descriptors it holds.
  const bool process_in_dir = names_process(found.pid_file) && found.process == ProcessSight::kInDir;
  if (found.lock == ServerLockState::kHeld && process_in_dir && found.process_holds_lock == true &&
      !found.process_unrecorded) {
    return StartVerdict::kStopServer;
  }
  const bool server_seen = !found.server || found.server->sight != Sighting::kNone;
  if (!lock_free || process_in_dir || answer == AddressAnswer::kThisDir || server_seen) return StartVerdict::kRefuse;

  // No sign of life: now the file's date and what its number names decide.
  if (found.written_before_boot) return StartVerdict::kRemoveStaleFile;
  if (!names_process(found.pid_file)) return StartVerdict::kStart;
  const bool process_is_no_server = found.process == ProcessSight::kGone || found.process == ProcessSight::kZombie ||
                                    found.process == ProcessSight::kElsewhere;
  const bool no_server_answers = answer == AddressAnswer::kNothing || answer == AddressAnswer::kOther;
  return process_is_no_server && no_server_answers ? StartVerdict::kRemoveStaleFile : StartVerdict::kRefuse;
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
    const std::string process = pid ? process_text(*pid, found.process) : std::string("no process");
    why = file + " names " + process + ", and the address " + address;
    if (found.written_before_boot) {
      why += "; it was written before this machine's boot";
    } else if (found.boot_time_unknown) {
      why += "; whether it was written before this machine's boot could not be told, as the boot time could not "
             "be read (neither /proc/stat nor the clocks give it)";
    }
  }

  std::string seen;
  auto add = [&seen](const std::string& finding) { seen += "; " + finding; };
  if (found.lock == ServerLockState::kFree) {
    add("the server lock " + path_text(lock_file) + " is free");
  } else if (found.lock == ServerLockState::kHeld) {
    add("the server lock " + path_text(lock_file) +
        " is held, so a process of a server of this data directory is alive");
    if (!found.lock_holders.empty()) {
      add(holders_text(found.lock_holders) + " here " + (found.lock_holders.size() == 1 ? "holds" : "hold") +
          " it open");
    }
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
      const std::string process = "process " + std::to_string(*found.pid_file->pid);
      if (found.process_holds_lock == false) {
        add(process + " does not hold the server lock, as every server that this library starts does, so it "
                      "is not one that a start may stop (a server started by hand, say)");
      } else if (found.process_holds_lock == true && found.process_unrecorded) {
        add(process + " is not the server that this library launched, as the start's record of it (" +
            path_text(server_record_file(data_dir.parent_path())) +
            ") shows, so it is not one that a start may stop, whatever descriptors it holds (a server started by "
            "hand, say)");
      } else {
        add(process + " could not be verified as a server of this data directory");
      }
    }
  }
  if (found.server) add_sighting(*found.server, found, add);
  return why + seen;
}

std::string refusal_advice(const StartFindings& found, const fs::path& data_dir) {
  // A server's process right here is stopped here; no other container is to blame.
  if (const auto here = process_here(found)) return stop_here_advice(*here, data_dir);
  StartFindings nothing_answers = found;
  nothing_answers.address = {AddressAnswer::kNothing, {}};
  const bool only_the_address = found.pid_file && found.address.answer == AddressAnswer::kUnknown &&
                                decide_start(nothing_answers) != StartVerdict::kRefuse;
  if (!only_the_address) return holders_advice(found) + unchecked_advice(found, data_dir) + elsewhere_advice(data_dir);
  return ". If what listens at " + found.pid_file->address_text() +
         " is another program, stop it or wait until it lets go of that address, then start again. If it is a "
         "server of this data directory, which may be running in another container or PID namespace that shares "
         "this directory: " + stop_where_it_runs(data_dir);
}

std::string elsewhere_advice(const fs::path& data_dir) {
  return ". A server of this data directory may be running in another container or PID namespace that shares "
         "this directory: " + stop_where_it_runs(data_dir);
}

std::string stop_here_advice(pid_t pid, const fs::path& data_dir) {
  return ". Stop that server here (pg_ctl stop -D " + path_text(data_dir) + " as the user it runs as, or end process " +
         std::to_string(pid) + "), then start again";
}

std::string describe_pid_file(const std::optional<ServerPidFile>& file, ProcessSight process,
                              const fs::path& data_dir) {
  const std::string path = path_text(data_dir / "postmaster.pid");
  if (!names_process(file)) return path + " is absent or names no process";
  return path + " names " + process_text(*file->pid, process);
}

}  // namespace tovik::embedded::detail
