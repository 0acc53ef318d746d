/*
 * Feeds log records to a crash reporter built from the environment's settings and checks the JSON
 * it would send. Info and warn records collect as breadcrumbs and a later error record becomes a
 * report that carries them, so the tests capture in that order before reading the reports. The
 * last two tests leave the reporter out and check where the address comes from and which forms
 * parse.
 */
#include "logging/crash_report.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace quorvane::logging {
namespace {

using testing::ScopedEnv;

const auto kNow = std::chrono::system_clock::now();
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The settings follow the environment, but the tag is fixed here; the first test expects it to be
// a report's only tag.
std::unique_ptr<CrashReporter> make_reporter() {
  auto reporter = std::make_unique<CrashReporter>(crash_report_settings_from_env());
  reporter->set_tag("cohort", "beta_2026_05");
  return reporter;
}

Record event(Level level, std::string message, std::vector<Field> fields = {}) {
  return Record{level, std::move(message), std::move(fields), "quorvane::test"};
}

// Debug and trace records are mixed in, so a count of exactly two breadcrumbs proves they were
// dropped.
TEST(CrashReporterTest, ErrorsBecomeReportsCarryingEarlierInfoAndWarnAsBreadcrumbs) {
  auto owned = make_reporter();
  CrashReporter& reporter = *owned;
  reporter.capture(event(Level::Debug, "ignored debug"), kNow);
  reporter.capture(event(Level::Info, "step one", {{"n", 1}}), kNow);
  reporter.capture(event(Level::Trace, "ignored trace"), kNow);
  reporter.capture(event(Level::Warn, "step two"), kNow);
  EXPECT_TRUE(reporter.reports().empty());

  reporter.capture(event(Level::Error, "it broke", {{"error", "disk full"}}), kNow);

  auto reports = reporter.reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report["message"], "it broke");
  EXPECT_EQ(report["level"], "error");
  EXPECT_EQ(report["extra"]["error"], "disk full");
  EXPECT_EQ(report["release"], "quorvane@0.1.43");
  EXPECT_EQ(report["environment"], "production");
  EXPECT_EQ(report["tags"], (nlohmann::json{{"cohort", "beta_2026_05"}}));
  EXPECT_EQ(report["contexts"]["os"]["name"], "linux");
  EXPECT_FALSE(report.contains("server_name"));
  ASSERT_EQ(report["breadcrumbs"].size(), 2u);
  EXPECT_EQ(report["breadcrumbs"][0]["message"], "step one");
  EXPECT_EQ(report["breadcrumbs"][0]["level"], "info");
  EXPECT_EQ(report["breadcrumbs"][0]["data"]["n"], 1);
  EXPECT_EQ(report["breadcrumbs"][1]["message"], "step two");
  EXPECT_EQ(report["breadcrumbs"][1]["level"], "warning");
}

TEST(CrashReporterTest, BreadcrumbsAreBoundedOldestFirstOut) {
  auto owned = make_reporter();
  CrashReporter& reporter = *owned;
  // 105 records against a limit of 100 push out numbers 0 to 4, which leaves 5 as the oldest and
  // 104 as the newest.
  for (int i = 0; i < 105; ++i) reporter.capture(event(Level::Info, "crumb " + std::to_string(i)), kNow);

  auto crumbs = reporter.breadcrumbs();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(crumbs.front()["message"], "crumb 5");
  EXPECT_EQ(crumbs.back()["message"], "crumb 104");
}

TEST(CrashReporterTest, WhatWouldBeSentHasSecretsRedacted) {
  auto owned = make_reporter();
  CrashReporter& reporter = *owned;
  // Credentials as they come: token-shaped, not ordinary words (those are left alone).
  reporter.capture(event(Level::Info, "token " + kToken, {{"auth", "Bearer abc.def-0123456789"}}), kNow);
  // The record above reaches the report as a breadcrumb and this one as its message and extra
  // data, so one dump covers both routes.
  reporter.capture(event(Level::Error, "refused " + kToken, {{"header", "Bearer xyz.123456789-abcdef"}}), kNow);

  std::string sent = reporter.reports().at(0).dump();
  EXPECT_EQ(sent.find(kToken), std::string::npos) << sent;
  EXPECT_EQ(sent.find("abc.def-0123456789"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("xyz.123456789-abcdef"), std::string::npos) << sent;
  // Shows that the message survived with just the token replaced; the checks above would also pass
  // if it had been dropped.
  EXPECT_NE(sent.find("refused [REDACTED]"), std::string::npos) << sent;
}

TEST(CrashReporterTest, AddressComesFromTheVariableOrTheBuiltInOne) {
  const std::string good = "https://0123456789abcdef0123456789abcdef@o1.ingest.example.com/4507";
  {
    ScopedEnv dsn(kCrashReportAddressVariable, good);
    EXPECT_EQ(crash_report_settings_from_env().address, good);
  }
  std::optional<std::string> built_in;
  {
    ScopedEnv dsn(kCrashReportAddressVariable, std::nullopt);
    built_in = crash_report_settings_from_env().address;
    ASSERT_TRUE(built_in);
  }
  {
    // An empty variable counts as unset and gives the same built-in address.
    ScopedEnv dsn(kCrashReportAddressVariable, "");
    EXPECT_EQ(crash_report_settings_from_env().address, built_in);
  }
  {
    // Text that does not parse leaves no address instead of falling back to the built-in one, and
    // the release is still filled in.
    ScopedEnv dsn(kCrashReportAddressVariable, "not an address");
    auto settings = crash_report_settings_from_env();
    EXPECT_FALSE(settings.address);
    EXPECT_EQ(settings.release, "quorvane@0.1.43");
  }
}

TEST(CrashReporterTest, AddressForms) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // A valid address needs http or https, a key before the @ and a numeric last path part; a port
  // and a leading path are allowed.
  const Case cases[] = {
      {"https://key@o1.ingest.example.com/42", true},
      {"http://key@localhost:9000/sub/42", true},
      {"ftp://key@host/42", false},
      {"https://o1.ingest.example.com/42", false},
      {"https://key@host/", false},
      {"https://key@host/abc", false},
      {"https://key@host", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_crash_report_address(c.text).has_value(), c.valid) << c.text;
}

}  // namespace
}  // namespace quorvane::logging
