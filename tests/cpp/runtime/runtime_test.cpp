#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/provider.hpp"
#include "blob/provider.hpp"
#include "config_store/provider.hpp"
#include "kv/memory.hpp"
#include "kv/provider.hpp"
#include "runtime/tovik.hpp"
#include "pg_admin.hpp"
#include "support/pubsub_contract.hpp"
#include "support/test_support.hpp"

namespace tovik {
namespace {

using TovikPtr = std::shared_ptr<Tovik>;

// TOML basic strings take a connection string as is, apart from its quotes and backslashes.
std::string toml_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TovikPtr open_ok(const std::string& toml) {
  auto opened = test::run(Tovik::init(toml));
  EXPECT_TRUE(opened.has_value()) << toml << "\n" << opened.error();
  return opened ? *opened : nullptr;
}

std::string postgres_table(const std::string& url, const std::string& extra = "") {
  return "[postgres]\nurl = " + toml_text(url) + "\n" + extra;
}

constexpr const char* kAllMemory = "[backends]\ndefault = \"memory\"\n[blob]\nbackend = \"memory\"\n";

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto url = test::pg_url();
    if (!url) {
      if (test::in_ci()) FAIL() << "TOVIK_TEST_PG_URL is not set under CI";
      GTEST_SKIP() << "TOVIK_TEST_PG_URL is not set";
    }
    server_url_ = *url;
  }
  std::string server_url_;
};

TEST_F(RuntimeTest, ReportAndMaintenanceFollowTheConfiguredBackends) {
  struct Case {
    const char* name;
    const char* backends;
    std::vector<BackendInfo> report;
  };
  const Case cases[] = {
      {"all memory", kAllMemory,
       {{"kv", "memory", false, "in-process, not shared across replicas"},
        {"queue", "memory", false, "in-process, not durable"},
        {"blob", "memory", false, "in-process, not durable"},
        {"auth", "memory", false, "in-process, not durable"},
        {"config", "memory", false, "in-process"},
        {"ratelimit", "memory", false, "per-process buckets, not shared across processes"},
        {"schedule", "memory", false, "in-process, not durable"},
        {"pubsub", "memory", false, "in-process, no cross-process delivery"}}},
      {"all postgres", "",
       {{"kv", "postgres", true, "none"},
        {"queue", "postgres", true, "none"},
        {"blob", "postgres", true, "none"},
        {"auth", "postgres", true, "none"},
        {"config", "postgres", true, "none"},
        {"ratelimit", "postgres", true, "none"},
        {"schedule", "postgres", true, "none"},
        {"pubsub", "postgres", false, "at-most-once, non-durable"}}},
      {"schedules in postgres, jobs in memory",
       "[backends]\ndefault = \"memory\"\nschedule = \"postgres\"\n[blob]\nbackend = \"memory\"\n",
       {{"kv", "memory", false, "in-process, not shared across replicas"},
        {"queue", "memory", false, "in-process, not durable"},
        {"blob", "memory", false, "in-process, not durable"},
        {"auth", "memory", false, "in-process, not durable"},
        {"config", "memory", false, "in-process"},
        {"ratelimit", "memory", false, "per-process buckets, not shared across processes"},
        {"schedule", "postgres", true, "none"},
        {"pubsub", "memory", false, "in-process, no cross-process delivery"}}},
      {"files for objects", "[blob]\nbackend = \"fs\"\nfs_root = \"/tmp/tovik-rt-report-blobs\"\n",
       {{"kv", "postgres", true, "none"},
        {"queue", "postgres", true, "none"},
        {"blob", "filesystem", true, "local-dir, shared-mount-for-multi-replica, put-not-atomic-with-app-sql"},
        {"auth", "postgres", true, "none"},
        {"config", "postgres", true, "none"},
        {"ratelimit", "postgres", true, "none"},
        {"schedule", "postgres", true, "none"},
        {"pubsub", "postgres", false, "at-most-once, non-durable"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = test::fresh_database(server_url_, "tovik_rt_report");
    const TovikPtr rt = open_ok(postgres_table(db.url) + c.backends);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->backend_report(), c.report);
    EXPECT_OK(test::run(rt->maintain_once()));
    // A database is always required and migrated, whatever the backends.
    test::AdminConnection admin(db.url);
    EXPECT_GE(admin.count("SELECT count(*) FROM tovik_system_migrations"), 1);
  }
}

// The pass reaches the PostgreSQL store's sweep, which removes expired rows of every namespace.
TEST_F(RuntimeTest, MaintenanceRemovesExpiredKeysOfThePostgresStore) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_maintain");
  const TovikPtr rt = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"app\"\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->kv()->set("kept", Bytes("v"), SetOptions{})));
  test::AdminConnection admin(db.url);
  admin.query("INSERT INTO tovik_kv (key, value, expires_at) VALUES "
              "('app:gone', 'v', now() - interval '1 second'), ('other:gone', 'v', now() - interval '1 second')");
  EXPECT_OK(test::run(rt->maintain_once()));
  EXPECT_EQ(admin.query("SELECT string_agg(key, ',' ORDER BY key) FROM tovik_kv"), std::optional<std::string>("app:kept"));
}

// The pass reaches the PostgreSQL auth provider's sweep, which removes expired sessions of every namespace.
TEST_F(RuntimeTest, MaintenanceRemovesExpiredSessionsOfThePostgresProvider) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_sessions");
  const TovikPtr rt = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"app\"\n");
  ASSERT_TRUE(rt);
  const auto token = test::run(rt->auth()->create_session("kept", {Duration::from_secs(60), Duration::from_secs(60)}));
  ASSERT_OK(token);
  test::AdminConnection admin(db.url);
  admin.query("INSERT INTO tovik_sessions (token_hash, user_id, idle_secs, idle_deadline, abs_deadline, app) VALUES "
              "('a', 'gone', 1, now() - interval '1 second', now(), 'app'), "
              "('b', 'gone', 1, now() - interval '1 second', now(), 'other')");
  EXPECT_OK(test::run(rt->maintain_once()));
  EXPECT_EQ(admin.query("SELECT string_agg(user_id, ',') FROM tovik_sessions"), std::optional<std::string>("kept"));
}

