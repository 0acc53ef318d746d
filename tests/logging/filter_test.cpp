/*
 * Checks how LogFilter answers whether a target may log at a level. Filters come from the
 * defaults, a parsed directive text or the environment variable, and most tests hand expect_all a
 * table of targets, levels and expected answers. The last test checks the single loosest level a
 * filter lets through.
 */
#include "logging/filter.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace quorvane::logging {
namespace {

using testing::ScopedEnv;

struct Expectation {
  std::string_view target;
  Level level;
  bool enabled;
};

// A wrong row doesn't stop the loop, so one run shows every mismatch; the label tells which filter
// it came from.
void expect_all(const LogFilter& filter, std::initializer_list<Expectation> cases, std::string_view label) {
  for (const auto& c : cases) {
    EXPECT_EQ(filter.enabled(c.target, c.level), c.enabled)
        << label << ": " << c.target << " at " << level_name(c.level);
  }
}

TEST(LogFilterTest, DefaultsLetOwnAndHttpInfoThroughAndTheRestFromWarn) {
  // The quorvane rule also covers targets below it, such as quorvane::db::open. Targets without a
  // rule of their own start at warn, so libgit2 is silent at info.
  expect_all(LogFilter::defaults(),
             {
                 {"quorvane", Level::Info, true},
                 {"quorvane::db::open", Level::Info, true},
                 {"quorvane::db::open", Level::Debug, false},
                 {"http", Level::Info, true},
                 {"http", Level::Debug, false},
                 {"crash_report", Level::Info, false},
                 {"crash_report", Level::Warn, true},
                 {"libgit2", Level::Info, false},
                 {"libgit2", Level::Warn, true},
                 {"libgit2", Level::Error, true},
             },
             "defaults");
}

TEST(LogFilterTest, DirectivesReplaceTheDefaults) {
  // Spaces around directives and the upper-case OFF are accepted. For quorvane::db::open both
  // quorvane=debug and quorvane::db=OFF match; the more specific one wins, so even an error is
  // dropped. The bare warn decides for targets that no directive names.
  auto filter = LogFilter::parse("warn, quorvane=debug ,quorvane::db=OFF, http=error");
  ASSERT_TRUE(filter);
  expect_all(*filter,
             {
                 {"quorvane::api", Level::Debug, true},
                 {"quorvane::api", Level::Trace, false},
                 {"quorvane::db::open", Level::Error, false},
                 {"http", Level::Warn, false},
                 {"http", Level::Error, true},
                 {"other", Level::Warn, true},
                 {"other", Level::Info, false},
             },
             "directives");

  // Without a bare level, unnamed targets log from info, as spdlog does.
  auto only_named = LogFilter::parse("quorvane::db=trace");
  ASSERT_TRUE(only_named);
  expect_all(*only_named,
             {{"quorvane::db::open", Level::Trace, true}, {"other", Level::Info, true}, {"other", Level::Debug, false}},
             "named only");

  // The star sets the level for unnamed targets, as a bare level would, and "warning" is read as
  // warn.
  auto star = LogFilter::parse("*=off,quorvane=warning");
  ASSERT_TRUE(star);
  expect_all(*star, {{"other", Level::Error, false}, {"quorvane", Level::Warn, true}, {"quorvane", Level::Info, false}},
             "star");
}

TEST(LogFilterTest, TextsThatAreNotFiltersDoNotParse) {
  // One bad directive rejects the whole text: "info,quorvane=" fails although "info" alone is
  // valid. A lone unknown word is not taken for a target, and a text with nothing but separators
  // is no filter either.
  for (std::string_view text : {"", " , ", "verbose", "quorvane=loud", "info,quorvane=", "critical"}) {
    EXPECT_FALSE(LogFilter::parse(text)) << "'" << text << "'";
  }
}

TEST(LogFilterTest, EnvironmentOverridesOnlyWhenItParses) {
  {
    ScopedEnv env(kLogFilterVariable, "quorvane=debug");
    EXPECT_TRUE(LogFilter::from_env().enabled("quorvane::db", Level::Debug));
  }
  // Unset, empty and unparsable values all fall back to the defaults. The row for "other" at info
  // tells these apart from a plain info filter, which would let it through.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                           std::optional<std::string>{"not a filter"}}) {
    ScopedEnv env(kLogFilterVariable, value);
    LogFilter filter = LogFilter::from_env();
    expect_all(filter, {{"quorvane::db", Level::Debug, false}, {"quorvane::db", Level::Info, true},
                        {"other", Level::Info, false}},
               value.value_or("unset"));
  }
}

TEST(LogFilterTest, MostVerboseLevelIsTheLoosestDirective) {
  struct Case {
    std::string_view text;
    std::optional<Level> most_verbose;
  };
  // A named target can raise the result above the bare level, as http=debug does over off, but a
  // stricter one can't lower it: trace stays despite quorvane=error. With everything off there is
  // no level to report, hence nullopt.
  const Case cases[] = {
      {"warn", Level::Warn},
      {"off,http=debug", Level::Debug},
      {"trace,quorvane=error", Level::Trace},
      {"off", std::nullopt},
      {"quorvane=off,off", std::nullopt},
  };
  for (const auto& c : cases) {
    auto filter = LogFilter::parse(c.text);
    ASSERT_TRUE(filter) << c.text;
    EXPECT_EQ(filter->most_verbose(), c.most_verbose) << c.text;
  }
  EXPECT_EQ(LogFilter::defaults().most_verbose(), Level::Info);
}

}  // namespace
}  // namespace quorvane::logging
