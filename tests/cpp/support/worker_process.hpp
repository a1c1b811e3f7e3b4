#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovik::test {

// Runs this test binary again as a worker: only the test `filter`, with `env` added to its environment.
// Returns a handle to read its standard output; wait() gives the lines it printed and its exit status.
class WorkerProcess {
 public:
  WorkerProcess(const std::string& filter, const std::map<std::string, std::string>& env);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Waits for the worker to exit; its output lines, and whether it exited with status 0.
  std::vector<std::string> wait(bool* ok);

 private:
  int pid_ = -1;
  int out_fd_ = -1;
};

// The value of the worker's environment variable, or "" in a normal test run.
std::string worker_env(const char* name);

}  // namespace tovik::test
