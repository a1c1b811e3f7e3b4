// What a start does with what it found of an earlier server of its data directory. Two servers on one
// data directory corrupt it, so every sign of life (the server lock held, a server's process seen working
// in the directory, a server of it answering) must keep a start back; a file's date or a number naming
// nothing here may clear the way only where none was seen. A clock set forward dates a live server's
// file before the boot, and a container's server records a number that names nothing on the host.
#include <gtest/gtest.h>

#include "embedded/start_findings.hpp"

namespace tovik::embedded::detail {
namespace {

namespace fs = std::filesystem;

enum class Date { kNoFile, kThisBoot, kBeforeBoot };
enum class Named { kNothing, kGone, kOtherUser, kUnknown, kServerHoldingLock, kInDirWithoutLock };

struct Case {
  const char* name;
  Date date;
  Named named;
  ServerLockState lock;
  std::optional<Sighting> scan;  // none: not looked for
  AddressAnswer answer;
  StartVerdict verdict;
};

StartFindings findings_of(const Case& c) {
  StartFindings found;
  found.lock = c.lock;
  if (c.date == Date::kNoFile) return found;
  found.pid_file = ServerPidFile{};
  found.pid_file->host = "localhost";
  found.pid_file->port = 5432;
  found.written_before_boot = c.date == Date::kBeforeBoot;
  if (c.named != Named::kNothing) found.pid_file->pid = 4242;
  switch (c.named) {
    case Named::kNothing:
    case Named::kUnknown:
      found.process = ProcessSight::kUnknown;
      break;
    case Named::kGone:
      found.process = ProcessSight::kGone;
      break;
    case Named::kOtherUser:
      found.process = ProcessSight::kOtherUser;
      break;
    case Named::kServerHoldingLock:
      found.process = ProcessSight::kInDir;
      found.process_holds_lock = true;
      break;
    case Named::kInDirWithoutLock:
      found.process = ProcessSight::kInDir;
      found.process_holds_lock = false;
      break;
  }
  if (c.scan) found.server = ServerSighting{*c.scan, *c.scan == Sighting::kNone ? 0 : 777, "could not tell"};
  found.address = {c.answer, c.answer == AddressAnswer::kUnknown ? "no answer" : ""};
  return found;
}

constexpr auto kFree = ServerLockState::kFree;
constexpr auto kHeld = ServerLockState::kHeld;

TEST(DecideStart, ASignOfLifeBeatsTheDateAndTheNumber) {
  const Case cases[] = {
      // Sign of life, whatever the file's date.
      {"a server started by hand here, socket only, its file dated before the boot", Date::kBeforeBoot,
       Named::kInDirWithoutLock, kFree, Sighting::kHere, AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the same, its login refused at the recorded address", Date::kBeforeBoot, Named::kInDirWithoutLock, kFree,
       Sighting::kHere, AddressAnswer::kUnknown, StartVerdict::kRefuse},
      {"a container's server whose number names nothing here, file of this boot", Date::kThisBoot, Named::kGone,
       kFree, Sighting::kBelow, AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the same, file dated before the boot", Date::kBeforeBoot, Named::kGone, kFree, Sighting::kBelow,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"a server of the directory answers, its process not seen", Date::kBeforeBoot, Named::kGone, kFree,
       Sighting::kNone, AddressAnswer::kThisDir, StartVerdict::kRefuse},
      {"the look through /proc could not tell", Date::kBeforeBoot, Named::kGone, kFree, Sighting::kUnknown,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the look through /proc was not made", Date::kBeforeBoot, Named::kGone, kFree, std::nullopt,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"a server seen here while the file names no process", Date::kThisBoot, Named::kNothing, kFree,
       Sighting::kHere, AddressAnswer::kNothing, StartVerdict::kRefuse},
      // The lock held: the file is judged as one of this boot.
      {"an orphaned server holding the lock, file dated before the boot", Date::kBeforeBoot,
       Named::kServerHoldingLock, kHeld, std::nullopt, AddressAnswer::kThisDir, StartVerdict::kStopServer},
      {"the lock held, the file naming another user's process, dated before the boot", Date::kBeforeBoot,
       Named::kOtherUser, kHeld, std::nullopt, AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the lock held, an empty file dated before the boot", Date::kBeforeBoot, Named::kNothing, kHeld, std::nullopt,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the lock held, no file", Date::kNoFile, Named::kNothing, kHeld, std::nullopt, AddressAnswer::kNothing,
       StartVerdict::kRefuse},
      // A server in the directory without the lock was started by hand: its user stops it.
      {"a server without the lock answering as this directory", Date::kBeforeBoot, Named::kInDirWithoutLock, kFree,
       Sighting::kHere, AddressAnswer::kThisDir, StartVerdict::kRefuse},
      // No sign of life: the date decides, whatever the file names.
      {"after a power loss: PID 1, something silent at the port", Date::kBeforeBoot, Named::kOtherUser, kFree,
       Sighting::kNone, AddressAnswer::kUnknown, StartVerdict::kRemoveStaleFile},
      {"after a power loss: an empty file", Date::kBeforeBoot, Named::kNothing, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kRemoveStaleFile},
      {"after a power loss: a process that cannot be checked", Date::kBeforeBoot, Named::kUnknown, kFree,
       Sighting::kNone, AddressAnswer::kNothing, StartVerdict::kRemoveStaleFile},
      // No sign of life, a file of this boot: the number must be shown to name no server.
      {"this boot, the process gone, nothing at the port", Date::kThisBoot, Named::kGone, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kRemoveStaleFile},
      {"this boot, the process gone, another cluster at the port", Date::kThisBoot, Named::kGone, kFree,
       Sighting::kNone, AddressAnswer::kOther, StartVerdict::kRemoveStaleFile},
      {"this boot, the process gone, something silent at the port", Date::kThisBoot, Named::kGone, kFree,
       Sighting::kNone, AddressAnswer::kUnknown, StartVerdict::kRefuse},
      {"this boot, another user's process", Date::kThisBoot, Named::kOtherUser, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"this boot, a process that cannot be checked", Date::kThisBoot, Named::kUnknown, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"this boot, a file naming no process", Date::kThisBoot, Named::kNothing, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kStart},
      {"no file", Date::kNoFile, Named::kNothing, kFree, std::nullopt, AddressAnswer::kNothing, StartVerdict::kStart},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_start(findings_of(c)), c.verdict) << c.name;
  }
}

// While this start holds the server lock (it took it: kFree), no server of an ended owner can live, so
// no process is stopped: one that the file names in the data directory is a sign of life like any other,
// whatever it holds and whatever the date says.
TEST(DecideStart, WhileThisStartHoldsTheLockNothingIsStopped) {
  const Case cases[] = {
      {"a program with the lock's descriptor, file of this boot", Date::kThisBoot, Named::kServerHoldingLock, kFree,
       Sighting::kNone, AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the same, file dated before the boot", Date::kBeforeBoot, Named::kServerHoldingLock, kFree, Sighting::kNone,
       AddressAnswer::kNothing, StartVerdict::kRefuse},
      {"the same, a server of the directory answering", Date::kBeforeBoot, Named::kServerHoldingLock, kFree,
       Sighting::kHere, AddressAnswer::kThisDir, StartVerdict::kRefuse},
      {"the lock could not be checked", Date::kThisBoot, Named::kServerHoldingLock, ServerLockState::kUnknown,
       std::nullopt, AddressAnswer::kThisDir, StartVerdict::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_start(findings_of(c)), c.verdict) << c.name;
  }
}

// A refusal says where the server runs: a process right here is stopped here, and no other container is
// blamed for it; one seen in a container below, or one that could not be checked, is another matter.
TEST(RefusalAdvice, SaysWhereTheServerRunsAndWhatCouldNotBeChecked) {
  const fs::path data = "/srv/app/pg/data";
  const struct {
    Case found;
    std::vector<std::string> says;
    std::vector<std::string> never;
  } cases[] = {
      {{"the file's process works here", Date::kBeforeBoot, Named::kInDirWithoutLock, kFree, Sighting::kHere,
        AddressAnswer::kNothing, StartVerdict::kRefuse},
       {"Stop that server here (pg_ctl stop -D /srv/app/pg/data as the user it runs as, or end process 4242)"},
       {"another container", "moved out of the way"}},
      {{"a container's server below this one", Date::kThisBoot, Named::kGone, kFree, Sighting::kBelow,
        AddressAnswer::kNothing, StartVerdict::kRefuse},
       {"in another container or PID namespace", "pg_ctl stop -D /srv/app/pg/data there"},
       {"Stop that server here", "moved out of the way"}},
      {{"another user's process, this boot", Date::kThisBoot, Named::kOtherUser, kFree, Sighting::kNone,
        AddressAnswer::kNothing, StartVerdict::kRefuse},
       {"could not check whether process 4242 is a server of this data directory",
        "once none runs anywhere, /srv/app/pg/data/postmaster.pid may be moved out of the way"},
       {"Stop that server here"}},
      {{"the lock held: its holder may be anywhere", Date::kThisBoot, Named::kInDirWithoutLock, kHeld,
        std::nullopt, AddressAnswer::kNothing, StartVerdict::kRefuse},
       {"in another container or PID namespace"},
       {"Stop that server here", "moved out of the way"}},
  };
  for (const auto& c : cases) {
    const std::string advice = refusal_advice(findings_of(c.found), data);
    SCOPED_TRACE(std::string(c.found.name) + "\n" + advice);
    for (const std::string& part : c.says) EXPECT_NE(advice.find(part), std::string::npos) << part;
    for (const std::string& part : c.never) EXPECT_EQ(advice.find(part), std::string::npos) << part;
  }
}

// Where the machine's boot time cannot be read, no file's date is weighed, and a refusal says so: the
// date of a file that a power loss left would otherwise have cleared the way.
TEST(RefusalReason, SaysWhenTheBootTimeCouldNotBeRead) {
  StartFindings found = findings_of({"after a power loss, the boot time unknown", Date::kThisBoot, Named::kGone,
                                     kFree, Sighting::kNone, AddressAnswer::kUnknown, StartVerdict::kRefuse});
  found.boot_time_unknown = true;
  ASSERT_EQ(decide_start(found), StartVerdict::kRefuse);
  const std::string reason = refusal_reason(found, "/srv/app/pg/data", "/srv/app/pg/server.lock");
  EXPECT_NE(reason.find("the boot time could not be read"), std::string::npos) << reason;
}

}  // namespace
}  // namespace tovik::embedded::detail
