// Stored drift reports: retention across trigger kinds, insert and prune as one step, listing,
// acknowledgement and the project's threshold.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/drift_report.h"
#include "db/open.h"
#include "db/project.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::db::drift_report {
namespace {

namespace types = db::drift_types;

// Gives each test its own database file with one project, whose id the reports built by report_at
// carry.
class DriftReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to be in place before db::open runs on the same path.
    testing::place_fresh_main_database(dir / "main.db");
    auto opened = db::open(dir / "main.db");
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
    project = db::project::create_project(conn, "P", "g")->id;
  }
  // Turns a second count into a time within one hour, so 130 becomes 00:02:10. The zero padding
  // makes text order match time order; values from 3600 up would break the format.
  types::DriftReport report_at(int second, std::string summary = "s") {
    types::DriftReport report;
    report.project_id = project;
    report.generated_at = fmt::format("2026-01-01T00:{:02}:{:02}Z", second / 60, second % 60);
    report.entries = {{types::DriftKind::Scope, types::Severity::High, std::move(summary), {types::evidence::File{"f"}},
                       "non_goals[0]"}};
    return report;
  }
  int64_t count(std::string_view trigger) {
    return *conn.query_int64("SELECT count(*) FROM drift_report WHERE trigger_kind = ?1", trigger);
  }

  // Members are destroyed in reverse order, so the connection closes before the directory object
  // goes. Keep dir declared first.
  testing::TempDir dir;
  Connection conn;
  std::string project;
};

TEST_F(DriftReportStoreTest, RetentionKeepsTheNewestOfEachKind) {
  // All full scans are older than all per-change reports, so a limit shared between the kinds
  // would have pushed them out.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(insert_report(conn, report_at(i), "full_scan"));
  for (int i = 30; i < 130; ++i) ASSERT_TRUE(insert_report(conn, report_at(i), "per_change"));
  EXPECT_EQ(count("per_change"), 100);
  EXPECT_EQ(count("full_scan"), 20);
  // With 30 inserted and 20 kept, seconds 10 to 29 remain and nothing earlier does.
  EXPECT_EQ(*conn.query_int64("SELECT count(*) FROM drift_report WHERE trigger_kind = 'full_scan' AND generated_at < ?1",
                              report_at(10).generated_at),
            0);
  // A report older than everything kept is pruned by its own insert; its id still comes back.
  auto old = insert_report(conn, report_at(0), "per_change");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->size(), 32u);
  EXPECT_FALSE(*conn.query_exists("SELECT 1 FROM drift_report WHERE id = ?1", *old));
  EXPECT_FALSE(insert_report(conn, report_at(200), "manual"));
}

TEST_F(DriftReportStoreTest, AFailedPruneStoresNothingAndSaysSo) {
  // Exactly 100 reports fill the limit, so the next insert is the first that has to delete one and
  // thereby fires the trigger below.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(insert_report(conn, report_at(i), "per_change"));
  ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER refuse_prune BEFORE DELETE ON drift_report BEGIN SELECT RAISE(ABORT, 'disk says no'); END;"));
  auto refused = insert_report(conn, report_at(150, "late"), "per_change");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
  EXPECT_EQ(count("per_change"), 100);
  EXPECT_FALSE(*conn.query_exists("SELECT 1 FROM drift_report WHERE entries LIKE '%late%'"));
  // An open transaction left behind by the failure would show here, and would also affect later
  // work on the connection.
  EXPECT_TRUE(conn.autocommit());
  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_prune;"));
  // Once deletes work again, the same connection accepts reports without any repair.
  EXPECT_TRUE(insert_report(conn, report_at(151), "per_change"));
}

TEST_F(DriftReportStoreTest, ListingAcknowledgingAndThreshold) {
  auto first = insert_report(conn, report_at(1, "first"), "full_scan");
  // One second later than the first, so this one must be listed first.
  auto second = insert_report(conn, report_at(2, "second"), "per_change");
  ASSERT_TRUE(first && second);
  auto listed = list_reports(conn, project, 20);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, *second);
  EXPECT_EQ((*listed)[0].trigger_kind, "per_change");
  EXPECT_EQ((*listed)[0].acknowledged, false);
  EXPECT_EQ((*listed)[1].entries[0].summary, "first");
  EXPECT_TRUE(list_reports(conn, project, 0)->empty());
  EXPECT_EQ(list_reports(conn, project, 1)->size(), 1u);

  ASSERT_TRUE(acknowledge(conn, *first));
  // Acknowledging a report again is not an error; only an unknown id is.
  ASSERT_TRUE(acknowledge(conn, *first));
  EXPECT_EQ(list_reports(conn, project, 20)->at(1).acknowledged, true);
  auto unknown = acknowledge(conn, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "drift report not found: nope");

  // The project was created without naming a threshold, so this is the default.
  EXPECT_EQ(get_drift_threshold(conn, project), "medium");
  EXPECT_EQ(get_drift_threshold(conn, "ghost").error().message(), "project not found: ghost");

  // An empty object lacks the required coverage members. One unreadable row fails the whole
  // listing rather than being dropped from it.
  ASSERT_TRUE(conn.execute("UPDATE drift_report SET coverage = '{}' WHERE id = ?1", *first));
  auto broken = list_reports(conn, project, 20);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Serialization);
}

}  // namespace
}  // namespace quorvane::db::drift_report
