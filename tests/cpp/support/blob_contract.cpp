/*
 * Holds any object store a harness supplies to one set of answers. SetUp builds the harness from
 * the test parameter, the tests ask it for stores by namespace and signing secret, and run turns
 * each store call into a Result to compare. The helpers for reading and listing record a failed
 * call as a test failure and hand back an empty value, so the test can go on.
 */
#include "support/blob_contract.hpp"

#include <cstring>
#include <random>
#include <thread>

#include "keys.hpp"
#include "support/test_support.hpp"

namespace tovik::test {

// Without this, GoogleTest reports a failure in a binary that links these tests but never
// instantiates the suite.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BlobContract);

// A null harness is accepted when the factory has already skipped the test; otherwise it is a
// fatal failure. Either way GoogleTest leaves the test body out, so no body runs with harness_
// null.
void BlobContract::SetUp() {
  harness_ = GetParam().make();
  if (!harness_ && !IsSkipped()) FAIL() << "harness gave no store";
}

// Throws because the FAIL and ASSERT macros work only in functions that return void. The exception
// leaves the test body before a null store can be used, and GoogleTest reports it as a failure.
std::shared_ptr<BlobProvider> BlobContract::store(const std::string& ns, std::optional<std::string> secret) {
  auto s = harness_->make(ns, std::move(secret));
  if (!s) throw std::runtime_error("harness gave no store");
  return s;
}

namespace {

// True for a read that succeeded and found nothing.
template <class T>
bool absent(const Result<std::optional<T>>& r) {
  return r.has_value() && !r->has_value();
}

Bytes b(std::string_view s) { return Bytes::copy_of(s); }

// Both a missing object and a failed get come back as nullopt; the recorded failure tells them
// apart, so comparing with nullopt cannot hide an error.
std::optional<std::string> body(const Result<std::optional<Bytes>>& r) {
  if (!r) {
    ADD_FAILURE() << "get failed: " << r.error();
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  return (*r)->str();
}

std::vector<std::string> keys_of(const BlobListPage& page) {
  std::vector<std::string> out;
  for (const auto& i : page.items) out.push_back(i.key);
  return out;
}

BlobListPage list_ok(BlobProvider& s, std::string prefix, std::optional<std::string> cursor, std::uint32_t limit) {
  auto page = run(s.list(std::move(prefix), std::move(cursor), limit));
  if (!page) {
    ADD_FAILURE() << "list failed: " << page.error();
    return {};
  }
  return *page;
}

void put_ok(BlobProvider& s, const std::string& key, std::string_view data = "v", PutOptions options = {}) {
  auto put = run(s.put(key, b(data), std::move(options)));
  EXPECT_TRUE(put.has_value()) << key << ": " << put.error();
}

TEST_P(BlobContract, PutHeadGetDelete) {
  auto s = store();
  const WallTime before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  ASSERT_OK(run(s->put("docs/a.txt", b("hello"), PutOptions{std::string("text/plain"), {{"z", "1"}, {"a", ""}}})));
  auto info = run(s->head("docs/a.txt"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  const BlobInfo& i = **info;
  EXPECT_EQ(i.key, "docs/a.txt");
  EXPECT_EQ(i.content_type, "text/plain");
  EXPECT_EQ(i.etag, sha256_hex("hello"));
  EXPECT_EQ(i.size, 5u);
  EXPECT_EQ(i.metadata, (Meta{{"a", ""}, {"z", "1"}}));
  EXPECT_GE(i.last_modified, before - std::chrono::seconds(5)) << "server and test clocks agree roughly";
  EXPECT_LE(i.last_modified, std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(body(run(s->get("docs/a.txt"))), "hello");

  EXPECT_EQ(run(s->del("docs/a.txt")), true);
  EXPECT_EQ(run(s->del("docs/a.txt")), false);
  EXPECT_EQ(body(run(s->get("docs/a.txt"))), std::nullopt);
  EXPECT_TRUE(absent(run(s->head("docs/a.txt"))));
  EXPECT_EQ(run(s->del("never")), false);
}

TEST_P(BlobContract, PutReplacesTheWholeObject) {
  auto s = store();
  ASSERT_OK(run(s->put("k", b("first body"), PutOptions{std::string("text/plain"), {{"a", "1"}, {"b", "2"}}})));
  // No options are given, so the type falls back to the default and the old metadata a and b
  // vanish: a put does not merge with the object it replaces.
  ASSERT_OK(run(s->put("k", b(""), PutOptions{})));
  auto info = run(s->head("k"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->content_type, "application/octet-stream");
  EXPECT_EQ((*info)->etag, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ((*info)->size, 0u);
  EXPECT_EQ((*info)->metadata, Meta{});
  EXPECT_EQ(body(run(s->get("k"))), "");

  ASSERT_OK(run(s->put("k", b("x"), PutOptions{std::string(), {{"only", "this"}}})));
  info = run(s->head("k"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->content_type, "") << "an empty content type is kept, not defaulted";
  EXPECT_EQ((*info)->metadata, (Meta{{"only", "this"}}));
}

TEST_P(BlobContract, BodiesAreBytes) {
  auto s = store();
  // Covers all 256 byte values. The zero byte comes first, so code that treats the body as a C
  // string would store nothing, and the bytes from 0x80 up do not form valid UTF-8.
  std::string raw;
  for (int c = 0; c < 256; ++c) raw.push_back(static_cast<char>(c));
  ASSERT_OK(run(s->put("bin", b(raw), {})));
  EXPECT_EQ(body(run(s->get("bin"))), raw);
}

TEST_P(BlobContract, RefusalsTouchNothing) {
  auto s = store();
  put_ok(*s, "kept", "old");
  struct Case {
    const char* name;
    std::string key;
    std::size_t body;
    PutOptions options;
    ErrorKind kind;
    std::string text;
  };
  // The error texts also fix how sizes are counted. 50 MiB is 52428800 bytes, so one more gives
  // 52428801. That case also carries a content type of 300 bytes, over its limit of 256, and still
  // expects the body error, so the body size must be checked first. Metadata counts names and
  // values together: 1 for k plus 2048 for the value is 2049.
  const Case cases[] = {
      {"empty key", "", 1, {}, ErrorKind::Invalid, "invalid input: blob key must not be empty"},
      {"long key", std::string(1025, 'k'), 1, {}, ErrorKind::Limit, "limit exceeded: key is 1025 bytes; max is 1024"},
      {"body over 50 MiB", "kept", MAX_OBJECT_BYTES + 1, PutOptions{std::string(300, 't'), {}}, ErrorKind::Limit,
       "limit exceeded: object is 52428801 bytes; max is 52428800"},
      {"content type", "kept", 1, PutOptions{std::string(257, 't'), {}}, ErrorKind::Limit,
       "limit exceeded: content_type is 257 bytes; max is 256"},
      {"metadata", "kept", 1, PutOptions{std::nullopt, {{"k", std::string(2048, 'v')}}}, ErrorKind::Limit,
       "limit exceeded: metadata is 2049 bytes; max is 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR(run(s->put(c.key, Bytes(std::string(c.body, 'x')), c.options)), c.kind, c.text);
  }
  EXPECT_EQ(body(run(s->get("kept"))), "old");
  for (const std::string& key : {std::string(), std::string(1025, 'k')}) {
    const auto kind = key.empty() ? ErrorKind::Invalid : ErrorKind::Limit;
    EXPECT_EQ(run(s->get(key)).error().kind(), kind);
    EXPECT_EQ(run(s->head(key)).error().kind(), kind);
    EXPECT_EQ(run(s->del(key)).error().kind(), kind);
    EXPECT_EQ(run(s->presign_download(key, Duration::from_secs(1))).error().kind(), kind);
    EXPECT_EQ(run(s->presign_upload(key, Duration::from_secs(1), 1)).error().kind(), kind);
  }
  // 1024 bytes pass, also when the namespace makes the stored key longer.
  auto spaced = store("app");
  // The limit applies to the caller's key: with app and the colon in front, the stored key is 1028
  // bytes.
  put_ok(*spaced, std::string(1024, 'k'));
  EXPECT_EQ(body(run(spaced->get(std::string(1024, 'k')))), "v");
}

TEST_P(BlobContract, ListingPagesInByteOrder) {
  auto s = store();
  for (const char* k : {"a1", "a3", "b1", "a2", "a", "a0", "B", "\xc3\xa9"}) put_ok(*s, k);
  auto page = list_ok(*s, "a", std::nullopt, 2);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a", "a0"}));
  // The cursor is the last key of a full page, and the next page starts strictly after it. Five
  // keys start with a, so the third page holds one item where two would fit and ends the listing
  // without a cursor.
  EXPECT_EQ(page.cursor, "a0");
  page = list_ok(*s, "a", page.cursor, 2);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a1", "a2"}));
  page = list_ok(*s, "a", page.cursor, 2);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"a3"}));
  EXPECT_EQ(page.cursor, std::nullopt);

  page = list_ok(*s, "", std::nullopt, 1000);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"B", "a", "a0", "a1", "a2", "a3", "b1", "\xc3\xa9"}))
      << "unsigned byte order: upper case first, a before a0, multi-byte last";
  EXPECT_EQ(page.cursor, std::nullopt);

  // A page that ends at the last match still carries a cursor; the next one is empty without.
  page = list_ok(*s, "b", std::nullopt, 1);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"b1"}));
  EXPECT_EQ(page.cursor, "b1");
  page = list_ok(*s, "b", page.cursor, 1);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.cursor, std::nullopt);

