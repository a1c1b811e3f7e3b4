/*
 * Tests the whole path from text to RuntimeConfig, above all its last stage, resolution, which
 * fills in defaults, converts seconds and milliseconds to Duration, chooses backends and matches
 * database entries to primitives. Success cases compare fields of the result; refusals go through
 * ErrorCase arrays and expect_errors, which compares the full message. Resolution works in a fixed
 * order, so a text with several faults has one predictable error, and database entries can take
 * over values already resolved for the system database.
 */
#include <gtest/gtest.h>

#include "config.hpp"
#include "fake_env.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

// The environment is empty, so a reference without a default would fail here; a test that needs
// variables calls RuntimeConfig::parse itself.
Result<RuntimeConfig> parse(const std::string& text) { return RuntimeConfig::parse(text, test::fake_env({})); }

// nanos is the part below one second: 2.5 seconds is secs_nanos(2, 500'000'000).
Duration secs_nanos(std::uint64_t secs, std::uint32_t nanos) { return Duration{secs, nanos}; }

// A changed default shows up here first. Database entries inherit these values too, so a change
// also reaches entries that set nothing but a url.
TEST(RuntimeConfig, EmptyTextTakesEveryDefault) {
  const auto config = parse("");
  ASSERT_OK(config);
  EXPECT_EQ(config->url, "");
  EXPECT_FALSE(config->embedded);
  EXPECT_EQ(config->embedded_dir, ".tovik/pg");
  EXPECT_EQ(config->max_connections, 10u);
  EXPECT_EQ(config->acquire_timeout, Duration::from_secs(30));
  EXPECT_EQ(config->statement_timeout, Duration::from_secs(15));
  EXPECT_EQ(config->lock_timeout, Duration::from_secs(5));
  EXPECT_EQ(config->idle_in_transaction_session_timeout, Duration::from_secs(15));
  EXPECT_EQ(config->ns, "");
  EXPECT_EQ(config->signing_secret, std::nullopt);
  EXPECT_EQ(config->base_url, "/api/files");
  EXPECT_EQ(config->blob_backend, BlobBackendKind::postgres());
  EXPECT_EQ(config->dedup_window, Duration::from_secs(300));
  EXPECT_EQ(config->retention, Duration::from_secs(604800));
  EXPECT_TRUE(config->fail_open);
  EXPECT_EQ(config->default_backend, BackendKind::Postgres);
  EXPECT_TRUE(config->backends.empty());
  EXPECT_TRUE(config->databases.empty());
  // Empty tables are the same as missing ones.
  EXPECT_EQ(parse("[postgres]\n[tovik]\n[queue]\n[ratelimit]\n[blob]\n[backends]\n[databases]\n"), config);
}

