/*
 * Checks that read_config_file hands back a file's bytes unchanged, and that a failed read becomes
 * a Config error carrying the path and the system's reason.
 */
#include "config/config_file.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

TEST(ReadConfigFile, ReadsTheBytesAsTheyAre) {
  const auto path = std::filesystem::temp_directory_path() / "tovik_config_file_test.toml";
  static const char kRaw[] = "[tovik]\nnamespace = \"a\"\r\n\xff\0end";
  // The explicit length keeps the NUL inside the literal, where a conversion from const char*
  // would stop; the - 1 drops the terminator.
  const std::string bytes(kRaw, sizeof kRaw - 1);
  {
    // Leaving this scope closes the stream, so the bytes are written out before the read.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  const auto text = read_config_file(path.string());
  std::filesystem::remove(path);
  ASSERT_OK(text);
  EXPECT_EQ(*text, bytes);
}

TEST(ReadConfigFile, ReportsWhyAFileCannotBeRead) {
  EXPECT_ERROR(read_config_file("/nonexistent/tovik.toml"), ErrorKind::Config,
               "configuration error: could not read config file /nonexistent/tovik.toml: No such file or directory");
  EXPECT_ERROR(read_config_file("/"), ErrorKind::Config,
               "configuration error: could not read config file /: Is a directory");
}

}  // namespace
}  // namespace tovik
