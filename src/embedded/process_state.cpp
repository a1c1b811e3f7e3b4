#include "embedded/process_state.hpp"

#include <fstream>
#include <iterator>

namespace tovik::embedded::detail {
namespace {

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<char> process_state(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // "pid (comm) state ...": the program name may hold spaces and parentheses, the state follows the last ')'.
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

std::string process_name(pid_t pid) {
  if (pid <= 0) return {};
  std::string name = proc_file(pid, "comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace tovik::embedded::detail
