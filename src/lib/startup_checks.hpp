#pragma once

#include "config.hpp"
#include "error.hpp"

namespace tovik {

// Every start-up check that needs no connection, in this order, stopping at the first failure: the
// system database's URL (not examined when the embedded server is to be started) and pool size, every
// `databases` entry whatever its primitive's backend, the namespace, the filesystem object store's root.
// Each failure is a Config error; nothing is touched.
[[nodiscard]] Status check_startup(const RuntimeConfig& config);

// Whether start-up starts the embedded server: `embedded` is set and the URL is blank.
bool uses_embedded_server(const RuntimeConfig& config);

}  // namespace tovik
