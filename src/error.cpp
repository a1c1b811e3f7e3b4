/*
 * Derives from an error's kind whether a retry may help, the text people read and a fixed label.
 * The text carries the message, while the label never does.
 */
#include "error.hpp"

namespace tovik {

bool Error::retryable() const noexcept {
  switch (kind_) {
    case ErrorKind::Unavailable: return true;
    // The stored flag counts for this kind alone; Unavailable is retryable whatever the flag
    // holds.
    case ErrorKind::Backend: return retryable_;
    default: return false;
  }
}

std::string Error::to_string() const {
  switch (kind_) {
    case ErrorKind::Config: return "configuration error: " + message_;
    case ErrorKind::Unavailable: return "backend unavailable: " + message_;
    case ErrorKind::NotFound: return "not found";
    case ErrorKind::Precondition: return "precondition failed: " + message_;
    case ErrorKind::Limit: return "limit exceeded: " + message_;
    case ErrorKind::Invalid: return "invalid input: " + message_;
    case ErrorKind::Backend: return "backend error: " + message_;
  }
  // Reached only when kind_ holds a number outside the enumerators, such as 7.
  return "unknown error: " + message_;
}

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

std::string_view outcome_label(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Config: return "config";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Precondition: return "precondition";
    case ErrorKind::Limit: return "limit";
    case ErrorKind::Invalid: return "invalid";
    case ErrorKind::Backend: return "backend";
  }
  // Labels are string literals, so the returned view stays valid after the error is gone.
  return "unknown";
}

}  // namespace tovik
