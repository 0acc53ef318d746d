/*
 * Pins the built-in configuration returned by app_config() and the decisions drawn from it: the
 * policy text, which services a page may call, and which links may be opened. The tests read that
 * configuration without changing it, so they don't depend on each other's order. The policy is
 * checked from two sides, as finished text and as the source lists in config.csp, because the text
 * checks stop short of the sign-in host and the list check names it in full.
 */
#include "shell/app_config.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace quorvane::shell {
namespace {

TEST(AppConfigTest, IdentityAndTheOneWindow) {
  const AppConfig& config = app_config();
  EXPECT_EQ(config.product_name, "Quorvane");
  EXPECT_EQ(config.version, "0.1.43");
  EXPECT_EQ(config.package_name, "quorvane");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Quorvane");
  EXPECT_EQ(config.window.url, "index.html");
  EXPECT_EQ(std::make_pair(config.window.width, config.window.height), std::make_pair(1280u, 800u));
  EXPECT_EQ(std::make_pair(config.window.min_width, config.window.min_height), std::make_pair(960u, 640u));
  EXPECT_EQ(config.sidecar, "binaries/quorvane-mcp-server");
  EXPECT_EQ(config.capability.identifier, "main-window");
  // Compares the whole list, so granting the capability to a second window fails here. The entry
  // has to equal window.label above, since service requests are matched by window label.
  EXPECT_EQ(config.capability.windows, std::vector<std::string>{"main"});
}

TEST(AppConfigTest, PolicyTextKeepsDirectiveAndSourceOrder) {
  const std::string policy = content_security_policy(app_config());
  EXPECT_TRUE(policy.starts_with("default-src 'self'; connect-src 'self' http://127.0.0.1:* http://localhost:* "
                                 "http://ipc.localhost https://"))
      << policy;
  // One search covers five directives in a row: a moved directive or a reordered source makes find
  // return npos. The leading "; " also pins the separator after connect-src.
  EXPECT_NE(policy.find("; script-src 'self'; worker-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
                        "img-src 'self' data: https:; font-src 'self' data:; frame-src 'self' https://"),
            std::string::npos)
      << policy;
  // Separators stand between directives, with none after the last.
  EXPECT_FALSE(policy.ends_with(";"));
  EXPECT_FALSE(policy.ends_with(" "));
  // Frames only from the page itself and the sign-in provider: no plain "https:" frame source.
  const auto frames = policy.substr(policy.find("frame-src"));
  EXPECT_EQ(frames.find("https: "), std::string::npos);
  EXPECT_FALSE(frames.ends_with("https:"));
}

TEST(AppConfigTest, PolicyTrustsOnlyTheConfiguredSignInOrigin) {
  const std::string policy = content_security_policy(app_config());
  // No wildcard over the provider's development instances, in any directive.
  EXPECT_EQ(policy.find("clerk.accounts.dev"), std::string::npos) << policy;
  for (const auto& directive : app_config().csp) {
    if (directive.name != "connect-src" && directive.name != "frame-src") continue;
    // The count and the exact search work together: a second source containing "clerk" raises the
    // count to 2, and a single but different origin fails the search.
    const auto clerk = std::count_if(directive.sources.begin(), directive.sources.end(),
                                     [](const std::string& source) { return source.find("clerk") != std::string::npos; });
    EXPECT_EQ(clerk, 1) << directive.name;
    EXPECT_NE(std::find(directive.sources.begin(), directive.sources.end(), "https://clerk.quorvane.dev"),
              directive.sources.end())
        << directive.name;
  }
}

TEST(AppConfigTest, CapabilityGrantsOnlyEventsAndLinkOpening) {
  struct Case {
    const char* service;
    const char* window;
    bool local;
    bool permitted;
  };
  // The last two rows each change one input of a permitted row, "main" to "other" and local to
  // remote, so each shows that this condition alone is enough to refuse. An empty service name is
  // refused as well.
  const Case cases[] = {
      {"event:listen", "main", true, true},
      {"event:unlisten", "main", true, true},
      {"opener:open-url", "main", true, true},
      // What the page never uses is refused.
      {"event:emit", "main", true, false},
      {"dialog:open", "main", true, false},
      {"dialog:save", "main", true, false},
      {"dialog:message", "main", true, false},
      {"notification:notify", "main", true, false},
      {"shell:spawn", "main", true, false},
      {"shell:execute", "main", true, false},
      {"window:close", "main", true, false},
      {"window:set-size", "main", true, false},
      {"updater:check", "main", true, false},
      {"", "main", true, false},
      // Granted services only for the one window and the application's own page.
      {"event:listen", "other", true, false},
      {"opener:open-url", "main", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_permitted(app_config(), c.window, c.local, c.service), c.permitted)
        << c.service << " from " << c.window << (c.local ? " (local)" : " (remote)");
  }
}

TEST(AppConfigTest, LinkScopeOpensWebAndMailAddressesOnly) {
  struct Case {
    const char* url;
    bool permitted;
  };
  // Permission follows the scheme: https, http and mailto pass. A bare path and an empty string
  // have no scheme and are refused along with file, javascript and ftp.
  const Case cases[] = {
      {"https://quorvane.dev/docs", true},
      {"http://localhost:1420/", true},
      {"mailto:support@quorvane.dev", true},
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(link_permitted(app_config(), c.url), c.permitted) << c.url;
}

}  // namespace
}  // namespace quorvane::shell
