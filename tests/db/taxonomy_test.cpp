/*
 * Checks the taxonomy store against a real database connection: creating, listing, updating and
 * deleting entries, then expanding a token into the words of its concepts and looking up its
 * domain. Rows are global or belong to one project, and a project sees the global rows together
 * with its own. Some tests build on the vocabulary already present in the fixture's database, so
 * their expected words and counts depend on those rows. The last test uses the expansion query as
 * the reference for the in-memory Vocabulary.
 */
#include "db/taxonomy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/graph_fixture.h"

namespace quorvane::db::taxonomy {
namespace {

using Words = std::vector<std::string>;

class TaxonomyTest : public testing::GraphTest {
 protected:
  // A refused creation is recorded as a non-fatal failure and an empty entry comes back, because
  // the fatal ASSERT macros cannot be used in a function that returns a value. The calling test
  // therefore carries on after a failure.
  TaxonomyEntry create(const std::optional<std::string>& project, const std::string& canonical,
                       const std::string& synonym, const std::optional<std::string>& domain = std::nullopt,
                       const std::optional<std::string>& source = std::nullopt) {
    auto created = create_taxonomy_entry(conn, project, canonical, synonym, domain, source);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : TaxonomyEntry{};
  }
  // Renders each row as scope:canonical/synonym, with "-" for a global row, so order and scope are
  // compared at once. A row of p1 with canonical a and synonym p becomes "p1:a/p".
  static Words pairs(const std::vector<TaxonomyEntry>& entries) {
    Words out;
    for (const auto& e : entries) out.push_back(e.project_id.value_or("-") + ":" + e.canonical + "/" + e.synonym);
    return out;
  }
  // Finds global rows only. A failed query and a missing row both come back as nullopt, so callers
  // assert on the result before using it.
  std::optional<std::string> id_of(const std::string& canonical, const std::string& synonym) {
    auto id = conn.query_optional_text(
        "SELECT id FROM taxonomy_entry WHERE project_id IS NULL AND canonical = ?1 AND synonym = ?2", canonical, synonym);
    return id ? *id : std::nullopt;
  }
};

TEST_F(TaxonomyTest, ListsByScopeAndDomainInByteOrder) {
  // The expected lists below are exact, so the built-in rows have to go first.
  ASSERT_TRUE(conn.exec("DELETE FROM taxonomy_entry"));
  create(std::nullopt, "b", "x", "d1");
  create(std::nullopt, "B", "y");
  create(std::nullopt, "a", "z", "d2");
  // Entries are created active, so switching one off takes a second call. It still appears as
  // "-:a/y" below: listing does not filter on the active flag.
  auto inactive = create(std::nullopt, "a", "y", "d1");
  ASSERT_TRUE(update_taxonomy_entry(conn, inactive.id, std::nullopt, std::nullopt, std::nullopt, false));
  create("p1", "a", "p", "d1");
  create("p2", "a", "q", "d1");

  struct Case {
    std::optional<std::string> project;
    std::optional<std::string> domain;
    Words expected;
  };
  // Uppercase B (0x42) sorts before lowercase a (0x61), which a case-insensitive order would not
  // do. An unknown project gets the global rows rather than an error, and p2's row shows up in
  // none of the lists. An empty domain is a real filter that matches nothing here, while an absent
  // one turns the filter off.
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"-:B/y", "-:a/y", "-:a/z", "-:b/x"}},
      {std::nullopt, "d1", {"-:a/y", "-:b/x"}},
      {"p1", std::nullopt, {"-:B/y", "p1:a/p", "-:a/y", "-:a/z", "-:b/x"}},
      {"p1", "d1", {"p1:a/p", "-:a/y", "-:b/x"}},
      {"nobody", std::nullopt, {"-:B/y", "-:a/y", "-:a/z", "-:b/x"}},
      {std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.value_or("(none)") + " " + c.domain.value_or("(none)"));
    auto listed = list_taxonomy(conn, c.project, c.domain);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(pairs(*listed), c.expected);
  }
}

