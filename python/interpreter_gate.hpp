#pragma once

#include <memory>
#include <utility>

#include "py.hpp"

namespace tovik::py {

// The only way a runtime worker enters Python. At interpreter exit the gate closes (see
// install_exit_hook): from then on no worker takes the interpreter lock again, so none can call into
// a finalising interpreter. A worker turned away must leak the Python references it holds.
//
// Each worker keeps one thread state for its whole life, so entering costs one lock hand-off and no
// thread-state allocation.
class WorkerGil {
 public:
  WorkerGil();
  ~WorkerGil();
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;

  // False when the interpreter is exiting: the lock was not taken.
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  bool first_on_thread_ = false;
  PyGILState_STATE state_{};
};

// Registers, once per module copy, the atexit hook that closes the gate and waits, with the lock
// released, for every worker inside it to leave. Called with the lock held.
bool install_exit_hook();

// Drops the last reference to something whose release may block (the runtime object stops its pools
// and the embedded server) with the interpreter lock released.
template <class T>
void release_unlocked(std::shared_ptr<T>&& handle) {
  std::shared_ptr<T> local = std::move(handle);
  Py_BEGIN_ALLOW_THREADS
  local.reset();
  Py_END_ALLOW_THREADS
}

}  // namespace tovik::py