// The pass reaches the rate limiter's sweep, which removes the rows of every namespace idle for a day.
TEST_F(RuntimeTest, MaintenanceRemovesIdleRateLimitRows) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_rl_sweep");
  const TovikPtr rt = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"app\"\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->ratelimit()->check("login", "kept", Limit{Duration::from_secs(60), 1})));
  test::AdminConnection admin(db.url);
  admin.query("INSERT INTO tovik_ratelimit (bucket, subject, tokens, updated_at) VALUES "
              "('app:login', 'gone', 0, now() - interval '1 day'), ('other:x', 'gone', 0, now() - interval '2 days')");
  EXPECT_OK(test::run(rt->maintain_once()));
  EXPECT_EQ(admin.query("SELECT string_agg(bucket || '/' || subject, ',' ORDER BY subject) FROM tovik_ratelimit"),
            std::optional<std::string>("app:login/kept"));
}

// The pass reaches the PostgreSQL queue's sweep: settled jobs past the retention go and expired leases of
// every namespace come back, whatever namespace the runtime running the pass has.
TEST_F(RuntimeTest, MaintenanceSweepsThePostgresQueue) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_queue");
  const TovikPtr rt = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"app\"\n[queue]\nretention_secs = 60\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->queue()->enqueue("q", Bytes("kept"), EnqueueOptions{})));
  test::AdminConnection admin(db.url);
  admin.query("INSERT INTO tovik_jobs (queue, payload, status, attempts, max_attempts, completed_at) VALUES "
              "('app:q', 'old', 'done', 0, 5, now() - interval '61 seconds'), "
              "('app:q', 'recent', 'done', 0, 5, now() - interval '59 seconds')");
  admin.query("INSERT INTO tovik_jobs (queue, payload, status, attempts, max_attempts, leased_until, lease_token, "
              "lease_secs) VALUES ('other:q', 'lost', 'leased', 0, 5, now() - interval '1 second', gen_random_uuid(), 30)");
  EXPECT_OK(test::run(rt->maintain_once()));
  EXPECT_EQ(admin.query("SELECT string_agg(convert_from(payload, 'UTF8') || '/' || status || '/' || attempts, ',' "
                        "ORDER BY payload) FROM tovik_jobs"),
            std::optional<std::string>("kept/available/0,lost/available/1,recent/done/0"));
}

TEST_F(RuntimeTest, PostgresUrlIsTheConfiguredTextAsWritten) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_url");
  const std::string padded = "  " + db.url + " \t";
  // `embedded` with a URL given starts no server.
  const TovikPtr rt = open_ok(postgres_table(padded, "embedded = true\n"));
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->postgres_url(), padded);
  EXPECT_FALSE(rt->runs_embedded_server());
}