TEST_F(TaxonomyTest, CreateStoresWhatItIsGivenOrRefusesAndWritesNothing) {
  // The surrounding spaces must survive, since the conflict case below relies on the pair being
  // stored untrimmed.
  auto plain = create(std::nullopt, " Api ", "webhook ");
  EXPECT_EQ(plain.id.size(), 32u);
  EXPECT_EQ(plain.canonical, " Api ");
  EXPECT_EQ(plain.synonym, "webhook ");
  EXPECT_EQ(plain.source, "user");
  EXPECT_TRUE(plain.active);
  EXPECT_FALSE(plain.project_id);
  EXPECT_FALSE(plain.domain);
  // An empty domain is stored as an empty string and stays distinct from an absent one.
  EXPECT_EQ(create("p1", "api", "webhook", "", "inferred").domain, std::optional<std::string>(""));

  // Taken after the successful creations, so any row written by a refused call changes the count.
  const int64_t rows = count("SELECT COUNT(*) FROM taxonomy_entry");
  struct Case {
    std::optional<std::string> project;
    std::string canonical;
    std::optional<std::string> source;
    std::string message;
    ErrorHint hint;
  };
  // Sources are matched by case, and an empty one is refused rather than replaced by the default.
  // The double space in the last message is the message's own space followed by the one that
  // starts " Api ".
  const Case cases[] = {
      {std::nullopt, "api", "User", "invalid source 'User': must be system, user, or inferred", ErrorHint::Invalid},
      {std::nullopt, "api", "", "invalid source '': must be system, user, or inferred", ErrorHint::Invalid},
      {"ghost", "api", std::nullopt, "project not found: ghost", ErrorHint::NotFound},
      {std::nullopt, " Api ", std::nullopt, "taxonomy entry already exists:  Api /webhook ", ErrorHint::Conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The first three cases use the new synonym "hook", so only the source or the project can
    // cause the refusal. The last repeats the pair stored above.
    auto refused = create_taxonomy_entry(conn, c.project, c.canonical, c.canonical == "api" ? "hook" : "webhook ",
                                         std::nullopt, c.source);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().hint(), c.hint);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_entry"), rows);
}

TEST_F(TaxonomyTest, UpdateKeepsWhatIsAbsentAndDeleteReportsMissingRows) {
  auto entry = create(std::nullopt, "api", "webhook", "backend");
  auto same = update_taxonomy_entry(conn, entry.id, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, entry);

  // An absent argument keeps the stored value, here the synonym, while an empty domain overwrites
  // "backend".
  auto changed = update_taxonomy_entry(conn, entry.id, "api2", std::nullopt, "", false);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->canonical, "api2");
  EXPECT_EQ(changed->synonym, "webhook");
  EXPECT_EQ(changed->domain, std::optional<std::string>(""));
  EXPECT_FALSE(changed->active);
  EXPECT_EQ(changed->source, entry.source);
  EXPECT_EQ(changed->created_at, entry.created_at);

  // Onto a pair the scope already holds: refused, the row unchanged.
  auto clash = update_taxonomy_entry(conn, entry.id, "api", "rest", std::nullopt, std::nullopt);
  // The pair api/rest is not created in this test; it comes from the built-in global rows.
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().hint(), ErrorHint::Conflict);
  EXPECT_EQ(**get_taxonomy_entry(conn, entry.id), *changed);

  // The second round checks that a failed update leaves nothing behind that alters the next
  // answer.
  for (int round = 0; round < 2; ++round) {
    auto missing = update_taxonomy_entry(conn, "nope", "x", std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "taxonomy_entry not found: nope");
  }
  ASSERT_TRUE(delete_taxonomy_entry(conn, entry.id));
  auto again = delete_taxonomy_entry(conn, entry.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "taxonomy_entry not found: " + entry.id);
  // Reading a missing row succeeds with an empty optional, unlike update and delete, which return
  // an error. The single dereference reaches that optional.
  EXPECT_FALSE(*get_taxonomy_entry(conn, entry.id));
}

