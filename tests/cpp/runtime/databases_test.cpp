/*
 * Two tables of cases pin down which connection texts are migrated and through which pool, and
 * when a primitive needs a database pool. The second table writes each configuration as TOML and
 * parses it first, so its empty rows also depend on the parser's defaults.
 */
#include <memory>
#include <string>
#include <vector>

#include "kv/memory.hpp"
#include "runtime/databases.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using Entries = std::vector<std::pair<Primitive, std::string>>;

TEST(MigrationTargets, OnePerDistinctConnectionText) {
  struct Case {
    const char* name;
    std::string system_url;
    Entries entries;
    std::vector<MigrationTarget> expected;
  };
  const Case cases[] = {
      {"system database alone", "pg://a", {}, {{"pg://a", std::nullopt}}},
      {"an entry on the system text migrates through the system pool", "pg://a",
       {{Primitive::Kv, "pg://a"}}, {{"pg://a", std::nullopt}}},
      {"two primitives sharing a database migrate it once, through the first pool", "pg://a",
       {{Primitive::Kv, "pg://b"}, {Primitive::Config, "pg://b"}},
       {{"pg://a", std::nullopt}, {"pg://b", Primitive::Kv}}},
      {"texts differing only in blanks are different targets", "pg://a",
       {{Primitive::Queue, " pg://a"}, {Primitive::Auth, "pg://c"}},
       {{"pg://a", std::nullopt}, {" pg://a", Primitive::Queue}, {"pg://c", Primitive::Auth}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(migration_targets(c.system_url, c.entries), c.expected);
  }
}

// A parse error is recorded without ending the test: the caller gets a default configuration, so
// that row's comparison may then fail as well. The error is read only when the check fails.
RuntimeConfig parsed(const std::string& toml) {
  auto config = RuntimeConfig::parse(toml);
  EXPECT_TRUE(config.has_value()) << config.error();
  return config ? std::move(*config) : RuntimeConfig{};
}

TEST(DatabasePools, OnlyForPrimitivesThatUseTheirDatabase) {
  struct Case {
    const char* name;
    const char* toml;
    Primitive primitive;
    // Fills only the kv override, so it has meaning only in rows whose primitive is Kv.
    bool overridden;
    bool expected;
  };
  const Case cases[] = {
      {"postgres by default", "", Primitive::Kv, false, true},
      {"memory by default", "[backends]\ndefault = \"memory\"", Primitive::Queue, false, false},
      {"memory for the primitive", "[backends]\nkv = \"memory\"", Primitive::Kv, false, false},
      {"supplied provider", "", Primitive::Kv, true, false},
      {"object store on postgres", "", Primitive::Blob, false, true},
      {"object store on files", "[blob]\nbackend = \"fs\"\nfs_root = \"/tmp/x\"", Primitive::Blob, false, true},
      {"object store in memory", "[blob]\nbackend = \"memory\"", Primitive::Blob, false, false},
      {"default memory leaves the object store on postgres", "[backends]\ndefault = \"memory\"", Primitive::Blob,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderOverrides overrides;
    if (c.overridden) overrides.kv = std::make_shared<MemoryKv>("");
    EXPECT_EQ(needs_database_pool(parsed(c.toml), overrides, c.primitive), c.expected);
  }
}

}  // namespace
}  // namespace tovik