// A signing secret written empty, or left empty by an unset variable with an empty default, is no
// secret: every store refuses to presign or verify instead of signing with the empty key.
TEST_F(RuntimeTest, AnEmptySigningSecretIsNotConfigured) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_secret");
  const std::string unset = "TOVIK_TEST_BLOB_SECRET_NEVER_SET";
  ::unsetenv(unset.c_str());
  const std::string fs_root =
      (std::filesystem::temp_directory_path() / ("tovik-rt-secret-" + std::to_string(::getpid()))).string();
  constexpr std::string_view kNoSecret =
      "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)";
  for (const std::string store : {"memory", "postgres", "fs"}) {
    for (const std::string& secret : {std::string("\"\""), "\"${" + unset + ":-}\""}) {
      SCOPED_TRACE(store + " " + secret);
      std::string blob = "[blob]\nbackend = \"" + store + "\"\nsigning_secret = " + secret + "\n";
      if (store == "fs") blob += "fs_root = " + toml_text(fs_root) + "\n";
      const TovikPtr rt = open_ok(postgres_table(db.url) + blob);
      ASSERT_TRUE(rt);
      EXPECT_ERROR(test::run(rt->blob()->presign_upload("k", Duration::from_secs(60), 1)), ErrorKind::Config, kNoSecret);
      EXPECT_ERROR(test::run(rt->blob()->presign_download("k", Duration::from_secs(60))), ErrorKind::Config, kNoSecret);
      EXPECT_ERROR(test::run(rt->blob()->verify_presign("GET", "k", 4'000'000'000, 0, std::string(64, '0'))),
                   ErrorKind::Config, kNoSecret);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(fs_root, ignored);
}

// Every configuration now has a queue, so the scheduler is always built; on PostgreSQL the pass fires
// into the PostgreSQL queue.
TEST_F(RuntimeTest, SchedulerPassFiresIntoThePostgresQueue) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_sched");
  const TovikPtr rt = open_ok(postgres_table(db.url));
  ASSERT_TRUE(rt);
  EXPECT_EQ(test::run(rt->run_scheduler_once()), 0u);
  const auto id = test::run(rt->schedule()->at(std::chrono::system_clock::now(), "mail", Bytes("hi"), {}));
  ASSERT_OK(id);
  EXPECT_EQ(test::run(rt->run_scheduler_once()), 1u);
  const auto job = test::run(rt->queue()->dequeue("mail", DequeueOptions{}));
  ASSERT_OK(job);
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->id, *id);
}

// The pass fires into the runtime's own queue, under the runtime's namespace.
TEST_F(RuntimeTest, SchedulerPassFiresIntoTheRuntimesQueue) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_sched_fire");
  const TovikPtr rt = open_ok(postgres_table(db.url) + kAllMemory + "[tovik]\nnamespace = \"shop\"\n");
  ASSERT_TRUE(rt);
  EXPECT_EQ(test::run(rt->run_scheduler_once()), 0u);
  const auto id = test::run(rt->schedule()->at(std::chrono::system_clock::now(), "mail", Bytes("hi"), {}));
  ASSERT_OK(id);
  EXPECT_EQ(test::run(rt->run_scheduler_once()), 1u);
  const auto job = test::run(rt->queue()->dequeue("mail", DequeueOptions{}));
  ASSERT_OK(job);
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->id, *id);
}

TEST_F(RuntimeTest, RuntimesShareKeysOnlyWithinTheirNamespace) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_shared");
  const TovikPtr a = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"shop\"\n");
  const TovikPtr b = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"shop\"\n");
  const TovikPtr other = open_ok(postgres_table(db.url) + "[tovik]\nnamespace = \"blog\"\n");
  ASSERT_TRUE(a && b && other);

  ASSERT_OK(test::run(a->kv()->set("cart", Bytes("3 items"), SetOptions{})));
  const auto seen = test::run(b->kv()->get("cart"));
  ASSERT_OK(seen);
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(**seen, "3 items");

  const auto unseen = test::run(other->kv()->get("cart"));
  ASSERT_OK(unseen);
  EXPECT_FALSE(unseen->has_value());

  ASSERT_OK(test::run(b->config()->set_raw("theme", "dark")));
  const auto theme = test::run(a->config()->get_raw("theme"));
  ASSERT_OK(theme);
  EXPECT_EQ(*theme, std::optional<std::string>("dark"));
  const auto other_theme = test::run(other->config()->get_raw("theme"));
  ASSERT_OK(other_theme);
  EXPECT_EQ(*other_theme, std::nullopt);
}

