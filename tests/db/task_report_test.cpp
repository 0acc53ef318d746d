/*
 * These tests drive the certificate reports filed against a task: validation, trimming, JSON form,
 * listing order and removal. The fixture gives each test a fresh task, and `filled()` supplies a
 * certificate that passes validation, so a case spoils only the part it is about. Field checks run
 * before the insert, which is why a bad certificate comes back as `ErrorKind::Other` while an
 * unknown task comes back as a database error. Stored rows are read back through `get_task_report`
 * and `list_task_reports` rather than trusting the value returned by the create call alone.
 */
#include "db/task_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/planning_fixture.h"

namespace quorvane::db::task_report {
namespace {

class TaskReportTest : public testing::PlanningTest {
 protected:
  // The base set-up has to run first, because `phase()` and `task()` write the parent rows that a
  // report's foreign key needs.
  void SetUp() override {
    PlanningTest::SetUp();
    task_id = task(phase("Design").id).id;
  }

  // The initialiser is positional, so it depends on the member order of `CertificateInput`; the
  // `std::nullopt` is `edge_cases`, the one field that may be absent.
  static CertificateInput filled(std::string answer = "YES") {
    return {"defs", "premises", "analysis", std::nullopt, "counter", "conclusion", std::move(answer)};
  }

  std::string task_id;
};

TEST_F(TaskReportTest, CertificateChecksNameTheFirstFaultAndWriteNothing) {
  struct Case {
    std::string name;
    CertificateInput certificate;
    std::string message;
  };
  // Takes a pointer to member, so one helper can overwrite whichever field a case needs while the
  // others stay valid.
  auto with = [](auto field, std::string value, std::string answer = "YES") {
    CertificateInput c = filled(std::move(answer));
    c.*field = std::move(value);
    return c;
  };
  CertificateInput all_empty{"", "", "", std::nullopt, "", "", "maybe"};
  CertificateInput blank_then_empty = filled();
  blank_then_empty.definitions = "   ";
  blank_then_empty.premises = "";
  // The first two rows have several faults at once and pin the order: definitions before premises,
  // and required fields before the answer. The third uses a no-break space and an em space in
  // UTF-8, so blankness is not limited to ASCII whitespace. The answer is compared exactly,
  // without trimming or case folding.
  const std::vector<Case> cases = {
      {"blank definitions before empty premises", blank_then_empty, "certificate field 'definitions' is required"},
      {"everything empty, bad answer", all_empty, "certificate field 'definitions' is required"},
      {"no-break spaces and line breaks only", with(&CertificateInput::analysis, "\xC2\xA0\n\t\xE2\x80\x83"),
       "certificate field 'analysis' is required"},
      {"empty conclusion", with(&CertificateInput::formal_conclusion, ""),
       "certificate field 'formal_conclusion' is required"},
      {"lower-case answer", filled("yes"), "certificate answer must be YES|NO|PARTIAL, got 'yes'"},
      {"capitalised answer", filled("Yes"), "certificate answer must be YES|NO|PARTIAL, got 'Yes'"},
      {"answer with a blank", filled("YES "), "certificate answer must be YES|NO|PARTIAL, got 'YES '"},
  };
  for (const auto& c : cases) {
    auto created = create_task_report(conn, task_id, c.certificate, std::nullopt);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().kind(), ErrorKind::Other) << c.name;
    EXPECT_EQ(created.error().message(), c.message) << c.name;
  }
  // Counted once after the loop, so a row written by any one of the refused cases would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_report"), 0);
}

TEST_F(TaskReportTest, StoredReportIsTrimmedAndKeepsTheHintAsGiven) {
  // Blank `edge_cases` is not an error like the other fields: it trims to nothing and is stored as
  // absent.
  CertificateInput c{" \n defs\xC2\xA0", "\tpremises ", "analysis", "  \xC2\xA0 ", "counter", "conclusion", "PARTIAL"};
  auto created = create_task_report(conn, task_id, c, std::string("  session-1 "));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->id.size(), 32u);
  EXPECT_EQ(created->task_id, task_id);
  EXPECT_EQ(created->definitions, "defs");
  EXPECT_EQ(created->premises, "premises");
  EXPECT_EQ(created->edge_cases, std::nullopt);
  EXPECT_EQ(created->agent_session_hint, "  session-1 ");
  EXPECT_EQ(created->answer, "PARTIAL");
  EXPECT_EQ(*get_task_report(conn, created->id), *created);

  nlohmann::ordered_json json = *created;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  // `ordered_json` keeps insertion order, so this fixes the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task_id", "created_at", "agent_session_hint", "definitions",
                                            "premises", "analysis", "edge_cases", "counterexample",
                                            "formal_conclusion", "answer"}));
  EXPECT_TRUE(json["edge_cases"].is_null());

  CertificateInput with_edges = filled("NO");
  with_edges.edge_cases = "  empty input \n";
  auto second = create_task_report(conn, task_id, with_edges, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->edge_cases, "empty input");
  EXPECT_TRUE(nlohmann::ordered_json(*second)["agent_session_hint"].is_null());
}

TEST_F(TaskReportTest, ListIsNewestFirstWithTiesByIdAndEndsWithTheTask) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create_task_report(conn, task_id, filled(), std::nullopt)->id);
  // Explicit times replace the real ones, since three quick inserts may share a timestamp. Report
  // 0 is the newest and the other two tie.
  set_created_at("task_report", ids[0], "2024-01-01T00:00:03.000Z");
  set_created_at("task_report", ids[1], "2024-01-01T00:00:01.000Z");
  set_created_at("task_report", ids[2], "2024-01-01T00:00:01.000Z");
  auto listed = list_task_reports(conn, task_id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, ids[0]);
  // In a tie the greater id comes first, so ids sort descending just as times do.
  EXPECT_EQ((*listed)[1].id, std::max(ids[1], ids[2]));
  EXPECT_EQ((*listed)[2].id, std::min(ids[1], ids[2]));

  ASSERT_TRUE(task::delete_task(conn, task_id));
  // Listing for a task that no longer exists succeeds with an empty list, while fetching one
  // report by id is an error.
  EXPECT_TRUE(list_task_reports(conn, task_id)->empty());
  auto gone = get_task_report(conn, ids[0]);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "task report not found: " + ids[0]);
}

TEST_F(TaskReportTest, FilingAgainstAMissingTaskFailsOnTheForeignKey) {
  auto created = create_task_report(conn, "missing", filled(), std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), ErrorKind::Database);
  // The prefix belongs to validation messages, so its absence shows that the certificate passed
  // and the insert itself failed.
  EXPECT_FALSE(created.error().message().starts_with("certificate "));
}

}  // namespace
}  // namespace quorvane::db::task_report