// The settings differ from the defaults, so a key that was dropped would show. In the backends
// table the default is memory and the entries alternate between the two kinds, so no single
// fallback value could produce the expected map.
TEST(RuntimeConfig, FileThatSetsEveryKey) {
  const auto config = RuntimeConfig::parse(R"(
[postgres]
url = " postgres://app@db/app "
embedded = true
embedded_dir = "/var/lib/tovik"
max_connections = 32
acquire_timeout_secs = 2.5
statement_timeout_ms = 1500
lock_timeout_ms = 0
idle_in_transaction_timeout_ms = 60000

[tovik]
namespace = "shop"

[queue]
dedup_window_secs = 60
retention_secs = 86400.25

[ratelimit]
fail_open = false

[blob]
backend = "FileSystem"
fs_root = "${ROOT}"
signing_secret = "s3cret"
base_url = "https://cdn.example/files"

[backends]
default = "memory"
kv = "postgres"
queue = " Memory "
auth = "postgres"
config = "memory"
ratelimit = "postgres"
schedule = "memory"
pubsub = "postgres"

[databases.kv]
url = "postgres://kv"
max_connections = 4
acquire_timeout_secs = 1
statement_timeout_ms = 100
lock_timeout_ms = 200
idle_in_transaction_timeout_ms = 300

[databases.PubSub]
url = "postgres://events"
)",
                                           test::fake_env({{"ROOT", "/srv/blobs"}}));
  ASSERT_OK(config);
  EXPECT_EQ(config->url, " postgres://app@db/app ");  // kept exactly as written
  EXPECT_TRUE(config->embedded);
  EXPECT_EQ(config->embedded_dir, "/var/lib/tovik");
  EXPECT_EQ(config->max_connections, 32u);
  // 2.5 and, further down, 86400.25 are exact in binary, so their fractions give exactly
  // 500'000'000 and 250'000'000 nanoseconds.
  EXPECT_EQ(config->acquire_timeout, secs_nanos(2, 500'000'000));
  EXPECT_EQ(config->statement_timeout, secs_nanos(1, 500'000'000));
  // A written 0 stays zero and does not fall back to the default of 5 seconds.
  EXPECT_EQ(config->lock_timeout, Duration{});
  EXPECT_EQ(config->idle_in_transaction_session_timeout, Duration::from_secs(60));
  EXPECT_EQ(config->ns, "shop");
  EXPECT_EQ(config->dedup_window, Duration::from_secs(60));
  EXPECT_EQ(config->retention, secs_nanos(86400, 250'000'000));
  EXPECT_FALSE(config->fail_open);
  // "FileSystem" is accepted as another spelling of "fs", whatever its letter case; the root comes
  // from ROOT.
  EXPECT_EQ(config->blob_backend, BlobBackendKind::fs("/srv/blobs"));
  ASSERT_NE(config->blob_backend.fs(), nullptr);
  EXPECT_EQ(config->blob_backend.fs()->root, "/srv/blobs");
  EXPECT_EQ(config->signing_secret, "s3cret");
  EXPECT_EQ(config->base_url, "https://cdn.example/files");
  EXPECT_EQ(config->default_backend, BackendKind::Memory);
  // Blob has no entry: the object store is described by blob_backend instead.
  const std::map<Primitive, BackendKind> backends = {
      {Primitive::Kv, BackendKind::Postgres},       {Primitive::Queue, BackendKind::Memory},
      {Primitive::Auth, BackendKind::Postgres},     {Primitive::Config, BackendKind::Memory},
      {Primitive::Ratelimit, BackendKind::Postgres}, {Primitive::Schedule, BackendKind::Memory},
      {Primitive::Pubsub, BackendKind::Postgres}};
  EXPECT_EQ(config->backends, backends);

  // The initialiser gives the url, then the acquire, statement, lock and idle timeouts, then the
  // connection count. The four timeouts share a type, so swapped ones would still compile.
  const PoolSettings system{" postgres://app@db/app ", secs_nanos(2, 500'000'000), secs_nanos(1, 500'000'000),
                            Duration{}, Duration::from_secs(60), 32};
  EXPECT_EQ(config->system_database(), system);
  ASSERT_EQ(config->databases.size(), 2u);
  EXPECT_EQ(config->databases.at(Primitive::Kv),
            (PoolSettings{"postgres://kv", Duration::from_secs(1), Duration::from_millis(100), Duration::from_millis(200),
                          Duration::from_millis(300), 4}));
  // The "PubSub" entry sets its url and nothing else, so the other fields must equal those of the
  // system database, including the zero lock timeout. Its name is matched in spite of the letter
  // case.
  PoolSettings events = system;
  events.url = "postgres://events";
  EXPECT_EQ(config->databases.at(Primitive::Pubsub), events);
  EXPECT_EQ(config->pubsub_database(), events);
}

// backend_kind gives the primitive's own entry if there is one and default_backend otherwise. Blob
// is left out of the loop, as its store is read from blob_backend.
TEST(RuntimeConfig, BackendKindFallsBackToTheDefault) {
  const auto config = parse("[backends]\ndefault = \"memory\"\nkv = \"postgres\"\n");
  ASSERT_OK(config);
  EXPECT_EQ(config->backend_kind(Primitive::Kv), BackendKind::Postgres);
  for (Primitive p : {Primitive::Queue, Primitive::Auth, Primitive::Config, Primitive::Ratelimit,
                      Primitive::Schedule, Primitive::Pubsub}) {
    EXPECT_EQ(config->backend_kind(p), BackendKind::Memory) << primitive_name(p);
  }
  // `default` never reaches the object store.
  EXPECT_EQ(config->blob_backend, BlobBackendKind::postgres());
}

