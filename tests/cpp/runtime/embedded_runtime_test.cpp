#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "kv/provider.hpp"
#include "runtime/tovik.hpp"
#include "pg_admin.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

// Each test gets an embedded directory of its own; the PostgreSQL installation is the installer's,
// shared by every directory of the user.
class EmbeddedRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TOVIK_PG_ARCHIVE")) {
      if (test::in_ci()) FAIL() << "TOVIK_PG_ARCHIVE is not set under CI";
      GTEST_SKIP() << "TOVIK_PG_ARCHIVE is not set";
    }
    if (::geteuid() == 0) GTEST_SKIP() << "PostgreSQL refuses to run as root; run as the test user";
    dir_ = fs::temp_directory_path() /
           ("tovik-rt-embedded-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::string embedded_toml(const std::string& extra = "") const {
    return "[postgres]\nembedded = true\nembedded_dir = \"" + dir_.string() + "\"\n" + extra;
  }
  bool server_running() const { return fs::exists(dir_ / "data" / "postmaster.pid"); }

  fs::path dir_;
};

TEST_F(EmbeddedRuntimeTest, ServesTheStoreAndStopsWhenDropped) {
  auto opened = test::run(Tovik::init(embedded_toml("[tovik]\nnamespace = \"emb\"\n")));
  ASSERT_OK(opened);
  std::shared_ptr<Tovik> rt = std::move(*opened);
  EXPECT_TRUE(rt->runs_embedded_server());
  EXPECT_TRUE(server_running());
  EXPECT_EQ(rt->postgres_url().rfind("postgresql://postgres:", 0), 0u) << rt->postgres_url();

  ASSERT_OK(test::run(rt->kv()->set("greeting", Bytes("hello"), SetOptions{})));
  const auto got = test::run(rt->kv()->get("greeting"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, "hello");
  // The store is the embedded server's database, seen from outside the library too.
  test::AdminConnection admin(rt->postgres_url());
  ASSERT_TRUE(admin.ok()) << admin.error();
  EXPECT_EQ(admin.count("SELECT count(*) FROM tovik_kv"), 1);

  rt.reset();
  EXPECT_FALSE(server_running());

  // The data stays: a second start, with a URL of blanks (as good as none), finds the key again.
  auto reopened = test::run(Tovik::init(embedded_toml("url = \"  \"\n[tovik]\nnamespace = \"emb\"\n")));
  ASSERT_OK(reopened);
  EXPECT_TRUE((*reopened)->runs_embedded_server());
  const auto again = test::run((*reopened)->kv()->get("greeting"));
  ASSERT_OK(again);
  EXPECT_TRUE(again->has_value());
}

// A start-up that fails after the server started stops it again.
TEST_F(EmbeddedRuntimeTest, FailedStartupStopsTheServerItStarted) {
  const auto opened = test::run(
      Tovik::init(embedded_toml("[databases.kv]\nurl = \"" + test::refused_url() + "\"\n")));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind(), ErrorKind::Config) << opened.error();
  EXPECT_TRUE(fs::exists(dir_ / "pwfile"));
  EXPECT_FALSE(server_running());
}

}  // namespace
}  // namespace tovik