  EXPECT_EQ(keys_of(list_ok(*s, "", std::nullopt, 0)), (std::vector<std::string>{"B"})) << "limit 0 lists one";
  page = list_ok(*s, "", std::string("\xf4\x8f\xbf\xbf"), 10);
  EXPECT_TRUE(page.items.empty());
  EXPECT_EQ(page.cursor, std::nullopt);
  EXPECT_EQ(keys_of(list_ok(*s, "", std::string("a15"), 2)), (std::vector<std::string>{"a2", "a3"}))
      << "a cursor that is no stored key continues after its position";
  // A cursor before the prefix range does not widen the listing: 0 sorts ahead of all the keys
  // here, yet the page starts at the first key that matches the prefix.
  EXPECT_EQ(keys_of(list_ok(*s, "a", std::string("0"), 1)), (std::vector<std::string>{"a"}));
}

TEST_P(BlobContract, PrefixesMatchLikeCharactersLiterally) {
  auto s = store();
  for (const char* k : {"a_bc", "axbc", "50%x", "50x", "5", "a\\b", "a\\\\b", "ab"}) put_ok(*s, k);
  struct Case {
    const char* prefix;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"a_b", {"a_bc"}},
      {"50%", {"50%x"}},
      {"a\\", {"a\\\\b", "a\\b"}},
      {"a\\b", {"a\\b"}},
      {"%", {}},
      {"_", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(keys_of(list_ok(*s, c.prefix, std::nullopt, 100)), c.keys);
  }
}

