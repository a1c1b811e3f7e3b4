/*
 * Runs the shared ConfigContract suite against MemoryConfigStore through a small harness, then
 * pins how the store describes itself.
 */
#include "config_store/memory.hpp"

#include "support/config_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {
using test::ConfigContract;

class MemoryConfigHarness final : public test::ConfigHarness {
 public:
  // The harness has no fields, so stores built here share nothing through it; namespace and
  // environment lookup come from the caller on each call.
  std::shared_ptr<ConfigStoreProvider> make(const std::string& ns, config::EnvLookup env) override {
    return std::make_shared<MemoryConfigStore>(ns, std::move(env));
  }
};

INSTANTIATE_TEST_SUITE_P(Memory, ConfigContract,
                         ::testing::Values(test::ConfigHarnessFactory{
                             "Memory", [] { return std::make_unique<MemoryConfigHarness>(); }}),
                         test::ConfigHarnessName);

TEST(MemoryConfigStore, Descriptor) {
  MemoryConfigStore store("");
  EXPECT_EQ(store.provider(), "memory");
  EXPECT_EQ(store.primitive(), Primitive::Config);
  EXPECT_FALSE(store.durable());
  EXPECT_EQ(store.caveats(), "in-process");
}

}  // namespace
}  // namespace tovik
