/*
 * Pins the blob rules that need no store: limits on keys, bodies, content types and metadata, the
 * list limit, the LIKE pattern for prefixes, and the conversion of sizes and metadata to and from
 * their stored form. Sizes are measured in bytes, and a put that breaks several limits reports one
 * of them in a fixed order. The tests call plain functions with literal input and share no state,
 * so they can run in any order.
 */
#include "blob/rules.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tovik {
namespace {

// Repeats a whole multi-byte sequence, which the std::string fill constructor cannot do because it
// takes a single char.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(BlobRules, KeyRuleCountsBytesNotCharacters) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<ErrorKind> kind;
    const char* text;
  };
  // The last row has 400 characters, well under 1024, but 400 * 3 = 1200 bytes, so counting
  // characters would wrongly accept it. An empty kind means the key is accepted.
  const Case cases[] = {
      {"empty", "", ErrorKind::Invalid, "invalid input: blob key must not be empty"},
      {"one byte", "k", std::nullopt, ""},
      {"slashes and colons", "a/b:c", std::nullopt, ""},
      {"exactly 1024 bytes", std::string(1024, 'k'), std::nullopt, ""},
      {"1025 bytes", std::string(1025, 'k'), ErrorKind::Limit, "limit exceeded: key is 1025 bytes; max is 1024"},
      {"400 three-byte characters", repeat("\xe2\x82\xac", 400), ErrorKind::Limit,
       "limit exceeded: key is 1200 bytes; max is 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind) {
      EXPECT_ERROR(blob::check_key(c.key), *c.kind, c.text);
    } else {
      EXPECT_OK(blob::check_key(c.key));
    }
  }
}

TEST(BlobRules, PutLimitsInOrderFirstFailureReported) {
  struct Case {
    const char* name;
    std::size_t body;
    std::optional<std::string> content_type;
    Meta metadata;
    const char* error;  // nullptr: accepted
  };
  const std::string long_type(257, 't');
  // The first row meets each limit exactly: 1000 + 1048 = 2048 metadata bytes. In the last row the
  // values alone come to 2047 and would pass; the two one-byte keys bring the sum to 2049.
  const Case cases[] = {
      {"everything at its limit", MAX_OBJECT_BYTES, std::string(256, 't'), {{std::string(1000, 'k'), std::string(1048, 'v')}},
       nullptr},
      {"empty everything", 0, std::string(), {{"", ""}}, nullptr},
      {"body one byte over", MAX_OBJECT_BYTES + 1, std::nullopt, {}, "limit exceeded: object is 52428801 bytes; max is 52428800"},
      {"body beats content type", MAX_OBJECT_BYTES + 1, long_type, {}, "limit exceeded: object is 52428801 bytes; max is 52428800"},
      {"content type over", 1, long_type, {}, "limit exceeded: content_type is 257 bytes; max is 256"},
      {"content type beats metadata", 1, long_type, {{std::string(3000, 'k'), ""}},
       "limit exceeded: content_type is 257 bytes; max is 256"},
      {"metadata keys and values summed", 1, std::nullopt, {{"a", std::string(1000, 'v')}, {"b", std::string(1047, 'v')}},
       "limit exceeded: metadata is 2049 bytes; max is 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PutOptions options{c.content_type, c.metadata};
    if (c.error) {
      EXPECT_ERROR(blob::validate_put(c.body, options), ErrorKind::Limit, c.error);
    } else {
      EXPECT_OK(blob::validate_put(c.body, options));
    }
  }
}

TEST(BlobRules, ContentTypeDefaultsOnlyWhenAbsent) {
  EXPECT_EQ(blob::content_type_of(PutOptions{}), "application/octet-stream");
  // An empty content type given by the caller is kept; the default replaces an absent one.
  EXPECT_EQ(blob::content_type_of(PutOptions{std::string(), {}}), "");
  EXPECT_EQ(blob::content_type_of(PutOptions{std::string("text/plain"), {}}), "text/plain");
}

TEST(BlobRules, ListLimitClamp) {
  // The limit is held between 1 and 1000: 0 becomes 1 so that a page can hold an item, and larger
  // requests are cut without an error.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 1}, {1, 1}, {999, 999}, {1000, 1000}, {1001, 1000},
                                                           {5000, 1000}, {UINT32_MAX, 1000}};
  for (auto [given, used] : cases) EXPECT_EQ(blob::effective_list_limit(given), used) << given;
}

TEST(BlobRules, LikePatternEscapesItsThreeSpecialCharacters) {
  // With no prefix just the wildcard remains, which matches any key.
  EXPECT_EQ(blob::like_prefix_pattern(""), "%");
  EXPECT_EQ(blob::like_prefix_pattern("a_b"), "a\\_b%");
  // The first % is escaped and matches itself; the last is the wildcard added after the prefix.
  EXPECT_EQ(blob::like_prefix_pattern("50%"), "50\\%%");
  // The escape character must be doubled too, or it would change the meaning of the character
  // after it.
  EXPECT_EQ(blob::like_prefix_pattern("a\\b"), "a\\\\b%");
  EXPECT_EQ(blob::like_prefix_pattern("app:\xc3\xa9*"), "app:\xc3\xa9*%");
}

TEST(BlobRules, SizesAndMetadataAsStored) {
  EXPECT_EQ(blob::stored_size(7), 7);
  // Negative stored sizes are reported as 0, since the result is unsigned.
  EXPECT_EQ(blob::reported_size(-5), 0u);
  EXPECT_EQ(blob::reported_size(INT64_MAX), static_cast<std::uint64_t>(INT64_MAX));

  EXPECT_EQ(blob::meta_to_json({}), "{}");
  // Keys come out sorted although "b" was given first, and quotes inside values are escaped.
  EXPECT_EQ(blob::meta_to_json({{"b", "2"}, {"a", "\"q\""}}), R"({"a":"\"q\"","b":"2"})");
  EXPECT_EQ(blob::meta_to_json({{"k", "\xff"}}), std::nullopt) << "not UTF-8: no JSON text carries it";

  EXPECT_EQ(blob::meta_from_json(R"({"b": "2", "a": ""})"), (Meta{{"a", ""}, {"b", "2"}}));
  // One value that is not a string rejects the whole text, with no partial result; so does a top
  // level that is not an object, or broken JSON such as "{".
  for (const char* bad : {"[]", "\"s\"", R"({"a": 1})", R"({"a": null})", R"({"a": ["x"]})", R"({"a": {}})", "{"}) {
    EXPECT_EQ(blob::meta_from_json(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tovik
