/*
 * Exercises the records kept for a project import: repository connections, the items found by a
 * scan, and the gaps a scan reports. Each test works on its own database with projects p1 and p2,
 * so that rows of one project can be shown not to leak into answers for the other. Several tests
 * insert rows with plain SQL to fix ids and timestamps that the create functions would choose
 * themselves. Failures are told apart as not-found messages, database errors, or successful
 * results without a value.
 */
#include "db/project_import.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/schema.h"
#include "support/fresh_database.h"
#include "support/temp_dir.h"

namespace quorvane::db::project_import {
namespace {

class RepoConnectionTest : public ::testing::Test {
 protected:
  // The schema must exist before the projects go in, and the projects before any test creates a
  // connection, since a connection for an unknown project is refused.
  void SetUp() override {
    testing::place_fresh_main_database(dir / "quorvane.db");
    auto opened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
    ASSERT_TRUE(schema::initialize_db(conn));
    ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p1', 'One', 'g'), ('p2', 'Two', 'g')"));
  }
  // Members are destroyed in reverse order, so conn goes before the directory that holds its
  // database file.
  testing::TempDir dir;
  Connection conn;
};

TEST_F(RepoConnectionTest, OldestConnectionIsTheRoot) {
  // A project without a connection is a normal, successful answer with no value, unlike reading a
  // connection by an unknown id, which is an error.
  EXPECT_EQ(*get_repo_connection_by_project(conn, "p1"), std::nullopt);
  auto first = create_repo_connection(conn, "p1", "/repo/first");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->scan_status, "idle");
  EXPECT_EQ(first->id.size(), 32u);
  // A later connection, even with a newer timestamp, does not replace the first.
  ASSERT_TRUE(conn.execute("INSERT INTO repo_connection (id, project_id, path, created_at) VALUES (?1, 'p1', "
                           "'/repo/second', '2999-01-01T00:00:00.000Z')",
                           std::string("b2")));
  auto root = get_repo_connection_by_project(conn, "p1");
  // The first check is for the query's success, the second for a connection inside the result.
  // Both must hold before the double dereference below.
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path, "/repo/first");
  EXPECT_EQ(*get_repo_connection_by_project(conn, "p2"), std::nullopt);
}

TEST_F(RepoConnectionTest, MissingRowsAreNotFound) {
  auto missing = get_repo_connection(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "repo_connection not found: nope");
  // Updates by id report a missing row as well, so a mistyped id does not pass as an update of
  // nothing.
  EXPECT_EQ(update_scan_status(conn, "nope", "scanning").error().message(), "repo_connection not found: nope");
  EXPECT_EQ(update_last_scanned(conn, "nope").error().message(), "repo_connection not found: nope");
  // An unknown project fails on the foreign key, as a database error.
  auto orphan = create_repo_connection(conn, "p9", "/x");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().kind(), ErrorKind::Database);
}

TEST_F(RepoConnectionTest, UpdatesAndJsonForm) {
  auto c = create_repo_connection(conn, "p1", "/repo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(update_scan_status(conn, c->id, "reviewing"));
  // A status outside the accepted set fails in the database, and the read below still finds
  // "reviewing".
  EXPECT_EQ(update_scan_status(conn, c->id, "bogus").error().kind(), ErrorKind::Database);
  ASSERT_TRUE(update_last_scanned(conn, c->id));
  ASSERT_TRUE(update_last_observed_head(conn, "p1", "abc123"));
  // This update goes by project and not by connection id. p2 has no connection yet, so it succeeds
  // without changing anything.
  ASSERT_TRUE(update_last_observed_head(conn, "p2", "ignored"));
  auto read = get_repo_connection(conn, c->id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->scan_status, "reviewing");
  EXPECT_TRUE(read->last_scanned_at.has_value());
  EXPECT_EQ(read->last_observed_head, "abc123");
  // A newly made connection has not been scanned, so its JSON shows that an unset time keeps its
  // key and is written as null.
  nlohmann::ordered_json json = *create_repo_connection(conn, "p2", "/other");
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "path", "last_scanned_at", "scan_status",
                                            "last_observed_head", "last_observed_at", "created_at", "updated_at"}));
  EXPECT_TRUE(json["last_scanned_at"].is_null());
}