TEST_F(TaxonomyTest, ExpansionOverTheBuiltInVocabulary) {
  const Words authentication = {"authentication", "auth", "login", "sign-in", "signin", "sign-up", "signup",
                                "session", "oauth", "sso", "jwt", "credential", "password"};
  struct Case {
    std::string token;
    Words expected;
  };
  // Matching is by case, and a token without a match gives an empty list, not the token itself.
  // "routes" draws words from two concepts, api to middleware and then routing to link, yet is
  // listed once.
  const Case cases[] = {
      {"auth", authentication},
      {"authentication", authentication},
      {"Auth", {}},
      {"nothing", {}},
      {"routes",
       {"api", "endpoints", "routes", "handlers", "rest", "graphql", "rpc", "backend", "server", "controller",
        "middleware", "routing", "router", "navigation", "path", "url", "redirect", "link"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto words = expand_token(conn, c.token, "p1");
    ASSERT_TRUE(words) << words.error();
    EXPECT_EQ(*words, c.expected);
  }
}

TEST_F(TaxonomyTest, ProjectRowsJoinTheirConceptForThatProjectOnly) {
  create("p1", "authentication", "identity", "trust");
  auto for_p1 = expand_token(conn, "identity", "p1");
  ASSERT_TRUE(for_p1);
  // The 13 built-in authentication words plus the project's "identity".
  ASSERT_EQ(for_p1->size(), 14u);
  // The project's own word comes ahead of the global ones, whichever word of the concept was asked
  // for.
  EXPECT_EQ(for_p1->front(), "identity");
  auto auth_p1 = expand_token(conn, "jwt", "p1");
  ASSERT_TRUE(auth_p1);
  EXPECT_EQ(auth_p1->front(), "identity");
  auto for_p2 = expand_token(conn, "identity", "p2");
  ASSERT_TRUE(for_p2);
  EXPECT_TRUE(for_p2->empty());

  // A project row's domain wins over the global one; an unknown word has none.
  create("p1", "tokens", "jwt", "identity-domain");
  EXPECT_EQ(*lookup_domain_for_token(conn, "jwt", "p1"), std::optional<std::string>("identity-domain"));
  EXPECT_EQ(*lookup_domain_for_token(conn, "jwt", "p2"), std::optional<std::string>("security"));
  EXPECT_EQ(*lookup_domain_for_token(conn, "unheard", "p1"), std::nullopt);
  // The project has no row for this word, so the global domain answers.
  EXPECT_EQ(*lookup_domain_for_token(conn, "middleware", "p1"), std::optional<std::string>("backend"));
}

TEST_F(TaxonomyTest, AnInactiveRowNeitherMatchesNorContributes) {
  auto db_id = id_of("database", "db");
  ASSERT_TRUE(db_id);
  ASSERT_TRUE(update_taxonomy_entry(conn, *db_id, std::nullopt, std::nullopt, std::nullopt, false));
  // The concept's other rows are still active, but the token's own row is not, so nothing matches.
  auto db_words = expand_token(conn, "db", "p1");
  ASSERT_TRUE(db_words);
  EXPECT_TRUE(db_words->empty());
  auto sql_words = expand_token(conn, "sql", "p1");
  ASSERT_TRUE(sql_words);
  EXPECT_EQ(sql_words->size(), 11u);
  EXPECT_EQ(std::count(sql_words->begin(), sql_words->end(), "db"), 0);
  EXPECT_EQ(*lookup_domain_for_token(conn, "db", "p1"), std::nullopt);
}

// The in-memory expansion must answer what the query answers, word for word and in order, for
// project and global rows, inactive rows, words both scopes carry and words of other projects.
TEST_F(TaxonomyTest, VocabularyExpandsAsTheQueryDoes) {
  create("p1", "authentication", "identity", "trust");
  create("p1", "authentication", "auth");  // a word the global concept already carries
  create("p1", "ledger", "ledger");
  create("p1", "ledger", "books");
  create("p1", "ledger", "jwt");  // the token in two concepts
  create("p2", "ledger", "journal");
  create(std::nullopt, "ledger", "accounts");
  auto inactive = create("p1", "ledger", "tally");
  ASSERT_TRUE(update_taxonomy_entry(conn, inactive.id, std::nullopt, std::nullopt, std::nullopt, false));
  auto db_id = id_of("database", "db");
  ASSERT_TRUE(db_id);
  ASSERT_TRUE(update_taxonomy_entry(conn, *db_id, std::nullopt, std::nullopt, std::nullopt, false));

  // Covers words from one scope, from both, from another project and from inactive rows, along
  // with a case mismatch, the empty string and an unknown word.
  const std::string tokens[] = {"auth",  "identity", "jwt",  "ledger", "books",   "journal", "accounts",
                                "tally", "db",       "sql",  "routes", "Auth",    "",        "nothing"};
  for (const std::string project : {"p1", "p2", "p3"}) {
    // One read serves all the tokens of a project, so it has to follow the writes above. p3 has no
    // rows and sees the global vocabulary alone.
    auto vocabulary = Vocabulary::read(conn, project);
    ASSERT_TRUE(vocabulary) << vocabulary.error();
    for (const auto& token : tokens) {
      SCOPED_TRACE(project + "/" + token);
      auto expected = expand_token(conn, token, project);
      ASSERT_TRUE(expected) << expected.error();
      EXPECT_EQ(vocabulary->expand(token), *expected);
    }
  }
  // The fixture really exercises both scopes and the shared word.
  auto ledger = Vocabulary::read(conn, "p1");
  ASSERT_TRUE(ledger);
  // Project words come first, then the global "accounts"; the inactive "tally" and p2's "journal"
  // are left out. Although "jwt" also belongs to authentication, expansion stops at the concepts
  // that hold "books".
  EXPECT_EQ(ledger->expand("books"), (Words{"ledger", "books", "jwt", "accounts"}));
  // A word both scopes carry counts as the project's, placed by its earliest row.
  const Words identity = ledger->expand("identity");
  // Keeps begin() + 3 below within the list.
  ASSERT_GE(identity.size(), 3u);
  // The built-in row for "auth" is older than p1's "identity" row, so "auth" leads the project
  // words. "authentication" follows as a global word.
  EXPECT_EQ(Words(identity.begin(), identity.begin() + 3), (Words{"auth", "identity", "authentication"}));
}

}  // namespace
}  // namespace quorvane::db::taxonomy
