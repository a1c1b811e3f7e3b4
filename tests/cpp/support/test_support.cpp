#include "test_support.hpp"

#include <cstdlib>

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

}  // namespace test
}  // namespace tovik
