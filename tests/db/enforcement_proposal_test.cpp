/*
 * Tests the proposal store on the fixture's database: replacing a project's pending set, deciding
 * a proposal, listing, the JSON form, and removal along with the project. Rows mostly go in
 * through replace_pending and are read back through all(), because a new proposal carries no id
 * and the tests must learn the ids from a listing. Decided rows matter as much as pending ones,
 * since a replacement may touch only the latter. Where order counts, created_at is overwritten
 * with fixed times first.
 */
#include "db/enforcement_proposal.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "enforcement/fixture.h"

namespace quorvane::db::enforcement_proposal {
namespace {

using testing::EnforcementDbTest;

// The ref is repeated inside the item text, so a stored row can be traced to its input:
// "constraints[2]" gives "text of constraints[2]". Passing another kind is how a test builds a row
// that the table rejects.
NewProposal new_proposal(const std::string& ref, const std::string& kind = "constraint") {
  return NewProposal{kind, ref, R"({"pattern":"x"})", true, "because", "text of " + ref};
}

class EnforcementProposalStoreTest : public EnforcementDbTest {
 protected:
  // Without a status the list covers every status. A failed listing is recorded as a test failure
  // and comes back as an empty vector, so the test runs on; check the size before indexing.
  std::vector<EnforcementProposal> all(const std::string& project = "p1",
                                       std::optional<std::string> status = std::nullopt) {
    auto listed = list_by_project(conn, project, status);
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<EnforcementProposal>{};
  }
  // Writes the column directly, because a proposal passed to replace_pending has no field for its
  // time. A failed assertion leaves only this helper, not the test that called it.
  void set_created(const std::string& id, const std::string& at) {
    ASSERT_TRUE(conn.execute("UPDATE enforcement_proposal SET created_at = ?1 WHERE id = ?2", at, id));
  }
};

TEST_F(EnforcementProposalStoreTest, ReplacePendingReplacesOnlyThatProjectsPendingSet) {
  ASSERT_TRUE(replace_pending(conn, "p1", "manual", {new_proposal("constraints[0]"), new_proposal("constraints[1]")}));
  ASSERT_TRUE(replace_pending(conn, "p2", "import", {new_proposal("constraints[0]")}));
  auto first = all();
  ASSERT_EQ(first.size(), 2u);
  // One row of each final status is left in p1, which the later replacements must keep. Only their
  // counts are checked, so it doesn't matter which of the two comes first.
  ASSERT_TRUE(set_status(conn, first[0].id, "accepted"));
  ASSERT_TRUE(set_status(conn, first[1].id, "rejected"));
  // This pending row is there to be replaced: if it survived the next call, the pending list would
  // hold three rows instead of two.
  ASSERT_TRUE(replace_pending(conn, "p1", "novicoder", {new_proposal("constraints[5]")}));

  // Two new proposals for one target are both kept: no de-duplication.
  auto stored = replace_pending(conn, "p1", "import", {new_proposal("constraints[2]"), new_proposal("constraints[2]")});
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 2u);
  auto pending = all("p1", "pending");
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& p : pending) {
    EXPECT_EQ(p.target_ref, "constraints[2]");
    EXPECT_EQ(p.source, "import");
    EXPECT_EQ(p.item_text, "text of constraints[2]");
    EXPECT_EQ(p.id.size(), 32u);
  }
  EXPECT_EQ(all("p1", "accepted").size(), 1u);
  EXPECT_EQ(all("p1", "rejected").size(), 1u);
  EXPECT_EQ(all("p2").size(), 1u);

  // An empty list is a valid replacement: it clears the pending set, reports 0 stored, and leaves
  // the accepted and rejected rows in place.
  auto emptied = replace_pending(conn, "p1", "manual", {});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(*emptied, 0u);
  EXPECT_TRUE(all("p1", "pending").empty());
  EXPECT_EQ(all("p1").size(), 2u);
}

