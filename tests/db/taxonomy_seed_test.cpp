/*
 * These tests check that the built-in vocabulary is written into `taxonomy_entry` and that seeding
 * again is harmless. The seed works pair by pair: a global row with the same canonical and
 * synonym, whatever its source, domain or active flag, keeps its place, and a pair with no such
 * row is inserted. Opening the database runs the seed, so tests that need an empty table delete
 * the rows first. The whole seed is one unit of work, either alone or nested in a caller's
 * transaction. The totals follow from `default_concepts()`, so a change to that list means
 * changing the numbers here.
 */
#include "db/taxonomy_seed.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>

#include "db/graph_fixture.h"
#include "db/schema.h"

namespace quorvane::db::taxonomy_seed {
namespace {

class TaxonomySeedTest : public testing::GraphTest {
 protected:
  // A failed query or an absent value records a test failure and yields an empty string, so the
  // calling test carries on to its own comparison.
  std::string text(const std::string& sql) {
    auto value = conn.query_optional_text(sql);
    EXPECT_TRUE(value && *value) << sql;
    return value && *value ? **value : std::string();
  }
  // Every row as "canonical/synonym/domain/source/active", in a set: ids differ between runs.
  std::multiset<std::string> snapshot() {
    // A multiset keeps repeated rows, so a pair seeded twice would make two snapshots differ.
    std::multiset<std::string> out;
    auto stmt = conn.prepare(
        "SELECT canonical || '/' || synonym || '/' || COALESCE(domain, '-') || '/' || source || '/' || active || '/' || "
        "COALESCE(project_id, 'global') FROM taxonomy_entry");
    EXPECT_TRUE(stmt);
    while (*stmt->step()) out.insert(*stmt->text(0));
    return out;
  }
};

TEST_F(TaxonomySeedTest, OpeningSeedsTheBuiltInVocabulary) {
  // The fixture's opening ran the seed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 199);
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE project_id IS NULL AND source = 'system' AND active = 1"),
            199);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT canonical) FROM taxonomy_entry"), 20);
  // There are nine fewer distinct synonyms than rows, because some words belong to more than one
  // concept; "middleware" below is one of them.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT synonym) FROM taxonomy_entry"), 190);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT domain) FROM taxonomy_entry"), 10);
  // Each of the 20 concepts also has a row naming itself as synonym, so a lookup by synonym finds
  // the concept's own name too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE canonical = synonym"), 20);
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE synonym <> lower(synonym) OR length(id) <> 32"), 0);
  // Every concept's rows carry its one domain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT canonical FROM taxonomy_entry GROUP BY canonical "
                  "HAVING COUNT(DISTINCT domain) <> 1)"),
            0);
  EXPECT_EQ(text("SELECT group_concat(canonical || ':' || domain, ',') FROM (SELECT canonical, domain FROM taxonomy_entry "
                 "WHERE synonym = 'middleware' ORDER BY canonical)"),
            "api:backend,routing:frontend");
  // Ordering by rowid shows insertion order: the concept's own name first, then its synonyms.
  EXPECT_EQ(text("SELECT group_concat(synonym, ',') FROM (SELECT synonym FROM taxonomy_entry "
                 "WHERE canonical = 'authentication' ORDER BY rowid)"),
            "authentication,auth,login,sign-in,signin,sign-up,signup,session,oauth,sso,jwt,credential,password");

  std::size_t listed = 0;
  // The extra one per concept is its self-named row, which the synonym list does not hold.
  for (const auto& item : default_concepts()) listed += 1 + item.synonyms.size();
  EXPECT_EQ(listed, 199u);
}

TEST_F(TaxonomySeedTest, ReseedingPutsBackDeletedPairsAndKeepsEveryEdit) {
  // Nothing has been edited yet, so the first reseed must leave the rows exactly as they were.
  const auto before = snapshot();
  ASSERT_TRUE(seed_default_taxonomy(conn));
  EXPECT_EQ(snapshot(), before);

  // The id is kept so that the row which returns later can be told from the one deleted.
  const std::string rest_id = text("SELECT id FROM taxonomy_entry WHERE canonical = 'api' AND synonym = 'rest'");
  // Four edits, two outcomes. Deleting a row or renaming its synonym frees the pair, so the seed
  // inserts it again. Changing `active` or `domain` leaves the pair in place, so the edit
  // survives.
  ASSERT_TRUE(conn.exec(R"sql(
DELETE FROM taxonomy_entry WHERE canonical = 'api' AND synonym = 'rest';
UPDATE taxonomy_entry SET active = 0 WHERE canonical = 'database' AND synonym = 'db';
UPDATE taxonomy_entry SET domain = 'mine' WHERE canonical = 'testing' AND synonym = 'mock';
UPDATE taxonomy_entry SET synonym = 'jwt-token' WHERE canonical = 'authentication' AND synonym = 'jwt';
)sql"));
  ASSERT_TRUE(seed_default_taxonomy(conn));
  // From 199, the delete leaves 198, and putting back "rest" and "jwt" gives 200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 200);  // the renamed row plus its pair again
  const std::string new_rest_id = text("SELECT id FROM taxonomy_entry WHERE canonical = 'api' AND synonym = 'rest'");
  EXPECT_NE(new_rest_id, rest_id);
  EXPECT_EQ(count("SELECT active FROM taxonomy_entry WHERE canonical = 'database' AND synonym = 'db'"), 0);
  EXPECT_EQ(text("SELECT domain FROM taxonomy_entry WHERE canonical = 'testing' AND synonym = 'mock'"), "mine");
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE canonical = 'authentication' AND synonym IN ('jwt', 'jwt-token')"),
            2);
}