TEST_F(RepoConnectionTest, CursorReachesEveryConnectionAndTiesGoToTheFirstMade) {
  // Two connections in the same millisecond: the first inserted stays the root.
  ASSERT_TRUE(conn.exec("INSERT INTO repo_connection (id, project_id, path, created_at) VALUES "
                        "('zz', 'p1', '/first', '2026-01-01T00:00:00.000Z'), "
                        "('aa', 'p1', '/second', '2026-01-01T00:00:00.000Z')"));
  // The ids are chosen against the insertion order: breaking the tie by id would pick aa and
  // answer "/second".
  auto root = get_repo_connection_by_project(conn, "p1");
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->path, "/first");

  // The observed head belongs to the project, so it is written to both of its connections and not
  // just to the root.
  ASSERT_TRUE(update_last_observed_head(conn, "p1", "cafe"));
  EXPECT_EQ(get_repo_connection(conn, "zz")->last_observed_head, "cafe");
  EXPECT_EQ(get_repo_connection(conn, "aa")->last_observed_head, "cafe");
  EXPECT_TRUE(get_repo_connection(conn, "aa")->last_observed_at.has_value());

  // A refused status leaves the row as it was.
  ASSERT_TRUE(update_scan_status(conn, "zz", "scanning"));
  EXPECT_FALSE(update_scan_status(conn, "zz", "done"));
  EXPECT_EQ(get_repo_connection(conn, "zz")->scan_status, "scanning");
}

TEST_F(RepoConnectionTest, ReviewedFindingReadsStayWithinTheProjectAndStatus) {
  // The first two rows are the ones the path list should answer. Each of the others fails it for
  // one reason: still pending, category config, a file name that is not an instruction document,
  // or another project.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO ingestion_item (project_id, scan_id, pass, category, source_path, title, content, status, created_at) "
      "VALUES ('p1', 's', 1, 'doc', 'CLAUDE.md', 't', 'mine', 'accepted', '2026-01-01T00:00:00.000Z'), "
      "('p1', 's', 1, 'doc', 'x/Agents.md', 't', 'edited', 'edited', '2026-01-01T00:00:01.000Z'), "
      "('p1', 's', 1, 'doc', 'y/GEMINI.md', 't', 'pending', 'pending', '2026-01-01T00:00:02.000Z'), "
      "('p1', 's', 1, 'config', 'z/copilot.md', 't', 'config', 'accepted', '2026-01-01T00:00:03.000Z'), "
      "('p1', 's', 1, 'doc', 'README.md', 't', 'readme', 'accepted', '2026-01-01T00:00:04.000Z'), "
      "('p2', 's', 1, 'doc', 'other/copilot.md', 't', 'theirs', 'accepted', '2026-01-01T00:00:05.000Z')"));
  EXPECT_EQ(*list_reviewed_instruction_doc_paths(conn, "p1"), (std::vector<std::string>{"CLAUDE.md", "x/Agents.md"}));
  // The lower-case form finds the stored mixed-case path. The lookup by exact path below does not
  // do this, so "x/agents.md" finds nothing there.
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "claude.md"), "mine");
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "y/gemini.md"), std::nullopt) << "pending";
  EXPECT_EQ(*find_reviewed_content_by_lower_path(conn, "p1", "other/copilot.md"), std::nullopt) << "another project";
  // An edited item counts as reviewed, just as an accepted one does.
  EXPECT_EQ(*find_reviewed_content_by_path(conn, "p1", "x/Agents.md"), "edited");
  EXPECT_EQ(*find_reviewed_content_by_path(conn, "p1", "x/agents.md"), std::nullopt) << "exact path";
}

