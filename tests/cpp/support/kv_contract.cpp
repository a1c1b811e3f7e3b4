/*
 * Holds every key-value store implementation to the same observable behaviour: results, expiry,
 * limits, error texts, scan order, namespaces and atomicity under threads. The tests take a
 * harness factory as their parameter; SetUp builds the harness, store() asks it for a provider,
 * and advance() moves that harness's clock, so store() and advance() work only once SetUp has run.
 * Calls on the provider go through run(), whose result separates a failed call from an ordinary
 * negative answer such as false or a missing key. The error messages are compared as exact text,
 * so rewording one in a store breaks the suite.
 */
#include "support/kv_contract.hpp"

#include <atomic>
#include <set>
#include <thread>

#include "support/test_support.hpp"

namespace tovik::test {

// Googletest reports a failure for a parameterized suite that is linked in but never instantiated;
// this lets a binary contain the suite without supplying a factory.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KvContract);

// Googletest makes a new fixture for each test, so each one gets its own harness and its clock
// starts unaffected by another test's advance().
void KvContract::SetUp() { harness_ = GetParam().make(); }

// May be called more than once in a test, for instance to open two namespaces through the same
// harness. A null store throws here, which ends the test as a failure before the body can
// dereference it.
std::shared_ptr<KvProvider> KvContract::store(const std::string& ns) {
  auto s = harness_->make(ns);
  if (!s) throw std::runtime_error("harness gave no store");
  return s;
}

namespace {

using namespace std::chrono_literals;

// The view carries a length, so a std::string argument keeps its embedded NULs, while a plain
// literal stops at its first NUL. Cases that need a NUL therefore pass a std::string with an
// explicit size.
Bytes b(std::string_view s) { return Bytes::copy_of(s); }
SetOptions ttl(Duration d, SetMode mode = SetMode::Always) { return SetOptions{d, mode}; }
SetOptions mode(SetMode m) { return SetOptions{std::nullopt, m}; }
// The value of a get as text, absent for a missing key; a failed get fails the test.
std::optional<std::string> val(const Result<std::optional<Bytes>>& r) {
  // The nullopt returned after a failure equals that of a missing key, so a comparison with
  // nullopt would still pass; ADD_FAILURE is what marks the test failed.
  if (!r) {
    ADD_FAILURE() << "get failed: " << r.error();
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return (*r)->str();
}

TEST_P(KvContract, SetGetDeleteExists) {
  auto kv = store();
  EXPECT_EQ(val(run(kv->get("a"))), std::nullopt);
  EXPECT_EQ(run(kv->set("a", b("1"), {})), true);
  EXPECT_EQ(val(run(kv->get("a"))), "1");
  EXPECT_EQ(run(kv->exists("a")), true);
  EXPECT_EQ(run(kv->del("a")), true);
  EXPECT_EQ(run(kv->del("a")), false);
  EXPECT_EQ(run(kv->exists("a")), false);
  // Values are bytes: NUL and invalid UTF-8 survive.
  const std::string raw("\0\xff\xfe x", 5);
  // The explicit size 5 counts NUL, 0xff, 0xfe, the space and x. Built without it, the string
  // would end at the leading NUL and be empty.
  EXPECT_EQ(run(kv->set("bin", b(raw), {})), true);
  EXPECT_EQ(val(run(kv->get("bin"))), raw);
  // An empty value is still a stored value: get must give "" and not the nullopt of a missing key.
  EXPECT_EQ(run(kv->set("empty", b(""), {})), true);
  EXPECT_EQ(val(run(kv->get("empty"))), "");
}

// The bool from set tells whether the write took place; a mode that does not apply gives false,
// not an error, and leaves the store as it was.
TEST_P(KvContract, SetModes) {
  auto kv = store();
  EXPECT_EQ(run(kv->set("k", b("1"), mode(SetMode::IfExists))), false);
  EXPECT_EQ(val(run(kv->get("k"))), std::nullopt);
  EXPECT_EQ(run(kv->set("k", b("1"), mode(SetMode::IfNotExists))), true);
  EXPECT_EQ(run(kv->set("k", b("2"), mode(SetMode::IfNotExists))), false);
  EXPECT_EQ(val(run(kv->get("k"))), "1");
  EXPECT_EQ(run(kv->set("k", b("3"), mode(SetMode::IfExists))), true);
  EXPECT_EQ(val(run(kv->get("k"))), "3");
  EXPECT_EQ(run(kv->set("k", b("4"), mode(SetMode::Always))), true);
  EXPECT_EQ(val(run(kv->get("k"))), "4");
}

// A ttl is rounded up to whole seconds, and an entry must be gone once the clock has moved by that
// full amount. Rounding down would turn 1 ns into 0 s and 2.1 s into 2 s; the check of s21 after
// two seconds catches the latter.
TEST_P(KvContract, ExpiryAndTtlRounding) {
  auto kv = store();
  ASSERT_OK(run(kv->set("ns1", b("v"), ttl(Duration::from_nanos(1)))));
  ASSERT_OK(run(kv->set("s21", b("v"), ttl(Duration{2, 100'000'000}))));
  ASSERT_OK(run(kv->set("forever", b("v"), {})));
  advance(1s);
  EXPECT_EQ(val(run(kv->get("ns1"))), std::nullopt) << "1 ns rounds up to 1 s";
  EXPECT_EQ(val(run(kv->get("s21"))), "v");
  advance(1s);
  EXPECT_EQ(val(run(kv->get("s21"))), "v") << "2.1 s rounds up to 3 s";
  advance(1s);
  EXPECT_EQ(val(run(kv->get("s21"))), std::nullopt);
  EXPECT_EQ(run(kv->exists("s21")), false);
  EXPECT_EQ(val(run(kv->get("forever"))), "v");
}

// The plain set replaces the expiry along with the value. The jump of 10 s lies past the first ttl
// of 5 s, so an inherited expiry would show as a missing key.
TEST_P(KvContract, SetWithoutTtlClearsExpiry) {
  auto kv = store();
  ASSERT_OK(run(kv->set("k", b("v"), ttl(Duration::from_secs(5)))));
  ASSERT_OK(run(kv->set("k", b("w"), {})));
  advance(10s);
  EXPECT_EQ(val(run(kv->get("k"))), "w");
}

// A store may keep expired entries until something removes them, so each operation has to treat
// them as missing by itself. Separate keys are used because a successful write brings its key back
// and would spoil the next check.
TEST_P(KvContract, ExpiredEntriesAreInvisible) {
  auto kv = store();
  for (const char* k : {"e1", "e2", "e3", "e4", "e5", "e6"}) ASSERT_OK(run(kv->set(k, b("old"), ttl(Duration::from_secs(1)))));
  advance(2s);
  EXPECT_EQ(run(kv->set("e1", b("new"), mode(SetMode::IfExists))), false);
  EXPECT_EQ(run(kv->set("e2", b("new"), ttl(Duration::from_secs(10), SetMode::IfNotExists))), true);
  EXPECT_EQ(val(run(kv->get("e2"))), "new");
  EXPECT_EQ(run(kv->del("e3")), false);
  EXPECT_EQ(run(kv->expire("e4", Duration::from_secs(100))), false);
  EXPECT_EQ(val(run(kv->get("e4"))), std::nullopt);
  EXPECT_EQ(run(kv->mget({"e5", "e5"})), (std::vector<std::optional<Bytes>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(run(kv->cas("e5", b("old"), b("x"))), false);
  EXPECT_EQ(run(kv->cas("e6", std::nullopt, b("x"))), true);
  EXPECT_EQ(val(run(kv->get("e6"))), "x");
  // Only e2, rewritten with 10 s, and e6, created by cas, are alive now. The refused operations on
  // the other keys must not have revived them.
  auto page = run(kv->scan("e", std::nullopt, 100));
  ASSERT_OK(page);
  EXPECT_EQ(page->keys, (std::vector<std::string>{"e2", "e6"}));
}

TEST_P(KvContract, Expire) {
  auto kv = store();
  EXPECT_EQ(run(kv->expire("missing", Duration::from_secs(5))), false);
  ASSERT_OK(run(kv->set("k", b("v"), {})));
  EXPECT_EQ(run(kv->expire("k", Duration::from_secs(5))), true);
  advance(4s);
  EXPECT_EQ(run(kv->exists("k")), true);
  // The new ttl counts from now, not from the first set: at 4 s the expiry moves from 5 s to 14 s,
  // so the key is still there at 9 s and gone at 15 s.
  EXPECT_EQ(run(kv->expire("k", Duration::from_secs(10))), true) << "replaces the earlier expiry";
  advance(5s);
  EXPECT_EQ(run(kv->exists("k")), true);
  advance(6s);
  EXPECT_EQ(run(kv->exists("k")), false);
}

// The largest accepted ttl is 3'153'600'000 s, and half a second more is already refused. set and
// expire share both bounds, and a refused set stores nothing.
TEST_P(KvContract, TtlLimits) {
  auto kv = store();
  EXPECT_EQ(run(kv->set("max", b("v"), ttl(Duration::from_secs(3'153'600'000)))), true);
  EXPECT_ERROR(run(kv->set("over", b("v"), ttl(Duration{3'153'600'000, 500'000'000}))), ErrorKind::Limit,
               "limit exceeded: ttl exceeds the backend maximum");
  // Rounding this ttl up before checking it would add one second to UINT64_MAX and wrap to 0, so
  // the limit has to hold without that addition overflowing.
  EXPECT_ERROR(run(kv->set("huge", b("v"), ttl(Duration{UINT64_MAX, 999'999'999}))), ErrorKind::Limit,
               "limit exceeded: ttl exceeds the backend maximum");
  // A zero ttl is refused even when the mode would have skipped the write.
  EXPECT_ERROR(run(kv->set("zero", b("v"), ttl(Duration{}, SetMode::IfExists))), ErrorKind::Invalid,
               "invalid input: ttl must be positive");
  EXPECT_ERROR(run(kv->expire("max", Duration{})), ErrorKind::Invalid, "invalid input: ttl must be positive");
  EXPECT_ERROR(run(kv->expire("max", Duration::from_secs(3'153'600'001))), ErrorKind::Limit,
               "limit exceeded: ttl exceeds the backend maximum");
  EXPECT_EQ(run(kv->exists("over")), false);
  EXPECT_EQ(run(kv->exists("zero")), false);
}

// The key limit applies to the stored form, with the namespace and a colon in front. For "app" the
// prefix takes 4 bytes: 508 + 4 = 512 is accepted and 509 + 4 = 513 is refused, by reads as well
// as writes.
TEST_P(KvContract, KeyAndValueLimits) {
  auto app = store("app");
  EXPECT_EQ(run(app->set(std::string(508, 'k'), b("v"), {})), true);
  const char* key_msg = "limit exceeded: key is 513 bytes including the namespace prefix; max is 512";
  const std::string long_key(509, 'k');
  EXPECT_ERROR(run(app->set(long_key, b("v"), {})), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->get(long_key)), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->del(long_key)), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->exists(long_key)), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->incr(long_key, 1)), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->expire(long_key, Duration::from_secs(1))), ErrorKind::Limit, key_msg);
  EXPECT_ERROR(run(app->cas(long_key, std::nullopt, b("v"))), ErrorKind::Limit, key_msg);
  // The message names 513 bytes, so the first oversized key in request order is the one reported,
  // not the 600-byte key after it. One bad key fails the whole call.
  EXPECT_ERROR(run(app->mget({"ok", long_key, std::string(600, 'x')})), ErrorKind::Limit, key_msg);
  // The key check comes before the value check.
  EXPECT_ERROR(run(app->set(long_key, b(std::string(2'000'000, 'v')), {})), ErrorKind::Limit, key_msg);

  auto kv = store();
  // Without a namespace there is no prefix, so the key itself may use all 512 bytes.
  EXPECT_EQ(run(kv->set(std::string(512, 'k'), b("v"), {})), true);
  EXPECT_EQ(run(kv->set("big", b(std::string(1'048'576, 'v')), {})), true);
  EXPECT_EQ(run(kv->get("big")).value()->size(), 1'048'576u);
  EXPECT_ERROR(run(kv->set("toobig", b(std::string(1'048'577, 'v')), {})), ErrorKind::Limit,
               "limit exceeded: value is 1048577 bytes; max is 1048576");
  // The key exists and nullopt is expected, so this cas could not match anyway; the size of the
  // new value is checked first and gives an error instead of false.
  EXPECT_ERROR(run(kv->cas("big", std::nullopt, b(std::string(1'048'577, 'v')))), ErrorKind::Limit,
               "limit exceeded: value is 1048577 bytes; max is 1048576");
  // An oversized expected value is not refused; it simply does not match.
  EXPECT_EQ(run(kv->cas("big", b(std::string(1'048'577, 'v')), b("x"))), false);
  EXPECT_EQ(run(kv->exists("toobig")), false);
}

TEST_P(KvContract, Mget) {
  auto kv = store();
  EXPECT_EQ(run(kv->mget({})), std::vector<std::optional<Bytes>>{});
  ASSERT_OK(run(kv->set("a", b("1"), {})));
  ASSERT_OK(run(kv->set("c", b("3"), {})));
  // The answer has one slot per requested key, in request order: a missing key leaves nullopt in
  // its place and a repeated key is answered twice.
  auto got = run(kv->mget({"a", "b", "c", "a"}));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0], b("1"));
  EXPECT_EQ((*got)[1], std::nullopt);
  EXPECT_EQ((*got)[2], b("3"));
  EXPECT_EQ((*got)[3], b("1"));
}

// A missing counter starts at 0, so 5 and then -7 give -2, and the result is stored as decimal
// text that get can read.
TEST_P(KvContract, Incr) {
  auto kv = store();
  EXPECT_EQ(run(kv->incr("new", 5)), 5);
  EXPECT_EQ(run(kv->incr("new", -7)), -2);
  EXPECT_EQ(val(run(kv->get("new"))), "-2");

  // Whitespace around the number is accepted but not kept: " 41\n" plus 1 is stored as "42". The
  // write keeps the 10 s ttl, so the key is gone at 11 s, and the counter created after that must
  // not inherit it.
  ASSERT_OK(run(kv->set("padded", b(" 41\n"), ttl(Duration::from_secs(10)))));
  EXPECT_EQ(run(kv->incr("padded", 1)), 42);
  EXPECT_EQ(val(run(kv->get("padded"))), "42");
  advance(11s);
  EXPECT_EQ(run(kv->exists("padded")), false) << "incr keeps the ttl";
  EXPECT_EQ(run(kv->incr("padded", 1)), 1) << "an expired counter starts from 0";
  advance(20s);
  EXPECT_EQ(val(run(kv->get("padded"))), "1") << "and has no expiry";

  ASSERT_OK(run(kv->set("plus", b("+7"), {})));
  EXPECT_EQ(run(kv->incr("plus", 0)), 7);
  ASSERT_OK(run(kv->set("min", b("-9223372036854775808"), {})));
  EXPECT_EQ(run(kv->incr("min", 0)), INT64_MIN);

  const char* not_int = "invalid input: value is not an integer";
  // Each of these is close to a number: an inner space, a lone sign, a fraction, nothing at all,
  // bytes that are not text, two signs, and a digit followed by NUL. The last needs its size of 2,
  // or it would be a valid "1".
  for (std::string bad : {std::string("4 2"), std::string("-"), std::string("1.0"), std::string(""),
                          std::string("\xff\xfe"), std::string("+-1"), std::string("1\0", 2)}) {
    SCOPED_TRACE(bad);
    ASSERT_OK(run(kv->set("bad", b(bad), {})));
    EXPECT_ERROR(run(kv->incr("bad", 1)), ErrorKind::Invalid, not_int);
    EXPECT_EQ(val(run(kv->get("bad"))), bad) << "a refused incr changes nothing";
  }

  const char* overflow = "limit exceeded: counter overflow (exceeds i64)";
  ASSERT_OK(run(kv->set("top", b("9223372036854775807"), {})));
  EXPECT_ERROR(run(kv->incr("top", 1)), ErrorKind::Limit, overflow);
  EXPECT_EQ(val(run(kv->get("top"))), "9223372036854775807");
  EXPECT_ERROR(run(kv->incr("min", -1)), ErrorKind::Limit, overflow);
  // INT64_MIN is a valid step from 0, but it has no positive counterpart in 64 bits, so a store
  // that subtracts the negated step would overflow here.
  EXPECT_EQ(run(kv->incr("fresh", INT64_MIN)), INT64_MIN);
  EXPECT_ERROR(run(kv->incr("fresh", -1)), ErrorKind::Limit, overflow);
}

// An expected value of nullopt means that the key must be absent, and any mismatch is false, not
// an error. A cas that fails on a missing key must not create it.
TEST_P(KvContract, Cas) {
  auto kv = store();
  EXPECT_EQ(run(kv->cas("k", b("x"), b("1"))), false);
  EXPECT_EQ(run(kv->exists("k")), false);
  EXPECT_EQ(run(kv->cas("k", std::nullopt, b("1"))), true);
  EXPECT_EQ(run(kv->cas("k", std::nullopt, b("2"))), false);
  EXPECT_EQ(run(kv->cas("k", b("2"), b("3"))), false);
  EXPECT_EQ(run(kv->cas("k", b("1"), b("3"))), true);
  EXPECT_EQ(val(run(kv->get("k"))), "3");
  // Same bytes but a different length never match.
  EXPECT_EQ(run(kv->cas("k", b(std::string("3\0", 2)), b("4"))), false);
  // Unlike incr, a cas that writes drops the ttl: the value is still there at 10 s although it was
  // set with 5 s.
  ASSERT_OK(run(kv->set("t", b("v"), ttl(Duration::from_secs(5)))));
  EXPECT_EQ(run(kv->cas("t", b("v"), b("w"))), true);
  advance(10s);
  EXPECT_EQ(val(run(kv->get("t"))), "w") << "a written cas clears the expiry";
}

// Follows cursors from page to page until one comes without a cursor. The page count is bounded so
// that a store whose cursor never ends cannot hang the test. ASSERT macros need a void function,
// hence EXPECT_TRUE followed by a break on a failed page.
std::vector<std::string> scan_all(KvProvider& kv, const std::string& prefix, std::uint32_t limit) {
  std::vector<std::string> out;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 100000; ++pages) {
    auto page = run(kv.scan(prefix, cursor, limit));
    EXPECT_TRUE(page.has_value());
    if (!page) break;
    out.insert(out.end(), page->keys.begin(), page->keys.end());
    if (!page->cursor) break;
    cursor = page->cursor;
  }
  return out;
}

TEST_P(KvContract, ScanOrderPrefixAndCursor) {
  auto kv = store();
  // Keys are UTF-8 text; bytes above 0x7f sort after every ASCII byte.
  for (const char* k : {"b", "a0", "a", "Z", "a\xC3\xA9", "ab", "c"}) ASSERT_OK(run(kv->set(k, b("v"), {})));
  // Order is by unsigned byte: Z (0x5A) comes before a (0x61), and the accented key, whose second
  // byte is 0xC3, comes after "ab". Comparing signed chars would place it before "a0". With limit
  // 2 the seven keys span several pages, so the cursor must neither repeat nor skip a key.
  EXPECT_EQ(scan_all(*kv, "", 2), (std::vector<std::string>{"Z", "a", "a0", "ab", "a\xC3\xA9", "b", "c"}));
  EXPECT_EQ(scan_all(*kv, "a", 1), (std::vector<std::string>{"a", "a0", "ab", "a\xC3\xA9"}));
  EXPECT_EQ(scan_all(*kv, "nothing", 10), std::vector<std::string>{});

  // A full last page carries a cursor and is followed by one empty page without one.
  auto page = run(kv->scan("a", std::nullopt, 4));
  ASSERT_OK(page);
  EXPECT_EQ(page->keys.size(), 4u);
  ASSERT_TRUE(page->cursor);
  auto last = run(kv->scan("a", page->cursor, 4));
  ASSERT_OK(last);
  EXPECT_TRUE(last->keys.empty());
  EXPECT_FALSE(last->cursor);

  auto one = run(kv->scan("", std::nullopt, 0));
  ASSERT_OK(one);
  EXPECT_EQ(one->keys, std::vector<std::string>{"Z"}) << "limit 0 means 1";
}

// One key more than the cap of 10'000 is stored, so the page must be cut, not refused, and must
// carry a cursor for the key left over.
TEST_P(KvContract, ScanLimitIsCapped) {
  auto kv = store();
  for (int i = 0; i < 10'001; ++i) ASSERT_OK(run(kv->set("k" + std::to_string(i), b(""), {})));
  auto page = run(kv->scan("k", std::nullopt, 50'000));
  ASSERT_OK(page);
  EXPECT_EQ(page->keys.size(), 10'000u);
  EXPECT_TRUE(page->cursor);
}

TEST_P(KvContract, NamespacesIsolateAndCursorsAreStored) {
  auto app = store("app");
  auto other = store("other");
  ASSERT_OK(run(app->set("user:1", b("a"), {})));
  ASSERT_OK(run(other->set("user:1", b("o"), {})));
  EXPECT_EQ(val(run(app->get("user:1"))), "a");
  EXPECT_EQ(val(run(other->get("user:1"))), "o");
  auto page = run(app->scan("user:", std::nullopt, 1));
  ASSERT_OK(page);
  EXPECT_EQ(page->keys, std::vector<std::string>{"user:1"});
  // The cursor holds the stored key with its namespace prefix, while the returned keys have it
  // removed. The stored "other:user:1" sorts after this cursor, so the next scan must stop at the
  // end of its own namespace to come back empty.
  EXPECT_EQ(page->cursor, "app:user:1");
  auto next = run(app->scan("user:", page->cursor, 1));
  ASSERT_OK(next);
  EXPECT_TRUE(next->keys.empty());
}

// All threads share one store and one key. An incr that read and wrote in separate steps would let
// two threads store the same number, leaving the total below 8 * 2'000 = 16'000.
TEST_P(KvContract, ConcurrentIncrNeverLosesUpdates) {
  auto kv = store();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2'000;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (!run(kv->incr("counter", 1))) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(val(run(kv->get("counter"))), std::to_string(kThreads * kPerThread));
}

// Both ways to create a key only if it is absent are raced, each on its own key so that the second
// round also starts without one. A separate check and write would let several of the 64 threads
// win.
TEST_P(KvContract, RacingConditionalWritesHaveOneWinner) {
  auto kv = store();
  constexpr int kRacers = 64;
  for (const bool use_cas : {false, true}) {
    const std::string key = use_cas ? "cas" : "setnx";
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacers; ++i) {
      // The index is copied because the loop changes it while the threads run. The key and the
      // counter can be captured by reference since the joins come before they go out of scope.
      threads.emplace_back([&, i] {
        auto r = use_cas ? run(kv->cas(key, std::nullopt, b(std::to_string(i))))
                         : run(kv->set(key, b(std::to_string(i)), mode(SetMode::IfNotExists)));
        if (r && *r) winners.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1) << key;
  }
}

}  // namespace
}  // namespace tovik::test
