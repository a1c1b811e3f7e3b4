#pragma once

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

namespace tovik::rt {

// Why something the runtime needs from the machine (a thread, an event loop) could not be had: a
// resource ran out, so the call that needed it fails and the process goes on. A later call may find
// the resource again.
class StartFailure {
 public:
  // `what` names what could not be started ("a thread"); `error_number` is the system's reason.
  StartFailure(const char* what, int error_number) noexcept : what_(what), error_number_(error_number) {}

  int error_number() const noexcept { return error_number_; }
  // "could not start a thread: Resource temporarily unavailable (the process or its container may be
  // at its thread or pids limit, or out of memory for the thread's stack)".
  std::string message() const;

 private:
  const char* what_;
  int error_number_;
};

template <class T>
using Started = tl::expected<T, StartFailure>;

// The failure behind the exception being handled, for a start of `what`: the error number of a
// std::system_error, ENOMEM for std::bad_alloc, EAGAIN for anything else. Call inside a catch block.
StartFailure start_failure_of_current_exception(const char* what) noexcept;

// Starts a thread running `body`. The system refuses one at a thread or pids limit, or without address
// space for its stack; memory for its state may not be had either: each is the failure, never an
// exception.
template <class F>
Started<std::thread> start_thread(F body) noexcept {
  try {
    return std::thread(std::move(body));
  } catch (...) {
    return tl::unexpected(start_failure_of_current_exception("a thread"));
  }
}

}  // namespace tovik::rt