TEST_P(BlobContract, NamespacesIsolateAndListingsStripTheirs) {
  if (!shared()) GTEST_SKIP() << "each store of this kind holds data of its own";
  auto app = store("app");
  auto other = store("other");
  auto bare = store("");
  put_ok(*app, "x", "from app");
  put_ok(*other, "x", "from other");
  put_ok(*bare, "y", "bare");
  EXPECT_EQ(body(run(app->get("x"))), "from app");
  EXPECT_EQ(body(run(other->get("x"))), "from other");
  EXPECT_EQ(body(run(bare->get("app:x"))), "from app") << "the stored key is namespace, colon, key";

  auto page = list_ok(*app, "", std::nullopt, 1);
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"x"}));
  // Item keys lose the namespace but the cursor is the stored key, so a caller has to hand it back
  // unchanged and not build it from the last item.
  EXPECT_EQ(page.cursor, "app:x");
  auto info = run(app->head("x"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->key, "x");
  // Without a namespace every application's objects are listed, their stored keys whole.
  EXPECT_EQ(keys_of(list_ok(*bare, "", std::nullopt, 10)), (std::vector<std::string>{"app:x", "other:x", "y"}));
}

TEST_P(BlobContract, PresignedUrlsVerifyAcrossStoresWithTheSameSecret) {
  // The URL is signed by a store in namespace app, while b_same shares its secret but has no
  // namespace, so a signature must not depend on the namespace.
  auto a = store("app");
  auto b_same = store("", std::string("s3cret"));
  auto b_other = store("", std::string("different"));
  auto url = run(a->presign_upload("my file", Duration::from_secs(600), 100));
  ASSERT_OK(url);
  EXPECT_EQ(url->rfind("/api/files?key=my%20file&expires=", 0), 0u) << *url;
  // 5 is the length of &sig= and 9 below is that of &expires=. The signature is taken up to the
  // end of the URL, so it has to be the last parameter.
  const std::string sig = url->substr(url->find("&sig=") + 5);
  const std::string expires_text = url->substr(url->find("&expires=") + 9, url->find("&max_bytes=") - url->find("&expires=") - 9);
  const std::int64_t expires = std::stoll(expires_text);
  // Lower-case put passes for the upload, so the method is compared without regard to case. A
  // wrong method or secret gives false, not an error.
  EXPECT_EQ(run(b_same->verify_presign("put", "my file", expires, 100, sig)), true);
  EXPECT_EQ(run(b_same->verify_presign("GET", "my file", expires, 100, sig)), false);
  EXPECT_EQ(run(b_other->verify_presign("PUT", "my file", expires, 100, sig)), false);

  // The empty secret counts as none: a URL signed with the empty key could be forged by anyone.
  for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(secret ? "empty secret" : "no secret");
    auto unsigned_store = store("", secret);
    constexpr std::string_view kNoSecret =
        "configuration error: blob signing secret is not configured (set blob.signing_secret in tovik.toml)";
    EXPECT_ERROR(run(unsigned_store->presign_upload("k", Duration::from_secs(1), 1)), ErrorKind::Config, kNoSecret);
    EXPECT_ERROR(run(unsigned_store->presign_download("k", Duration::from_secs(1))), ErrorKind::Config, kNoSecret);
    EXPECT_ERROR(run(unsigned_store->verify_presign("GET", "k", expires, 0, sig)), ErrorKind::Config, kNoSecret);
  }
}

