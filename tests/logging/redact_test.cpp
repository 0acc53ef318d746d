#include "logging/redact.h"

#include <gtest/gtest.h>

namespace quorvane::logging {
namespace {

const std::string kHexToken(64, 'a');
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RedactTest, MasksTokenShapedText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const std::string mixed = "0123456789AbCdEf0123456789aBcDeF0123456789abcdef0123456789ABCDEF";
  const Case cases[] = {
      {"token " + kHex + " read", "token [REDACTED] read"},
      {"qv_" + kHex, "qv_[REDACTED]"},
      {kHex + "ff", "[REDACTED]"},
      // Hex tokens whatever their letter case, also inside a query string.
      {upper, "[REDACTED]"},
      {mixed, "[REDACTED]"},
      {"/api/v1/health?token=" + upper + "&x=1", "/api/v1/health?token=[REDACTED]&x=1"},
      {"Authorization: Bearer eyJhbGciOi.J9x-y_z~+/== next", "Authorization: Bearer [REDACTED] next"},
      {"bearer\t0123456789abcdefXYZ", "bearer\t[REDACTED]"},
      {"BEARER  sk-live-4f2a9c81d0e7b3", "BEARER  [REDACTED]"},
      // Not secrets: a shorter hex run, a word that merely ends in "bearer", the scheme without
      // a credential, and ordinary words after "bearer" (the system's own texts).
      {kHex.substr(1), kHex.substr(1)},
      {upper.substr(1), upper.substr(1)},
      {"standardbearer 0123456789abcdefXYZ", "standardbearer 0123456789abcdefXYZ"},
      {"Bearer ", "Bearer "},
      {"may still resolve the old bearer until next manifest write",
       "may still resolve the old bearer until next manifest write"},
      {"bearer abc", "bearer abc"},
      {"bearer authenticationfailure", "bearer authenticationfailure"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
    // The quick check that lets a text without secrets go uncopied agrees with the masking.
    EXPECT_EQ(holds_secret(c.in), c.in != c.out) << c.in;
    std::string in_place = c.in;
    redact_in_place(in_place);
    EXPECT_EQ(in_place, c.out) << c.in;
  }
}

TEST(RedactTest, RecordsAreRedactedThroughout) {
  Record record{Level::Info, "token " + kHexToken, {{"header", "Bearer abc.def-0123456789"}, {"nested", {{"t", kHexToken}, {"n", 3}}}}};
  record.spans.push_back(SpanRecord{"handler", {{"token", kHexToken}}});

  Record safe = redact_record(record);

  EXPECT_EQ(safe.message, "token [REDACTED]");
  EXPECT_EQ(safe.fields[0].value, "Bearer [REDACTED]");
  EXPECT_EQ(safe.fields[1].value, (nlohmann::json{{"t", "[REDACTED]"}, {"n", 3}}));
  EXPECT_EQ(safe.spans[0].fields[0].value, "[REDACTED]");
}

}  // namespace
}  // namespace quorvane::logging
