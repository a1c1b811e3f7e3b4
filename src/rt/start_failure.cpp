/*
 * Turns the exception of a failed start into an errno value, and that value into a sentence for
 * the user once message() is called.
 */
#include "rt/start_failure.hpp"

namespace tovik::rt {
namespace {

// Where a user looks first for each reason the machine gives.
const char* likely_cause(int error_number) {
  switch (error_number) {
    case EAGAIN:
      return " (the process or its container may be at its thread or pids limit, or out of memory for the "
             "thread's stack)";
    case ENOMEM:
      return " (the process may be at its address-space or memory limit)";
    case EMFILE:
    case ENFILE:
      return " (the process or the machine may be at its limit of open files)";
    default:
      return "";
  }
}

}  // namespace

std::string StartFailure::message() const {
  return std::string("could not start ") + what_ + ": " + std::generic_category().message(error_number_) +
         likely_cause(error_number_);
}

StartFailure start_failure_of_current_exception(const char* what) noexcept {
  try {
    // Rethrows the exception being handled so the catch clauses can sort it by type; with none
    // being handled, this ends the process.
    throw;
  } catch (const std::system_error& e) {
    // A code of 0 would read as success in message(), so EAGAIN stands in for it.
    return StartFailure(what, e.code().value() != 0 ? e.code().value() : EAGAIN);
  } catch (const std::bad_alloc&) {
    return StartFailure(what, ENOMEM);
  } catch (...) {
    return StartFailure(what, EAGAIN);
  }
}

}  // namespace tovik::rt
