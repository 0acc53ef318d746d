/*
 * Checks when a piece of text counts as a JSON envelope and which inner string unwrap_envelope
 * takes from it.
 */
#include "ingest/content_unwrap.h"

#include <gtest/gtest.h>

namespace quorvane::ingest::content_unwrap {
namespace {

TEST(ContentUnwrapTest, Envelopes) {
  struct Case {
    const char* content;
    std::optional<std::string> inner;
  };
  // A "preview" that is not a string is passed over in favour of "content". A "file" key may
  // accompany the text, but "path" beside "preview" gives no result, and neither does anything
  // after the closing brace.
  const Case cases[] = {
      {R"({"file":"src/a.rs","preview":"fn main() {}"})", "fn main() {}"},
      {R"({"preview":3,"content":"the content"})", "the content"},
      {R"({"tree":"a\nb"})", "a\nb"},
      {R"(  {"content":"line\none \u00e9"}  )", "line\none \xC3\xA9"},
      {R"({"preview":"x","path":"y"})", std::nullopt},
      {R"({"content":4})", std::nullopt},
      {R"(   {"content":4})", std::nullopt},
      {R"({"file":"only a file"})", std::nullopt},
      {R"(["preview"])", std::nullopt},
      {"plain text", std::nullopt},
      {"{}", std::nullopt},
      {R"({"preview":"x"} trailing)", std::nullopt},
      {R"({"preview":"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unwrap_envelope(c.content), c.inner) << c.content;
}

}  // namespace
}  // namespace quorvane::ingest::content_unwrap