// The arguments are views and the tests pass string literals, which outlive the returned item even
// when it is kept and changed before use.
NewIngestionItem finding(std::string_view project, std::string_view scan, std::string_view category,
                         std::string_view path) {
  return {.project_id = project, .scan_id = scan, .pass = 1, .category = category, .source_path = path,
          .title = path, .content = R"({"preview":"x"})", .confidence = 0.5};
}

TEST_F(RepoConnectionTest, IngestionItemsStoreListUpdateAndShowTheirJsonForm) {
  auto first = create_ingestion_item(conn, finding("p1", "s1", "doc", "README.md"));
  ASSERT_TRUE(first) << first.error();
  // None of these three values is set by finding, so they are the defaults for a new item.
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->change_type, "new");
  EXPECT_EQ(first->scope_level, "project");
  EXPECT_EQ(first->id.size(), 32u);
  auto second = create_ingestion_item_with_change_type(conn, finding("p1", "s1", "spec", "a.md"), "updated");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->change_type, "updated");
  // An item of the same project in another scan: listings of s1 must leave it out, while the
  // project-wide deletion at the end must include it.
  ASSERT_TRUE(create_ingestion_item(conn, finding("p1", "s2", "doc", "other-scan.md")));

  nlohmann::ordered_json json = *first;
  // Doubled braces are fmt's escape for single ones. The content is itself JSON text and is stored
  // as a string, so its quotes appear escaped in the output. The id and times differ on each run
  // and are filled in from the item.
  EXPECT_EQ(json.dump(), fmt::format(R"({{"id":"{}","project_id":"p1","scan_id":"s1","pass":1,"category":"doc",)"
                                     R"("source_path":"README.md","title":"README.md","content":"{{\"preview\":\"x\"}}",)"
                                     R"("confidence":0.5,"status":"pending","change_type":"new","scope_level":"project",)"
                                     R"("scope_name":"","created_at":"{}","updated_at":"{}"}})",
                                     first->id, first->created_at, first->updated_at));

  // Passing no status lists every item of the scan, whatever its state.
  EXPECT_EQ(list_ingestion_items(conn, "s1", std::nullopt)->size(), 2u);
  // The optional last argument replaces the content along with the status, and the filtered list
  // below shows both changes.
  ASSERT_TRUE(update_ingestion_item_status(conn, second->id, "accepted", std::string("new text")));
  auto accepted = list_ingestion_items(conn, "s1", std::string("accepted"));
  ASSERT_EQ(accepted->size(), 1u);
  EXPECT_EQ(accepted->front().content, "new text");
  EXPECT_TRUE(list_ingestion_items(conn, "s1", std::string("Accepted"))->empty()) << "exact comparison";
  ASSERT_TRUE(update_ingestion_item_status(conn, second->id, "edited", std::nullopt));
  EXPECT_EQ(get_ingestion_item(conn, second->id)->content, "new text") << "no edited text keeps the content";

  // The refused status must leave the item pending, which the deletion count at the end also
  // depends on.
  auto refused = update_ingestion_item_status(conn, first->id, "approved", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Database);
  EXPECT_EQ(get_ingestion_item(conn, first->id)->status, "pending");
  // Both the id and the status are wrong here, and the missing item is what gets reported.
  EXPECT_EQ(update_ingestion_item_status(conn, "nope", "approved", std::nullopt).error().message(),
            "ingestion_item not found: nope");
  EXPECT_EQ(update_ingestion_item_scope(conn, "nope", "domain", "x").error().message(), "ingestion_item not found: nope");
  // Unlike the status, the scope level is stored without being held to a fixed set of words.
  ASSERT_TRUE(update_ingestion_item_scope(conn, first->id, "anything", "Payments"));
  EXPECT_EQ(get_ingestion_item(conn, first->id)->scope_level, "anything");

  // Out-of-range values are the table's to refuse.
  auto bad_confidence = finding("p1", "s1", "doc", "b.md");
  // Just the confidence differs from a valid item, so the refusal is due to 1.5.
  bad_confidence.confidence = 1.5;
  EXPECT_FALSE(create_ingestion_item(conn, bad_confidence));
  EXPECT_FALSE(create_ingestion_item(conn, finding("p1", "s1", "nonsense", "c.md")));
  EXPECT_FALSE(create_ingestion_item(conn, finding("missing", "s1", "doc", "d.md")));

  // Only pending items go, of every scan; reviewed ones stay.
  EXPECT_EQ(*delete_pending_ingestion_items(conn, "p1"), 2);
  // The two deleted were README.md of s1 and other-scan.md of s2. What remains is a.md, whose
  // status is edited. The three refused creations above left no rows to add to either number.
  EXPECT_EQ(list_ingestion_items(conn, "s1", std::nullopt)->size(), 1u);
}