TEST_F(EnforcementProposalStoreTest, AFailedInsertKeepsTheOldPendingSetWhole) {
  ASSERT_TRUE(replace_pending(conn, "p1", "manual", {new_proposal("constraints[0]"), new_proposal("constraints[1]")}));
  // The second proposal names a kind the table refuses.
  auto replaced = replace_pending(conn, "p1", "manual", {new_proposal("constraints[2]"), new_proposal("x", "bogus")});
  // The first proposal of the refused call is valid, so the whole replacement must be undone as
  // one unit; otherwise constraints[2] could stay behind or the old pair be lost.
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), ErrorKind::Database);
  auto pending = all();
  ASSERT_EQ(pending.size(), 2u);
  // The size alone proves little here, as the old set and the refused one both have two rows. The
  // refs tell them apart.
  EXPECT_NE(pending[0].target_ref, "constraints[2]");
  EXPECT_NE(pending[1].target_ref, "constraints[2]");
  // A refused source word is a database error too, and the connection is usable afterwards.
  ASSERT_FALSE(replace_pending(conn, "p1", "Manual", {new_proposal("constraints[3]")}));
  EXPECT_EQ(all().size(), 2u);
  // Autocommit is on only when no transaction is open, so this shows that the failed calls left
  // none behind to swallow later writes.
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(EnforcementProposalStoreTest, SetStatusTakesOnlyTheTwoFinalWords) {
  ASSERT_TRUE(replace_pending(conn, "p1", "manual", {new_proposal("constraints[0]")}));
  const std::string id = all()[0].id;
  // A proposal can't be put back to pending through set_status, and the match is case-sensitive.
  for (std::string word : {"pending", "Accepted", ""}) {
    auto refused = set_status(conn, id, word);
    ASSERT_FALSE(refused) << word;
    EXPECT_EQ(refused.error().message(),
              "invalid enforcement proposal status '" + word + "': must be accepted or rejected");
    EXPECT_EQ(refused.error().hint(), ErrorHint::Invalid);
  }
  EXPECT_EQ(all()[0].status, "pending");
  // The word is valid here, so the error can come only from the unknown id. Its hint differs from
  // the one for a bad word, which lets a caller tell the two cases apart.
  auto missing = set_status(conn, "nope", "accepted");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "enforcement proposal not found: nope");
  EXPECT_EQ(missing.error().hint(), ErrorHint::NotFound);
  auto accepted = set_status(conn, id, "accepted");
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->status, "accepted");
  EXPECT_FALSE(get_proposal(conn, "nope"));
}

TEST_F(EnforcementProposalStoreTest, ListsAreNewestFirstAndFilterByExactStatus) {
  ASSERT_TRUE(replace_pending(conn, "p1", "manual",
                              {new_proposal("constraints[0]"), new_proposal("constraints[1]"), new_proposal("constraints[2]")}));
  auto rows = all();
  ASSERT_EQ(rows.size(), 3u);
  // Ids are looked up by target ref, so that nothing depends on the order in which rows of a
  // single call are listed.
  std::map<std::string, std::string> ids;
  for (const auto& p : rows) ids[p.target_ref] = p.id;
  // The times are deliberately out of step with insertion. Newest first gives 1 (3 March), 2 (2
  // March), 0 (1 March), which is neither the insertion order nor its reverse.
  set_created(ids["constraints[0]"], "2026-03-01T00:00:00.000Z");
  set_created(ids["constraints[1]"], "2026-03-03T00:00:00.000Z");
  set_created(ids["constraints[2]"], "2026-03-02T00:00:00.000Z");
  ASSERT_TRUE(set_status(conn, ids["constraints[0]"], "accepted"));

  std::vector<std::string> order;
  for (const auto& p : all()) order.push_back(p.target_ref);
  EXPECT_EQ(order, (std::vector<std::string>{"constraints[1]", "constraints[2]", "constraints[0]"}));
  auto accepted = all("p1", "accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].target_ref, "constraints[0]");
  // An unknown status word matches nothing but is no error, unlike in set_status; all() would fail
  // the test on an error.
  EXPECT_TRUE(all("p1", "Accepted").empty());
  EXPECT_TRUE(all("p1", "").empty());
  EXPECT_TRUE(all("unknown").empty());
}

TEST_F(EnforcementProposalStoreTest, JsonFormCarriesThePayloadAsTextAndOldRowsReadAnEmptyItemText) {
  // A row written as before item_text existed takes the column's default.
  ASSERT_TRUE(conn.exec("INSERT INTO enforcement_proposal (id, project_id, target_kind, target_ref, payload, "
                        "enforceable, source, created_at) VALUES ('old', 'p1', 'phase', 'ph', "
                        "'{\"path_globs\":[\"a\"]}', 0, 'import', '2026-01-01T00:00:00.000Z')"));
  auto p = get_proposal(conn, "old");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->item_text, "");
  EXPECT_FALSE(p->enforceable);
  EXPECT_EQ(p->reason, "");
  // The INSERT names no status, so a row written without one counts as pending.
  EXPECT_EQ(p->status, "pending");
  // ordered_json keeps keys in the order they were added, so the comparison fixes the key order
  // too. The payload's inner quotes are escaped because it is a string value, not a nested object.
  EXPECT_EQ(nlohmann::ordered_json(*p).dump(),
            R"({"id":"old","project_id":"p1","target_kind":"phase","target_ref":"ph",)"
            R"("payload":"{\"path_globs\":[\"a\"]}","enforceable":false,"reason":"","status":"pending",)"
            R"("source":"import","created_at":"2026-01-01T00:00:00.000Z","item_text":""})");
}

TEST_F(EnforcementProposalStoreTest, ProposalsGoWithTheirProject) {
  ASSERT_TRUE(replace_pending(conn, "p1", "manual", {new_proposal("constraints[0]")}));
  // The project is deleted with plain SQL, so the database itself has to remove the proposals; no
  // store function is called to do it.
  ASSERT_TRUE(conn.exec("DELETE FROM project WHERE id = 'p1'"));
  EXPECT_EQ(count("SELECT count(*) FROM enforcement_proposal"), 0);
}

}  // namespace
}  // namespace quorvane::db::enforcement_proposal