// kv and config share one database of their own: each gets its pool there, that database and the system
// database are both migrated, and the primitives' data lands in their database only.
TEST_F(RuntimeTest, DatabasesEntriesGetTheirOwnPoolsAndMigratedDatabase) {
  const auto system_db = test::fresh_database(server_url_, "tovik_rt_system");
  const auto shared_db = test::fresh_database(server_url_, "tovik_rt_entries");
  const TovikPtr rt = open_ok(postgres_table(system_db.url) + "[databases.kv]\nurl = " + toml_text(shared_db.url) +
                              "\n[databases.config]\nurl = " + toml_text(shared_db.url) + "\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->kv()->set("k", Bytes("v"), SetOptions{})));
  ASSERT_OK(test::run(rt->config()->set_raw("c", "v")));

  test::AdminConnection system_admin(system_db.url), shared_admin(shared_db.url);
  const auto applied = system_admin.count("SELECT count(*) FROM tovik_system_migrations");
  EXPECT_GE(applied, 1);
  EXPECT_EQ(shared_admin.count("SELECT count(*) FROM tovik_system_migrations"), applied);
  EXPECT_EQ(shared_admin.count("SELECT count(*) FROM tovik_kv"), 1);
  EXPECT_EQ(system_admin.count("SELECT count(*) FROM tovik_kv"), 0);
  EXPECT_EQ(shared_admin.count("SELECT count(*) FROM tovik_config"), 1);
  EXPECT_EQ(system_admin.count("SELECT count(*) FROM tovik_config"), 0);
}

// An entry naming exactly the system URL may have a one-connection pool: its database is migrated once,
// through the system pool, since migrating needs two connections at a time. A runner that used the
// entry's pool would wait out its acquire time-out instead.
TEST_F(RuntimeTest, EntryOnTheSystemUrlIsMigratedThroughTheSystemPool) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_same");
  const TovikPtr rt = open_ok(postgres_table(db.url) + "[databases.kv]\nurl = " + toml_text(db.url) +
                              "\nmax_connections = 1\nacquire_timeout_secs = 3\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->kv()->set("k", Bytes("v"), SetOptions{})));
  test::AdminConnection admin(db.url);
  EXPECT_GE(admin.count("SELECT count(*) FROM tovik_system_migrations"), 1);
}

TEST_F(RuntimeTest, DroppingTheRuntimeClosesEveryPool) {
  const auto system_db = test::fresh_database(server_url_, "tovik_rt_drop");
  const auto kv_db = test::fresh_database(server_url_, "tovik_rt_drop_kv");
  TovikPtr rt = open_ok(postgres_table(system_db.url) + "[databases.kv]\nurl = " + toml_text(kv_db.url) + "\n");
  ASSERT_TRUE(rt);
  ASSERT_OK(test::run(rt->kv()->set("k", Bytes("v"), SetOptions{})));
  rt.reset();
  EXPECT_EQ(test::settle_backend_count(server_url_, system_db.name, 0), 0);
  EXPECT_EQ(test::settle_backend_count(server_url_, kv_db.name, 0), 0);
}

// Pub/sub runs on the database its `databases` entry names, its listener included, and nothing of it
// stays connected once the runtimes and their subscriptions are gone.
TEST_F(RuntimeTest, PubSubDeliversThroughItsOwnDatabase) {
  const auto system_db = test::fresh_database(server_url_, "tovik_rt_ps_system");
  const auto pubsub_db = test::fresh_database(server_url_, "tovik_rt_ps_entry");
  const std::string with_entry =
      postgres_table(system_db.url) + "[databases.pubsub]\nurl = " + toml_text(pubsub_db.url) + "\n";
  TovikPtr listening = open_ok(with_entry);
  TovikPtr publishing = open_ok(with_entry);
  TovikPtr elsewhere = open_ok(postgres_table(system_db.url));
  ASSERT_TRUE(listening && publishing && elsewhere);
  std::optional<SubscriptionStream> sub(test::subscribe_or_fail(*listening->pubsub(), "news"));
  ASSERT_OK(test::run(elsewhere->pubsub()->publish("news", Bytes("on the system database"))));
  ASSERT_OK(test::run(publishing->pubsub()->publish("news", Bytes("on the entry's database"))));
  EXPECT_EQ(test::next_payload(*sub), "on the entry's database");

  sub.reset();
  listening.reset();
  publishing.reset();
  elsewhere.reset();
  EXPECT_EQ(test::settle_backend_count(server_url_, pubsub_db.name, 0), 0);
  EXPECT_EQ(test::settle_backend_count(server_url_, system_db.name, 0), 0);
}

// A kv store whose housekeeping always fails, to tell it apart from any store the runtime builds.
class FailingSweepKv final : public KvProvider, public BackendDescriptor {
 public:
  asio::awaitable<Result<std::optional<Bytes>>> get(std::string) override { co_return std::nullopt; }
  asio::awaitable<Result<std::vector<std::optional<Bytes>>>> mget(std::vector<std::string> keys) override {
    co_return std::vector<std::optional<Bytes>>(keys.size());
  }
  asio::awaitable<Result<bool>> set(std::string, Bytes, SetOptions) override { co_return false; }
  asio::awaitable<Result<bool>> del(std::string) override { co_return false; }
  asio::awaitable<Result<bool>> exists(std::string) override { co_return false; }
  asio::awaitable<Result<std::int64_t>> incr(std::string, std::int64_t) override { co_return 0; }
  asio::awaitable<Result<bool>> expire(std::string, Duration) override { co_return false; }
  asio::awaitable<Result<bool>> cas(std::string, std::optional<Bytes>, Bytes) override { co_return false; }
  asio::awaitable<Result<ScanPage>> scan(std::string, std::optional<std::string>, std::uint32_t) override {
    co_return ScanPage{};
  }
  std::string_view provider() const noexcept override { return "fake"; }
  Primitive primitive() const noexcept override { return Primitive::Kv; }
  bool durable() const noexcept override { return true; }
  std::string_view caveats() const noexcept override { return "test double"; }
  asio::awaitable<Status> sweep() override { co_return fail(Error::backend("kv sweep failed")); }
};

// A supplied provider is used as is, is described by itself, and its `databases` entry opens no pool
// (here one that could not be opened at all).
TEST_F(RuntimeTest, SuppliedProviderIsUsedAndItsDatabaseLeftAlone) {
  const auto db = test::fresh_database(server_url_, "tovik_rt_override");
  auto config = RuntimeConfig::parse(postgres_table(db.url) + "[backends]\nconfig = \"memory\"\n" +
                                     "[databases.kv]\nurl = " + toml_text(test::refused_url()) + "\n");
  ASSERT_OK(config);
  auto fake = std::make_shared<FailingSweepKv>();
  ProviderOverrides overrides;
  overrides.kv = fake;
  auto opened = test::run(Tovik::open(std::move(*config), std::move(overrides)));
  ASSERT_OK(opened);
  const auto& rt = *opened;
  EXPECT_EQ(rt->kv().get(), fake.get());
  const std::vector<BackendInfo> report{{"kv", "fake", true, "test double"},
                                        {"queue", "postgres", true, "none"},
                                        {"blob", "postgres", true, "none"},
                                        {"auth", "postgres", true, "none"},
                                        {"config", "memory", false, "in-process"},
                                        {"ratelimit", "postgres", true, "none"},
                                        {"schedule", "postgres", true, "none"},
                                        {"pubsub", "postgres", false, "at-most-once, non-durable"}};
  EXPECT_EQ(rt->backend_report(), report);
  EXPECT_ERROR(test::run(rt->maintain_once()), ErrorKind::Backend, "backend error: kv sweep failed");
}

// Start-up failing after pools were opened closes them again: no backend of ours stays connected.
TEST_F(RuntimeTest, FailedStartupLeavesNoConnectionBehind) {
  // A database whose history names a migration this release does not know.
  const auto newer_db = test::fresh_database(server_url_, "tovik_rt_newer");
  ASSERT_TRUE(open_ok(postgres_table(newer_db.url)));
  test::AdminConnection(newer_db.url)
      .query("INSERT INTO tovik_system_migrations (version, checksum) VALUES ('v999_future', 'x')");

  struct Case {
    const char* name;
    std::string toml;
    ErrorKind kind;
  };
  const auto system_db = test::fresh_database(server_url_, "tovik_rt_fail");
  const Case cases[] = {
      {"an entry's database refuses connections",
       postgres_table(system_db.url) + "[databases.queue]\nurl = " + toml_text(test::refused_url()) + "\n",
       ErrorKind::Config},
      {"an entry's database was migrated by a newer release",
       postgres_table(system_db.url) + "[databases.kv]\nurl = " + toml_text(newer_db.url) + "\n", ErrorKind::Config},
      {"the system database was migrated by a newer release", postgres_table(newer_db.url), ErrorKind::Config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = test::run(Tovik::init(c.toml));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), c.kind) << opened.error();
    EXPECT_EQ(test::settle_backend_count(server_url_, system_db.name, 0), 0);
    EXPECT_EQ(test::settle_backend_count(server_url_, newer_db.name, 0), 0);
  }
}

}  // namespace
}  // namespace tovik
