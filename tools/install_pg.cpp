// Installs PostgreSQL 17 for the scripts the way the embedded server does (the per-user cache, from
// $TOVIK_PG_ARCHIVE or else with npm, under the installer's lock) and prints its bin directory.
#include <cstdio>

#include "embedded/installer.hpp"

int main() {
  const auto options = tovik::embedded::InstallerOptions::from_environment();
  auto installed = tovik::embedded::ensure_installation(options, 17);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", (installed->root / "bin").c_str());
  return 0;
}