TEST_P(BlobContract, FiftyMebibytesRoundTripByteExact) {
  auto s = store();
  std::string big(MAX_OBJECT_BYTES, '\0');
  // The fixed seed yields the same bytes on each run. 52428800 divides evenly by 8, so the loop
  // leaves no tail of zeros.
  std::mt19937_64 gen(17);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t r = gen();
    std::memcpy(big.data() + i, &r, 8);
  }
  const std::string etag = sha256_hex(big);
  ASSERT_OK(run(s->put("big", Bytes(big), {})));
  auto got = run(s->get("big"));
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->size(), big.size());
  EXPECT_TRUE((*got)->view() == big) << "bytes differ";
  auto info = run(s->head("big"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->etag, etag);
  EXPECT_EQ((*info)->size, MAX_OBJECT_BYTES);
}

TEST_P(BlobContract, ConcurrentPutsOfOneKeyLeaveOneWholeObject) {
  auto s = store();
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Length and letter both follow from the writer: writer 3 puts 1003 times d. A mix of two
      // puts therefore shows up.
      const std::string data(1000 + i, static_cast<char>('a' + i));
      auto put = run(s->put("shared", Bytes(data), PutOptions{std::nullopt, {{"writer", std::to_string(i)}}}));
      EXPECT_TRUE(put.has_value()) << put.error();
    });
  }
  for (auto& t : threads) t.join();
  auto info = run(s->head("shared"));
  ASSERT_OK(info);
  ASSERT_TRUE(info->has_value());
  // Any writer may win; the stored metadata says which, and the body, size and etag must then all
  // be that writer's.
  const int writer = std::stoi((*info)->metadata.at("writer"));
  const std::string expected(1000 + writer, static_cast<char>('a' + writer));
  EXPECT_EQ(body(run(s->get("shared"))), expected) << "body, metadata and size come from one put";
  EXPECT_EQ((*info)->size, expected.size());
  EXPECT_EQ((*info)->etag, sha256_hex(expected));
  EXPECT_EQ(list_ok(*s, "shared", std::nullopt, 10).items.size(), 1u);
}

}  // namespace
}  // namespace tovik::test
