#pragma once

#include <string_view>

namespace tovik {

// Whether `host` names the loopback interface whatever a hosts file or a resolver would say: "localhost"
// and every name under ".localhost", in any case, with or without a final dot (their addresses are
// 127.0.0.1 and ::1, the loopback ones). Such a name is answered without a lookup.
bool is_loopback_name(std::string_view host) noexcept;

}  // namespace tovik
