#include "logging/redact.h"

#include <gtest/gtest.h>

namespace quorvane::logging {
namespace {

const std::string kToken(64, 'a');
const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(RedactTest, MasksTokenShapedText) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"token " + kHex + " read", "token [REDACTED] read"},
      {"qv_" + kHex, "qv_[REDACTED]"},
      {kHex + "ff", "[REDACTED]"},
      {"Authorization: Bearer eyJhbGciOi.J9x-y_z~+/== next", "Authorization: Bearer [REDACTED] next"},
      {"bearer\tabc", "bearer\t[REDACTED]"},
      {"BEARER  abc", "BEARER  [REDACTED]"},
      // Not secrets: a shorter hex run, upper-case hex, a word that merely ends in "bearer",
      // the scheme without a credential.
      {kHex.substr(1), kHex.substr(1)},
      {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
       "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF"},
      {"standardbearer x", "standardbearer x"},
      {"Bearer ", "Bearer "},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

TEST(RedactTest, RecordsAreRedactedThroughout) {
  Record record{Level::Info, "token " + kToken, {{"header", "Bearer abc.def"}, {"nested", {{"t", kToken}, {"n", 3}}}}};
  record.spans.push_back(SpanRecord{"handler", {{"token", kToken}}});

  Record safe = redact_record(record);

  EXPECT_EQ(safe.message, "token [REDACTED]");
  EXPECT_EQ(safe.fields[0].value, "Bearer [REDACTED]");
  EXPECT_EQ(safe.fields[1].value, (nlohmann::json{{"t", "[REDACTED]"}, {"n", 3}}));
  EXPECT_EQ(safe.spans[0].fields[0].value, "[REDACTED]");
}

}  // namespace
}  // namespace quorvane::logging
