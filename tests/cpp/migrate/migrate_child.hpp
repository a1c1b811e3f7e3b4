#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/duration.hpp"

// Another OS process that runs the migration runner against one database: this test binary started
// again with only the hidden child test selected, its settings passed in the environment.
namespace tovik::test {

struct ChildOutcome {
  bool ok = false;
  // What the child's run applied, and how often it asked for the lock.
  std::vector<std::string> applied;
  std::uint32_t lock_attempts = 0;
  // The error's display text when !ok, or what went wrong with the child itself.
  std::string error;
};

class MigrateChild {
 public:
  MigrateChild(const std::string& url, Duration wait_limit, Duration poll_interval);
  MigrateChild(const MigrateChild&) = delete;
  MigrateChild& operator=(const MigrateChild&) = delete;
  ~MigrateChild();

  // Waits for the process to end and reads its outcome.
  ChildOutcome wait();

 private:
  pid_t pid_ = -1;
  std::string out_path_;
};

// The child's side: runs when TOVIK_MIGRATE_CHILD_URL is set, writes its outcome where told.
void run_migrate_child_from_env();

}  // namespace tovik::test
