/*
 * Recognises loopback host names by text alone, comparing ASCII letters without regard to case or
 * locale.
 */
#include "util/loopback_name.hpp"

#include <cstddef>

namespace tovik {
namespace {

// `lower` must already be lowercase, because only `a` is folded.
bool equal_ignoring_case(std::string_view a, std::string_view lower) noexcept {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool is_loopback_name(std::string_view host) noexcept {
  // One final dot is dropped, so "localhost." matches but "localhost.." does not.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  constexpr std::string_view kUnderLocalhost = ".localhost";
  if (equal_ignoring_case(host, kLocalhost)) return true;
  // Strictly longer, so a label must precede the suffix: "a.localhost" matches, ".localhost" alone
  // does not.
  return host.size() > kUnderLocalhost.size() &&
         equal_ignoring_case(host.substr(host.size() - kUnderLocalhost.size()), kUnderLocalhost);
}

}  // namespace tovik
