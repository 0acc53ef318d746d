/*
 * Checks how settings are read from environment variables: a usable value wins, otherwise a
 * non-empty default is taken, and for the sign-in settings a placeholder counts as no setting. The
 * table test covers the plain lookup, the placeholder test covers the recogniser, and the last two
 * run the named settings through both. The environment belongs to the whole process, so tests that
 * change it must not run side by side in one process.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "core/home_dir.h"

namespace quorvane::core::config {
namespace {

using testing::ScopedEnv;

constexpr const char* kVar = "QUORVANE_TEST_SETTING";

struct EnvCase {
  const char* label;
  std::optional<std::string> value;  // nullopt: unset
  // With no fallback, or an empty one, a missing value gives nullopt rather than an empty string.
  std::optional<std::string_view> fallback;
  std::optional<std::string> expected;
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const EnvCase& c, std::ostream* out) { *out << c.label; }

class ResolveEnvTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ResolveEnvTest, VariableElseNonEmptyDefault) {
  const EnvCase& c = GetParam();
  ScopedEnv env;
  if (c.value) {
    env.set(kVar, *c.value);
  } else {
    env.unset(kVar);
  }
  EXPECT_EQ(resolve_env(kVar, c.fallback), c.expected);
}

// Empty text and invalid UTF-8 count as unset: in \xc3\x28 the first byte announces a two-byte
// character and the second cannot continue it. A single space is kept, so no trimming takes place.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveEnvTest,
    ::testing::Values(EnvCase{"set", "https://a.example", "https://d.example", "https://a.example"},
                      EnvCase{"set_without_default", "x", std::nullopt, "x"},
                      EnvCase{"unset", std::nullopt, "https://d.example", "https://d.example"},
                      EnvCase{"empty", "", "https://d.example", "https://d.example"},
                      EnvCase{"invalid_utf8", "\xc3\x28", "https://d.example", "https://d.example"},
                      EnvCase{"unset_empty_default", std::nullopt, "", std::nullopt},
                      EnvCase{"empty_no_default", "", std::nullopt, std::nullopt},
                      EnvCase{"whitespace_is_a_value", " ", "d", " "}),
    [](const auto& info) { return std::string(info.param.label); });

// The host is matched as a case-sensitive substring, so a subdomain or path around it still
// matches while YOUR-APP does not. The word is found in any case, but the hyphen in place-holder
// breaks it.
TEST(PlaceholderTest, ExampleHostExactCaseOrTheWordInAnyCase) {
  EXPECT_EQ(kClerkPlaceholderHost.size(), 27u);
  const std::pair<const char*, bool> cases[] = {
      {"https://your-app.clerk.accounts.dev", true},
      {"https://x.your-app.clerk.accounts.dev/path", true},
      {"https://YOUR-APP.clerk.accounts.dev", false},
      {"https://auth.PlaceHolder.example", true},
      {"PLACEHOLDER", true},
      {"https://clerk.quorvane.dev", false},
      {"https://place-holder.example", false},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(is_placeholder(value), expected) << value;
}

TEST(ConfigTest, BuiltInDefaultsRunOfflineWithSignInUnconfigured) {
  ScopedEnv env;
  // Cleared first so that values already in the environment cannot decide the result.
  for (auto var : {kGatewayUrlVar, kClerkFrontendApiVar, kClerkOauthClientIdVar}) env.unset(std::string(var));
  EXPECT_EQ(gateway_url(), std::string(kDefaultGatewayUrl));
  // The gateway address is handed out although it is a placeholder, whereas the two sign-in
  // getters turn theirs into nullopt.
  EXPECT_TRUE(is_placeholder(*gateway_url()));
  EXPECT_EQ(clerk_frontend_api(), std::nullopt);
  EXPECT_FALSE(core::config::is_clerk_configured());
  // The built-in client id is a placeholder too: sign-in needs both variables.
  EXPECT_EQ(kDefaultClerkOauthClientId.size(), 16u);
  EXPECT_EQ(clerk_oauth_client_id(), std::nullopt);
  // This local and the next live to the end of the test, so the variables add up: the address
  // alone is not enough, the address with an id is.
  ScopedEnv frontend(std::string(kClerkFrontendApiVar), std::string("https://clerk.example.test"));
  EXPECT_FALSE(core::config::is_clerk_configured());
  ScopedEnv id(std::string(kClerkOauthClientIdVar), std::string("Ab12Cd34Ef56Gh78"));
  EXPECT_EQ(clerk_oauth_client_id(), "Ab12Cd34Ef56Gh78");
  EXPECT_TRUE(core::config::is_clerk_configured());
}

TEST(ConfigTest, VariablesOverrideTheDefaults) {
  struct Case {
    const char* frontend;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://clerk.quorvane.dev", "https://clerk.quorvane.dev"},
      {"https://your-app.clerk.accounts.dev", std::nullopt},
      {"https://my-PlaceHolder.clerk.dev", std::nullopt},
      {"", std::nullopt},  // empty: the built-in placeholder
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set(std::string(kClerkFrontendApiVar), c.frontend);
    env.set(std::string(kGatewayUrlVar), "https://gw.quorvane.dev");
    env.set(std::string(kClerkOauthClientIdVar), "abcDEF0123456789");
    EXPECT_EQ(clerk_frontend_api(), c.expected) << c.frontend;
    // The client id is valid in each row, so whether sign-in is configured depends on the frontend
    // value alone.
    EXPECT_EQ(core::config::is_clerk_configured(), c.expected.has_value()) << c.frontend;
    EXPECT_EQ(gateway_url(), "https://gw.quorvane.dev");
    EXPECT_EQ(clerk_oauth_client_id(), "abcDEF0123456789");
  }
}

}  // namespace
}  // namespace quorvane::core::config
