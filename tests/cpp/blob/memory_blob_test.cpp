/*
 * Runs the shared blob contract against the in-process MemoryBlob, then adds cases for NUL bytes
 * in keys, whole-second timestamps, body sharing and the backend report. The harness builds a new
 * store on each make call and reports through shared() that stores have nothing in common. The
 * single tests mostly call the *_now methods and read the result directly, without test::run.
 */
#include "blob/memory.hpp"

#include "support/blob_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::BlobContract;

using namespace std::chrono_literals;

class MemoryBlobHarness final : public test::BlobHarness {
 public:
  std::shared_ptr<BlobProvider> make(const std::string& ns, std::optional<std::string> secret) override {
    return std::make_shared<MemoryBlob>(BlobSettings{ns, "/api/files", std::move(secret)});
  }
  bool shared() const override { return false; }
};

INSTANTIATE_TEST_SUITE_P(Memory, BlobContract,
                         ::testing::Values(test::BlobHarnessFactory{"Memory", [] { return std::make_unique<MemoryBlobHarness>(); }}),
                         test::BlobHarnessName);

TEST(MemoryBlob, KeysKeepEveryByteIncludingU0000) {
  MemoryBlob s(BlobSettings{"app", "/f", std::nullopt});
  // The explicit length keeps the NUL. From the bare literal, std::string would stop at "a" and
  // the second put would overwrite the first.
  const std::string nul_key("a\0b", 3);
  ASSERT_OK(s.put_now(nul_key, Bytes::copy_of("with nul"), {}));
  ASSERT_OK(s.put_now("a", Bytes::copy_of("short"), {}));
  EXPECT_EQ(s.get_now(nul_key)->value().str(), "with nul") << "never truncated to \"a\"";
  EXPECT_EQ(s.get_now("a")->value().str(), "short");
  const BlobListPage page = s.list_now("a", std::nullopt, 10);
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.items[1].key, nul_key);
  // This prefix is two bytes, so it matches nul_key and leaves out the shorter key "a".
  EXPECT_EQ(s.list_now(std::string("a\0", 2), std::nullopt, 10).items.size(), 1u);
}

TEST(MemoryBlob, LastModifiedIsTheWholeSecondOfThePut) {
  auto clock = std::make_shared<ManualClock>();
  MemoryBlob s(BlobSettings{}, clock);
  // The extra half second gives floor a fraction to drop when the clock starts on a whole second.
  clock->advance(1500ms);
  const WallTime at = clock->wall_now();
  ASSERT_OK(s.put_now("k", Bytes::copy_of("v"), {}));
  auto info = s.head_now("k");
  ASSERT_OK(info);
  EXPECT_EQ((*info)->last_modified, std::chrono::floor<std::chrono::seconds>(at));
}

TEST(MemoryBlob, GetSharesTheStoredBody) {
  MemoryBlob s(BlobSettings{});
  const Bytes body = Bytes::copy_of("shared");
  ASSERT_OK(s.put_now("k", body, {}));
  EXPECT_TRUE(s.get_now("k")->value().shares_with(body));
}

TEST(MemoryBlob, Descriptor) {
  MemoryBlob s(BlobSettings{});
  EXPECT_EQ(backend_report({std::make_shared<MemoryBlob>(BlobSettings{})}),
            (std::vector<BackendInfo>{{"blob", "memory", false, "in-process, not durable"}}));
  EXPECT_OK(test::run(s.sweep()));
}

}  // namespace
}  // namespace tovik