// The kv entry shows that an entry for another primitive is not borrowed: pubsub takes both the
// url and the limits of the postgres table.
TEST(RuntimeConfig, PubsubDatabaseWithoutEntryIsTheSystemDatabase) {
  const auto config = parse("[postgres]\nurl = \"postgres://sys\"\nmax_connections = 3\n[databases.kv]\nurl = \"k\"\n");
  ASSERT_OK(config);
  EXPECT_EQ(config->pubsub_database(), config->system_database());
  EXPECT_EQ(config->pubsub_database().url, "postgres://sys");
  EXPECT_EQ(config->pubsub_database().max_connections, 3u);
}

struct BlobCase {
  const char* name;
  const char* text;
  BlobBackendKind expected;
};

// backends.blob, if given, wins over blob.backend; without it the blob table decides, and without
// that the store is postgres. With backend = "fs" and backends.blob = "memory" the result is
// memory, and the root is dropped together with the store it belonged to.
TEST(RuntimeConfig, ChoosesTheObjectStore) {
  const BlobCase cases[] = {
      {"the empty text is postgres", "[blob]\nbackend = \"\"\n", BlobBackendKind::postgres()},
      {"letter case does not matter", "[blob]\nbackend = \"PostGres\"\n", BlobBackendKind::postgres()},
      {"memory", "[blob]\nbackend = \"MEMORY\"\n", BlobBackendKind::memory()},
      {"FS with its root", "[blob]\nbackend = \"FS\"\nfs_root = \"/data\"\n", BlobBackendKind::fs("/data")},
      {"an empty root passes here", "[blob]\nbackend = \"fs\"\nfs_root = \"\"\n", BlobBackendKind::fs("")},
      {"the root is ignored for other stores", "[blob]\nbackend = \"memory\"\nfs_root = \"/data\"\n",
       BlobBackendKind::memory()},
      {"backends.blob overrides the filesystem store", "[blob]\nbackend = \"fs\"\nfs_root = \"/d\"\n[backends]\nblob = \"memory\"\n",
       BlobBackendKind::memory()},
      {"backends.blob = postgres overrides too", "[blob]\nbackend = \"memory\"\n[backends]\nblob = \" Postgres\"\n",
       BlobBackendKind::postgres()},
      {"backends.default leaves the object store alone", "[backends]\ndefault = \"memory\"\n",
       BlobBackendKind::postgres()},
      {"but the blob table still decides", "[blob]\nbackend = \"fs\"\nfs_root = \"r\"\n[backends]\ndefault = \"memory\"\n",
       BlobBackendKind::fs("r")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = parse(c.text);
    ASSERT_OK(config);
    EXPECT_EQ(config->blob_backend, c.expected);
    // Even a backends.blob setting ends up in blob_backend and leaves no entry in the map.
    EXPECT_EQ(config->backends.count(Primitive::Blob), 0u);
  }
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* display;
};

void expect_errors(const ErrorCase* begin, const ErrorCase* end) {
  for (const ErrorCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    EXPECT_ERROR(parse(c->text), ErrorKind::Config, c->display);
  }
}

// blob.backend is checked in full before backends.blob can override it, so a missing fs_root fails
// even for a store that would not be used. The keys treat their text differently: blob.backend is
// lower-cased but not trimmed, while the backends keys are trimmed too, including the wide blank
// U+3000. Messages show the text after this step, so "Redis" between blanks is reported as
// "redis".
TEST(RuntimeConfig, RefusesBadBackendChoices) {
  const ErrorCase cases[] = {
      {"filesystem without a root", "[blob]\nbackend = \"filesystem\"\n",
       "configuration error: blob.backend = \"fs\" requires blob.fs_root (the blob directory)"},
      {"fs without a root, even when backends.blob would override it",
       "[blob]\nbackend = \"Fs\"\n[backends]\nblob = \"memory\"\n",
       "configuration error: blob.backend = \"fs\" requires blob.fs_root (the blob directory)"},
      {"the blob backend is not trimmed", "[blob]\nbackend = \" memory\"\n",
       "configuration error: blob.backend must be 'postgres', 'memory', or 'fs', got \" memory\""},
      {"the blob backend shows lower case", "[blob]\nbackend = \"S3\"\n",
       "configuration error: blob.backend must be 'postgres', 'memory', or 'fs', got \"s3\""},
      {"an unknown default", "[backends]\ndefault = \"Redis\"\n",
       "configuration error: backends.default must be 'postgres' or 'memory', got \"redis\""},
      {"an empty backend", "[backends]\nkv = \"\"\n",
       "configuration error: backends.kv must be 'postgres' or 'memory', got \"\""},
      {"trimmed in the message", "[backends]\npubsub = \"\\tRedis \\u3000\"\n",
       "configuration error: backends.pubsub must be 'postgres' or 'memory', got \"redis\""},
      {"the object store's key of backends", "[backends]\nblob = \"fs\"\n",
       "configuration error: backends.blob must be 'postgres' or 'memory', got \"fs\""},
      {"only ASCII letters are lower-cased", "[backends]\nqueue = \"\u00c9T\"\n",
       "configuration error: backends.queue must be 'postgres' or 'memory', got \"\u00c9t\""},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// These numbers pass the schema, which asks for an f64 and sets no range, and are refused in
// resolution. One message serves negative, NaN, infinite and too large values alike. The number is
// written without an exponent, 1e20 as a 1 and 20 zeros, and the path keeps the entry's name as
// written, "databases.Queue".
TEST(RuntimeConfig, RefusesOutOfRangeSeconds) {
  const ErrorCase cases[] = {
      {"negative", "[postgres]\nacquire_timeout_secs = -1\n",
       "configuration error: postgres.acquire_timeout_secs must be a non-negative number of seconds, got -1"},
      {"negative fraction", "[queue]\ndedup_window_secs = -0.5\n",
       "configuration error: queue.dedup_window_secs must be a non-negative number of seconds, got -0.5"},
      {"nan", "[queue]\nretention_secs = nan\n",
       "configuration error: queue.retention_secs must be a non-negative number of seconds, got NaN"},
      {"infinite", "[queue]\nretention_secs = inf\n",
       "configuration error: queue.retention_secs must be a non-negative number of seconds, got inf"},
      {"2^64 and more, written out", "[queue]\nretention_secs = 1e20\n",
       "configuration error: queue.retention_secs must be a non-negative number of seconds, got "
       "100000000000000000000"},
      {"1e30", "[postgres]\nacquire_timeout_secs = 1e30\n",
       "configuration error: postgres.acquire_timeout_secs must be a non-negative number of seconds, got "
       "1000000000000000000000000000000"},
      {"longer than a clock or an interval can take", "[queue]\nretention_secs = 3155760001\n",
       "configuration error: queue.retention_secs must be a non-negative number of seconds, got 3155760001"},
      {"a databases entry, named as written", "[databases.Queue]\nurl = \"x\"\nacquire_timeout_secs = -1\n",
       "configuration error: databases.Queue.acquire_timeout_secs must be a non-negative number of seconds, got -1"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// Names match primitives without regard to letter case. "KV" and "kv" are two distinct keys to
// TOML, so the syntax allows both and the clash is found in resolution; picking one would silently
// drop the other's url. The message names them in byte order, "KV" first.
TEST(RuntimeConfig, RefusesUnknownDatabaseEntries) {
  const ErrorCase cases[] = {
      {"no primitive", "[databases.users]\nurl = \"x\"\n",
       "configuration error: unknown primitive \"users\" in [databases]; expected one of kv, queue, blob, auth, "
       "config, ratelimit, schedule, pubsub"},
      {"names are not trimmed", "[databases.\" kv\"]\nurl = \"x\"\n",
       "configuration error: unknown primitive \" kv\" in [databases]; expected one of kv, queue, blob, auth, "
       "config, ratelimit, schedule, pubsub"},
      {"two entries for one primitive", "[databases.KV]\nurl = \"a\"\n[databases.kv]\nurl = \"b\"\n",
       "configuration error: [databases] entries \"KV\" and \"kv\" both name the primitive kv"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// The order is postgres, queue, blob, backends, databases, whatever the file's order, and so
// differs from the schema check, which goes by key names. Inside backends, "default" comes first
// and then the primitives: "blob" is reported before "auth" although "auth" sorts first. In the
// last case -1 is a valid f64, so the schema check passes over it and reports the unknown "x"
// before any range is looked at.
TEST(RuntimeConfig, ResolvesInTheOrderOfTheTables) {
  const ErrorCase cases[] = {
      {"postgres seconds before queue seconds",
       "[queue]\nretention_secs = -2\n[postgres]\nacquire_timeout_secs = -1\n",
       "configuration error: postgres.acquire_timeout_secs must be a non-negative number of seconds, got -1"},
      {"dedup window before retention", "[queue]\nretention_secs = -2\ndedup_window_secs = -3\n",
       "configuration error: queue.dedup_window_secs must be a non-negative number of seconds, got -3"},
      {"queue before blob", "[blob]\nbackend = \"x\"\n[queue]\nretention_secs = -2\n",
       "configuration error: queue.retention_secs must be a non-negative number of seconds, got -2"},
      {"blob before backends", "[backends]\ndefault = \"x\"\n[blob]\nbackend = \"y\"\n",
       "configuration error: blob.backend must be 'postgres', 'memory', or 'fs', got \"y\""},
      {"backends.default before the primitives", "[backends]\nkv = \"x\"\ndefault = \"y\"\n",
       "configuration error: backends.default must be 'postgres' or 'memory', got \"y\""},
      {"primitives in Primitive order, not key order", "[backends]\nauth = \"x\"\nblob = \"y\"\n",
       "configuration error: backends.blob must be 'postgres' or 'memory', got \"y\""},
      {"backends before databases", "[databases.nope]\nurl = \"x\"\n[backends]\npubsub = \"z\"\n",
       "configuration error: backends.pubsub must be 'postgres' or 'memory', got \"z\""},
      {"databases entries in byte order of their names",
       "[databases.queue]\nurl = \"x\"\nacquire_timeout_secs = -1\n[databases.Nope]\nurl = \"y\"\n",
       "configuration error: unknown primitive \"Nope\" in [databases]; expected one of kv, queue, blob, auth, "
       "config, ratelimit, schedule, pubsub"},
      {"schema mismatches before any resolution", "[postgres]\nacquire_timeout_secs = -1\n[tovik]\nx = 1\n",
       "configuration error: config does not match the expected schema: unknown field `x`, expected `namespace`\n"
       "in `tovik`\n"},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

// An entry inherits what the system database ended up with, whether that came from the postgres
// table or from a default. In tuned, 1000 ms gives a lock timeout of 1 second instead of 5, while
// the statement timeout, set nowhere, is the default of 15.
TEST(RuntimeConfig, DatabaseEntriesInheritTheResolvedSystemValues) {
  // Begins with a table header, so it can be appended after the keys of the postgres table without
  // becoming part of it.
  const char* entry = "[databases.kv]\nurl = \"postgres://kv\"\n";
  const auto tuned = parse(std::string("[postgres]\nmax_connections = 20\nlock_timeout_ms = 1000\n") + entry);
  ASSERT_OK(tuned);
  EXPECT_EQ(tuned->databases.at(Primitive::Kv).max_connections, 20u);
  EXPECT_EQ(tuned->databases.at(Primitive::Kv).lock_timeout, Duration::from_secs(1));
  EXPECT_EQ(tuned->databases.at(Primitive::Kv).statement_timeout, Duration::from_secs(15));

  const auto plain = parse(entry);
  ASSERT_OK(plain);
  EXPECT_EQ(plain->databases.at(Primitive::Kv),
            (PoolSettings{"postgres://kv", Duration::from_secs(30), Duration::from_secs(15), Duration::from_secs(5),
                          Duration::from_secs(15), 10}));
}

// 18446744073709 ms is the largest whole count whose nanoseconds fit in 64 unsigned bits, and
// 9223372036854775807 ms lies far beyond it, so a conversion through a 64-bit total of nanoseconds
// would overflow. A double would not do either: it rounds the second number up to
// 9223372036854775808, and the expected 807 milliseconds would come out as 808.
TEST(RuntimeConfig, MillisecondsAreExact) {
  const auto config = parse("[postgres]\nstatement_timeout_ms = 1500\nlock_timeout_ms = 18446744073709\n"
                            "idle_in_transaction_timeout_ms = 9223372036854775807\n");
  ASSERT_OK(config);
  EXPECT_EQ(config->statement_timeout, secs_nanos(1, 500'000'000));
  EXPECT_EQ(config->lock_timeout, secs_nanos(18446744073, 709'000'000));
  EXPECT_EQ(config->idle_in_transaction_session_timeout, secs_nanos(9223372036854775, 807'000'000));
}

}  // namespace
}  // namespace tovik
