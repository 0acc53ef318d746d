/*
 * Checks the JSON readers for input that can't be relied on: a nesting limit, repeated member
 * names, syntax errors and the wording of refusals. The same texts go through several readers,
 * because they must agree on what is too deep or malformed and differ only over duplicates.
 * `parse_strict` returns a kind with its text, `parse_without_duplicates` the same text alone, and
 * `accept_untrusted` a bare yes or no.
 */
#include "core/strict_json.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::core::strict_json {
namespace {

using nlohmann::json;

// A depth of 2 gives [[]].
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object chain {"a":{"a":...}} of the given depth.
std::string nested_objects(std::size_t depth) {
  // A depth of 2 gives {"a":{"a":1}}. The number inside adds no level, so the text at exactly
  // kMaxDepth is still accepted.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(StrictJsonTest, BothReadersRefuseNestingBeyondTheLimitAndKeepWhatIsWithinIt) {
  struct Case {
    std::string name, text;
    bool accepted;
  };
  // The cases at the limit and one past it fix the boundary. The very deep ones would be likely to
  // exhaust the stack of code that recurses once per level. The unclosed text must fail for its
  // depth and not its syntax, so the limit has to act before the end of the text is reached.
  const Case cases[] = {
      {"arrays at the limit", nested_arrays(kMaxDepth), true},
      {"objects at the limit", nested_objects(kMaxDepth), true},
      {"arrays one deeper", nested_arrays(kMaxDepth + 1), false},
      {"objects one deeper", nested_objects(kMaxDepth + 1), false},
      {"300,000 arrays", nested_arrays(300000), false},
      {"300,000 objects", nested_objects(300000), false},
      {"300,000 opened, never closed", std::string(300000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The list holds plain function pointers, so both readers must keep the same signature.
    for (auto* reader : {&parse_untrusted, &parse_without_duplicates}) {
      auto parsed = reader(c.text);
      ASSERT_EQ(parsed.has_value(), c.accepted) << (parsed ? "" : parsed.error());
      if (c.accepted) {
        // The value survives what recursive code does with it: a copy and a dump.
        json copy = *parsed;
        EXPECT_EQ(copy.dump(), json::parse(c.text).dump());
      } else {
        // The number is written out, so it has to change together with kMaxDepth.
        EXPECT_EQ(parsed.error(), "nesting deeper than 128 levels");
      }
    }
    EXPECT_EQ(accept_untrusted(c.text), c.accepted);
  }
}

TEST(StrictJsonTest, DuplicatesAreRefusedOnlyByTheStrictReader) {
  const std::string repeated = R"({"outer": {"a": 1, "b": 2, "a": 3}})";
  auto strict = parse_without_duplicates(repeated);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), "duplicate field `a`");
  auto lenient = parse_untrusted(repeated);
  ASSERT_TRUE(lenient) << lenient.error();
  // The lenient reader lets the last value win: `a` is 1 first and 3 in the end.
  EXPECT_EQ((*lenient)["outer"]["a"], 3);
  EXPECT_TRUE(accept_untrusted(repeated));
  // The same name in sibling objects is no repetition.
  EXPECT_TRUE(parse_without_duplicates(R"([{"a": 1}, {"a": 2}])"));
}

TEST(StrictJsonTest, SyntaxErrorsCarryTheParsersMessage) {
  // Covers a bad token, no text at all, a missing end, a second value after the first and a
  // trailing comma.
  for (const std::string text : {"{oops", "", "[1, 2", "1 2", "{\"a\": 1,}"}) {
    SCOPED_TRACE(text);
    auto parsed = parse_untrusted(text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find("parse error"), std::string::npos) << parsed.error();
    EXPECT_FALSE(parse_without_duplicates(text));
    EXPECT_FALSE(accept_untrusted(text));
  }
  EXPECT_EQ(*parse_untrusted(" {\"a\": [true, null, 1.5, \"x\"]} "), json::parse(R"({"a": [true, null, 1.5, "x"]})"));
}

// Refusal texts may end up where the input must not, so the secret-looking value s3cr3t is put
// where a parser is apt to quote it.
TEST(StrictJsonTest, EachRefusalHasItsKindAndNeverQuotesTheText) {
  struct Case {
    std::string name, text;
    Refusal::Kind kind;
    std::string starts;
  };
  const Case cases[] = {
      {"a member given twice", R"({"a": 1, "a": "s3cr3t"})", Refusal::Kind::Duplicate, "duplicate field `a`"},
      {"nesting one deeper", nested_arrays(kMaxDepth + 1), Refusal::Kind::Depth, "nesting deeper than 128 levels"},
      {"a value cut short", R"({"token": "s3cr3t)", Refusal::Kind::Syntax, "parse error at line 1"},
      {"a stray word", R"({"token": s3cr3t})", Refusal::Kind::Syntax, "parse error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_strict(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, c.kind);
    EXPECT_TRUE(parsed.error().text.starts_with(c.starts)) << parsed.error().text;
    // The JSON library puts a tag such as [json.exception.parse_error.101] before its messages and
    // quotes the last token read. The refusal keeps the position but neither of these.
    EXPECT_EQ(parsed.error().text.find("[json.exception"), std::string::npos) << parsed.error().text;
    if (c.kind != Refusal::Kind::Duplicate) {
      EXPECT_EQ(parsed.error().text.find("s3cr3t"), std::string::npos) << parsed.error().text;
    }
    // The readers that answer only a text answer the same text.
    auto strict = parse_without_duplicates(c.text);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), parsed.error().text);
  }
}

}  // namespace
}  // namespace quorvane::core::strict_json