TEST_F(RepoConnectionTest, GapsSelectionAndProcessingMark) {
  // Three gaps share scan s1, and a fourth sits in another project and scan to show what the calls
  // on s1 and p1 must not touch.
  auto a = create_ingestion_gap(conn, "p1", "s1", "doc", "no docs", "[]");
  auto b = create_ingestion_gap(conn, "p1", "s1", "spec", "no specs", R"(["src/"])");
  auto c = create_ingestion_gap(conn, "p1", "s1", "schema", "no schema", "[]");
  auto elsewhere = create_ingestion_gap(conn, "p2", "s2", "doc", "theirs", "[]");
  ASSERT_TRUE(a && b && c && elsewhere);
  nlohmann::ordered_json json = *a;
  // The selection mark is an integer, 0 or 1, and not a JSON boolean.
  EXPECT_EQ(json["selected"], 0);
  EXPECT_EQ(json["suggested_sources"], "[]");
  EXPECT_TRUE(json["processed_at"].is_null());

  // Reads the marks back through the listing, so it sees what was stored and not what the select
  // call was given.
  auto selected_ids = [&](std::string_view scan) {
    std::vector<std::string> ids;
    auto listed = list_ingestion_gaps(conn, scan);
    for (const auto& gap : *listed) {
      if (gap.selected == 1) ids.push_back(gap.id);
    }
    return ids;
  };
  ASSERT_TRUE(select_ingestion_gaps(conn, "s1", {a->id, b->id}));
  // Each call replaces the scan's selection: a and b lose their mark and c gains it. Ids from
  // another scan or unknown ids are passed over without an error.
  ASSERT_TRUE(select_ingestion_gaps(conn, "s1", {c->id, elsewhere->id, "unknown"}));
  EXPECT_EQ(selected_ids("s1"), std::vector<std::string>{c->id});
  EXPECT_TRUE(selected_ids("s2").empty()) << "a gap of another scan is never selected";

  ASSERT_TRUE(mark_ingestion_gap_processed(conn, c->id));
  // This relies on the listing ending with c, the last gap made in s1.
  auto first_mark = list_ingestion_gaps(conn, "s1")->back().processed_at;
  ASSERT_TRUE(first_mark);
  // Two marks could fall in the same millisecond and look equal, so an old time is planted that a
  // second marking would visibly overwrite.
  ASSERT_TRUE(conn.exec("UPDATE ingestion_gap SET processed_at = '2000-01-01T00:00:00.000Z' WHERE id = '" + c->id + "'"));
  ASSERT_TRUE(mark_ingestion_gap_processed(conn, c->id));
  EXPECT_EQ(list_ingestion_gaps(conn, "s1")->back().processed_at, "2000-01-01T00:00:00.000Z") << "the first time stays";

  // The three gaps of s1 belong to one project, which is answered once and not three times. An
  // unknown scan gives an empty list and not an error.
  EXPECT_EQ(*scan_project_ids(conn, "s1"), std::vector<std::string>{"p1"});
  EXPECT_TRUE(scan_project_ids(conn, "unknown")->empty());
  // The count covers all gaps of p1, whether selected, processed or neither, while the gap of p2
  // stays.
  EXPECT_EQ(*delete_ingestion_gaps_for_project(conn, "p1"), 3);
  EXPECT_EQ(list_ingestion_gaps(conn, "s2")->size(), 1u);
}

}  // namespace
}  // namespace quorvane::db::project_import