TEST_F(TaxonomySeedTest, ANonSystemGlobalRowHoldsItsPairAndAProjectRowDoesNot) {
  ASSERT_TRUE(conn.exec(R"sql(
DELETE FROM taxonomy_entry;
INSERT INTO taxonomy_entry (project_id, canonical, synonym, source) VALUES (NULL, 'api', 'rest', 'user');
INSERT INTO taxonomy_entry (project_id, canonical, synonym, source) VALUES ('p1', 'api', 'graphql', 'user');
)sql"));
  ASSERT_TRUE(seed_default_taxonomy(conn));
  // One short of 199, because the user's global api/rest row already holds that pair. The p1 row
  // for "graphql" blocks nothing, so a global system row is added beside it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE source = 'system'"), 198);
  EXPECT_EQ(text("SELECT source FROM taxonomy_entry WHERE synonym = 'rest'"), "user");
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE synonym = 'graphql' AND project_id IS NULL AND source = 'system'"),
            1);
}

TEST_F(TaxonomySeedTest, TheSeedIsOneTransactionAndAFailureWritesNothing) {
  ASSERT_TRUE(conn.exec("DELETE FROM taxonomy_entry"));
  int commits = 0;
  // SQLite calls the hook on each commit. The comma expression counts and then returns 0, since a
  // non-zero result would turn the commit into a rollback.
  sqlite3_commit_hook(
      conn.get(), [](void* counter) { return ++*static_cast<int*>(counter), 0; }, &commits);
  ASSERT_TRUE(seed_default_taxonomy(conn));
  EXPECT_EQ(commits, 1);
  // The hook holds the address of the local `commits`, so it is removed before that variable goes
  // out of scope.
  sqlite3_commit_hook(conn.get(), nullptr, nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 199);

  // A failure part-way (at the 13th concept) leaves the table as it was.
  ASSERT_TRUE(conn.exec(R"sql(
DELETE FROM taxonomy_entry;
CREATE TRIGGER refuse_xss BEFORE INSERT ON taxonomy_entry WHEN NEW.synonym = 'xss' BEGIN SELECT RAISE(ABORT, 'refused'); END;
)sql"));
  auto failed = seed_default_taxonomy(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  // The concepts ahead of the failing one had already been inserted, so zero rows means they were
  // rolled back too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 0);
  // Autocommit being on again shows that the failed seed left no transaction open on the
  // connection.
  EXPECT_TRUE(conn.autocommit());

  // Inside a caller's transaction the seed nests and goes with the caller's rollback.
  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_xss"));
  {
    // `tx` is never committed, so leaving the block rolls it back. The rows are visible inside the
    // block and gone after it, which shows that the nested seed did not commit on its own.
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(seed_default_taxonomy(conn));
    EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 199);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 0);
}

TEST_F(TaxonomySeedTest, EveryOpeningSeedsAgainWithoutDuplicates) {
  ASSERT_TRUE(conn.exec(R"sql(
DELETE FROM taxonomy_entry WHERE synonym = 'rest';
UPDATE taxonomy_entry SET active = 0 WHERE synonym = 'db';
)sql"));
  // The first opening has to restore "rest", the second finds nothing to add; both must end at 199
  // rows.
  for (int opening = 0; opening < 2; ++opening) {
    conn.close();
    auto reopened = Connection::open_read_write((dir / "quorvane.db").string());
    ASSERT_TRUE(reopened);
    conn = std::move(*reopened);
    // Seeding happens here, as part of initialising the schema, not when the connection is opened.
    ASSERT_TRUE(schema::initialize_db(conn));
    EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), 199);
    EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry WHERE synonym = 'rest'"), 1);
    // The row switched off before the loop still holds its pair, so reopening does not switch it
    // on again.
    EXPECT_EQ(count("SELECT active FROM taxonomy_entry WHERE synonym = 'db'"), 0);
  }
}

}  // namespace
}  // namespace quorvane::db::taxonomy_seed
