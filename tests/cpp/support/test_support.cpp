/*
 * Reads the test environment, where a variable that is set but empty counts as unset, and makes
 * unique names from a prefix, the process id and an atomic counter, as in jobs_4321_0.
 */
#include "test_support.hpp"

#include <atomic>
#include <cstdlib>

#include <unistd.h>

namespace tovik {

void PrintTo(const Error& e, std::ostream* os) { *os << e.to_string(); }

namespace test {

std::optional<std::string> pg_url() {
  const char* url = std::getenv("TOVIK_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

std::string unique_name(const char* what) {
  static std::atomic<int> n{0};
  return std::string(what) + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

}  // namespace test
}  // namespace tovik
