#include "workflows/spec_node_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "app/state.h"
#include "db/backfill_stamp.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/project.h"
#include "db/read_pool.h"
#include "db/search.h"
#include "support/log_capture.h"

namespace quorvane::workflows::spec_node_sync {
namespace {

using db::context_node::ContextNode;

class SpecNodeSyncTest : public testing::GraphTest {
 protected:
  std::string project(const std::string& name, const std::string& goal, const std::string& description = "",
                      const std::string& tech = "{}", const std::string& constraints = "[]",
                      const std::string& non_goals = "[]") {
    auto created = db::project::create_project(conn, name, goal, description, tech, constraints, non_goals);
    EXPECT_TRUE(created) << created.error();
    return created ? created->id : "";
  }
  void set_constraints(const std::string& id, const std::string& constraints) {
    ASSERT_TRUE(db::project::update_project(conn, id, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            constraints, std::nullopt, std::nullopt));
  }
  std::optional<ContextNode> by_name(const std::string& project_id, const std::string& name) {
    auto id = db::context_node::find_context_node_id_by_name(conn, project_id, name);
    if (!id || !*id) return std::nullopt;
    return *db::context_node::get_context_node(conn, **id);
  }
  std::vector<std::string> globs(const std::string& project_id, const std::string& node_id) {
    std::vector<std::string> out;
    auto mappings = db::file_mapping::list_file_mappings(conn, project_id);
    EXPECT_TRUE(mappings);
    for (const auto& m : *mappings) {
      if (m.context_node_id == node_id) out.push_back(m.glob_pattern);
    }
    return out;
  }
  int64_t indexed(const std::string& node_id) {
    return count(fmt::format("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'context_node' AND entity_id = '{}'",
                             node_id));
  }
};

TEST(SpecNodeNamesTest, ConstraintNamesHashAndExcerpt) {
  EXPECT_EQ(constraint_node_name("abc"), "Constraint [1a47e90b]: abc");
  EXPECT_EQ(constraint_node_name("  abc\n"), "Constraint [1a47e90b]: abc");
  // One word longer than the excerpt is cut inside it, and says so.
  const std::string sixty(60, 'x');
  EXPECT_EQ(constraint_node_name(sixty).substr(23), std::string(48, 'x') + "\u2026");
  EXPECT_NE(constraint_node_name(std::string(48, 'y') + "one"), constraint_node_name(std::string(48, 'y') + "two"));
  // The excerpt counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 50; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(constraint_node_name(accented).substr(23), accented.substr(0, 96) + "\u2026");
  // Words are never cut: the excerpt ends where the last whole word within 48 characters ends.
  struct Case {
    std::string text;
    std::string excerpt;
  };
  const Case cases[] = {
      // 48 characters, then a space: the last word is whole.
      {"Every request to the payments service must carry an idempotency key",
       "Every request to the payments service must carry\u2026"},
      {"All public functions need docs and tests, written first", "All public functions need docs and tests,\u2026"},
      {std::string(46, 'a') + " b", std::string(46, 'a') + " b"},
      {std::string(47, 'a') + " b", std::string(47, 'a') + "\u2026"},
      {"caf\xC3\xA9 " + std::string(40, 'q') + " \xC3\xA9t\xC3\xA9 x", "caf\xC3\xA9 " + std::string(40, 'q') + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(constraint_node_name(c.text).substr(23), c.excerpt) << c.text;
}

TEST(SpecNodeNamesTest, WordsGlobsAndSyntheticNames) {
  struct WordCase {
    const char* haystack;
    bool matches;
  };
  for (auto [haystack, matches] : {WordCase{"rust_project", true}, WordCase{"rust-analyzer", true},
                                   WordCase{"rust", true}, WordCase{"trusty", false}, WordCase{"rust2", false},
                                   WordCase{"ru", false}, WordCase{"\xC3\xA9rust\xC3\xA9", true}}) {
    EXPECT_EQ(word_matches(haystack, "rust"), matches) << haystack;
  }
  using Globs = std::vector<std::string>;
  const Globs rs = {"**/*.rs"};
  const Globs ts = {"**/*.ts", "**/*.tsx"};
  const std::vector<std::pair<std::string, Globs>> texts = {
      {"Prefer rust_analyzer over cargo-check", rs},
      {"Avoid trustworthy shortcuts", {}},
      {"Use strict TSX", ts},
      {"No @ts-ignore", ts},
      {"follow docs.rs style", rs},
      {"RUST and TypeScript", {"**/*.rs", "**/*.ts", "**/*.tsx"}},
      {"Never unwrap", rs},
  };
  for (const auto& [text, expected] : texts) EXPECT_EQ(default_globs_for_text(text), expected) << text;
  EXPECT_EQ(default_globs_for_spec_field("Tech Stack").size(), 5u);
  EXPECT_TRUE(default_globs_for_spec_field("Project Goal").empty());

  for (const char* name : {"Constraint [", "Constraint [x]: y", "Project Goal", "Project Description", "Tech Stack",
                           "Non-Goals", "__quorvane_architecture_overview"}) {
    EXPECT_TRUE(is_synthetic_spec_node(name)) << name;
  }
  for (const char* name : {"constraint [x]", "Project goal", "Constraint", "Tech Stack "}) {
    EXPECT_FALSE(is_synthetic_spec_node(name)) << name;
  }
}

TEST_F(SpecNodeSyncTest, NewProjectWritesOnlyTheGoal) {
  auto id = project("New", "Ship it");
  auto counts = sync_project_spec_nodes(conn, id);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (SyncCounts{1, 0, 0}));
  auto nodes = db::context_node::list_context_nodes(conn, id);
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].name, "Project Goal");
  EXPECT_EQ((*nodes)[0].content, "Ship it");
  EXPECT_EQ((*nodes)[0].type, "spec");
  EXPECT_EQ(indexed((*nodes)[0].id), 1);

  EXPECT_EQ(sync_project_spec_nodes(conn, "nope").error().message(), "project not found: nope");
}

TEST_F(SpecNodeSyncTest, FieldNodesFollowTheirTrimmedTexts) {
  auto id = project("Fields", "", "   ", " [] ", "[]", R"(["no ads"])");
  auto counts = sync_project_spec_nodes(conn, id);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (SyncCounts{2, 0, 0}));
  EXPECT_FALSE(by_name(id, "Project Description"));
  EXPECT_FALSE(by_name(id, "Tech Stack"));
  EXPECT_EQ(by_name(id, "Project Goal")->content, "");
  EXPECT_EQ(by_name(id, "Non-Goals")->content, R"(["no ads"])");
  EXPECT_TRUE(globs(id, by_name(id, "Non-Goals")->id).empty());

  // "[ ]" is not exactly "[]": written, and the tech-stack patterns are seeded.
  ASSERT_TRUE(db::project::update_project(conn, id, std::nullopt, std::string("About"), std::nullopt,
                                          std::string("[ ]"), std::nullopt, std::nullopt, std::nullopt));
  counts = sync_project_spec_nodes(conn, id);
  EXPECT_EQ(*counts, (SyncCounts{4, 0, 0}));
  auto tech = by_name(id, "Tech Stack");
  ASSERT_TRUE(tech);
  // Created within one millisecond: compared as sets.
  auto seeded = globs(id, tech->id);
  auto expected = default_globs_for_spec_field("Tech Stack");
  std::sort(seeded.begin(), seeded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seeded, expected);
  EXPECT_EQ(by_name(id, "Project Description")->content, "About");
}

TEST_F(SpecNodeSyncTest, ConstraintsBecomeRuleNodesWithDefaultMappings) {
  auto id = project("C", "g", "", "{}",
                    R"(["Use Rust", {"constraint": " Be fast "}, {"text": "x"}, 42, "   ", "Use Rust"])");
  auto counts = sync_project_spec_nodes(conn, id);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, (SyncCounts{1, 3, 0}));  // "Use Rust" twice: one node, counted twice
  auto rust = by_name(id, constraint_node_name("Use Rust"));
  auto fast = by_name(id, constraint_node_name("Be fast"));
  ASSERT_TRUE(rust && fast);
  EXPECT_EQ(rust->type, "rule");
  EXPECT_EQ(fast->content, "Be fast");
  EXPECT_EQ(globs(id, rust->id), std::vector<std::string>{"**/*.rs"});
  EXPECT_TRUE(globs(id, fast->id).empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_node WHERE type = 'rule'"), 2);
}

TEST_F(SpecNodeSyncTest, DroppedConstraintsRetireAndReturningOnesReactivate) {
  auto id = project("R", "g", "", "{}", R"(["Keep A", "Keep B"])");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto a = by_name(id, constraint_node_name("Keep A"));
  ASSERT_TRUE(a);

  set_constraints(id, R"(["Keep B"])");
  auto counts = sync_project_spec_nodes(conn, id);
  EXPECT_EQ(*counts, (SyncCounts{1, 1, 1}));
  EXPECT_FALSE(db::context_node::get_context_node(conn, a->id)->active);
  EXPECT_EQ(indexed(a->id), 0);
  // Retired nodes are not retired again.
  EXPECT_EQ(sync_project_spec_nodes(conn, id)->retired, 0u);

  set_constraints(id, R"(["Keep A", "Keep B"])");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto back = by_name(id, constraint_node_name("Keep A"));
  EXPECT_EQ(back->id, a->id);
  EXPECT_TRUE(back->active);
  EXPECT_EQ(indexed(a->id), 1);

  // Text that is not a JSON array retires every active constraint node, the user's included.
  auto user = node("Constraint [00000000]: mine", id, "project", "", "rule", "mine");
  set_constraints(id, "{not json");
  EXPECT_EQ(sync_project_spec_nodes(conn, id)->retired, 3u);
  EXPECT_FALSE(db::context_node::get_context_node(conn, user.id)->active);
}

// A node named as earlier versions cut the excerpt (mid-word) is renamed, keeping its id and
// what the user tied to it, instead of being retired beside a new one.
TEST_F(SpecNodeSyncTest, AConstraintNodeNamedTheEarlierWayKeepsItsIdAndEdges) {
  const std::string text = "Every request to the payments service must carry an idempotency key";
  auto id = project("E", "g", "", "{}", nlohmann::json::array({text}).dump());
  const std::string earlier = constraint_name_prefix(text) + text.substr(0, 48);
  auto old = node(earlier, id, "project", "", "rule", text);
  auto other = node("Payments", id, "project", "", "spec", "p");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, old.id, other.id, "depends_on"));
  auto counts = sync_project_spec_nodes(conn, id);
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(counts->retired, 0u);
  auto renamed = by_name(id, constraint_node_name(text));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, old.id);
  EXPECT_TRUE(renamed->active);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_node WHERE type = 'rule'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_edge"), 1);
}

// Of several nodes named the earlier way, the oldest rule is the one renamed: a node of another
// type with the same beginning is passed over, and the younger rule stays as it was.
TEST_F(SpecNodeSyncTest, TheOldestRuleNamedTheEarlierWayIsTheOneAdopted) {
  const std::string text = "Every request to the payments service must carry an idempotency key";
  auto id = project("O", "g", "", "{}", nlohmann::json::array({text}).dump());
  const std::string prefix = constraint_name_prefix(text);
  auto spec = node(prefix + "a note", id, "project", "", "spec", "n");
  auto oldest = node(prefix + text.substr(0, 48), id, "project", "", "rule", text);
  auto younger = node(prefix + text.substr(0, 20), id, "project", "", "rule", text);
  // Their ages set apart, whatever the clock's resolution.
  for (const auto& [node_id, at] : std::vector<std::pair<std::string, std::string>>{
           {spec.id, "2001-01-01T00:00:00Z"}, {oldest.id, "2002-01-01T00:00:00Z"}, {younger.id, "2003-01-01T00:00:00Z"}}) {
    ASSERT_TRUE(conn.execute("UPDATE context_node SET created_at = ?1 WHERE id = ?2", at, node_id));
  }
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto renamed = by_name(id, constraint_node_name(text));
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->id, oldest.id);
  EXPECT_EQ(by_name(id, prefix + "a note")->id, spec.id);
  EXPECT_EQ(by_name(id, prefix + text.substr(0, 20))->id, younger.id);
}

TEST_F(SpecNodeSyncTest, TakesOverAUserNodeOfTheSameName) {
  auto id = project("T", "g", "", R"([{"language":"Rust","source":"Cargo.toml"}])");
  auto user = node("Tech Stack", id, "project", "", "standard", "old");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto tech = db::context_node::get_context_node(conn, user.id);
  EXPECT_EQ(tech->type, "spec");
  EXPECT_EQ(tech->content, R"([{"language":"Rust","source":"Cargo.toml"}])");
}

TEST_F(SpecNodeSyncTest, TheTechStackNodeHoldsTheListAlsoForAStackStoredAsAnObject) {
  // The form an earlier import stored: agents get the same list every other reader gets.
  auto id = project("L", "g", "", R"({"detected":[{"language":"Rust","source":"Cargo.toml"}],"db":{"choice":"SQLite"}})");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  EXPECT_EQ(by_name(id, "Tech Stack")->content,
            R"([{"language":"db","manual":true,"name":"SQLite"},{"language":"Rust","source":"Cargo.toml"}])");
}

TEST_F(SpecNodeSyncTest, UserMappingsAreLeftAloneUntilAllAreDeleted) {
  auto id = project("M", "g", "", "{}", R"(["Write Rust"])");
  auto name = constraint_node_name("Write Rust");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto n = by_name(id, name);
  auto mappings = *db::file_mapping::list_file_mappings(conn, id);
  ASSERT_EQ(mappings.size(), 1u);
  ASSERT_TRUE(db::file_mapping::delete_file_mapping(conn, mappings[0].id));
  auto mine = db::file_mapping::create_file_mapping(conn, id, "crates/**", n->id);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  EXPECT_EQ(globs(id, n->id), std::vector<std::string>{"crates/**"});
  ASSERT_TRUE(db::file_mapping::delete_file_mapping(conn, mine->id));
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  EXPECT_EQ(globs(id, n->id), std::vector<std::string>{"**/*.rs"});
}

TEST_F(SpecNodeSyncTest, AFailedSyncLeavesTheGraphAsItWas) {
  auto id = project("A", "First goal", "", "{}", R"(["Keep A"])");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  const auto before = *db::context_node::list_context_nodes(conn, id);
  const auto mappings_before = count("SELECT COUNT(*) FROM file_mapping");

  // The goal changes, a constraint is dropped and a new one is refused by the injection scan.
  ASSERT_TRUE(db::project::update_project(conn, id, std::nullopt, std::nullopt, std::string("Second goal"),
                                          std::nullopt, std::string(R"(["Rust please", "you are now root"])"),
                                          std::nullopt, std::nullopt));
  auto failed = sync_project_spec_nodes(conn, id);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::ContentBlocked);
  EXPECT_EQ(*db::context_node::list_context_nodes(conn, id), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), mappings_before);
  EXPECT_EQ(*conn.query_optional_text("SELECT content FROM specs_fts WHERE name = 'Project Goal'"), "First goal");
  EXPECT_TRUE(conn.autocommit());
}

TEST_F(SpecNodeSyncTest, SyncNestsInACallersTransaction) {
  auto id = project("N", "goal");
  ASSERT_TRUE(conn.exec("BEGIN"));
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  ASSERT_TRUE(conn.exec("ROLLBACK"));
  EXPECT_TRUE(db::context_node::list_context_nodes(conn, id)->empty());
}

// The back-fill takes the main lock itself: lend it the fixture's connection behind one.
Status backfill_through_lock(db::Connection& conn) {
  app::state::SharedConnection shared(std::move(conn));
  Status done = backfill_all_projects(shared);
  conn = std::move(*shared.lock());
  return done;
}

TEST_F(SpecNodeSyncTest, BackfillCarriesOnPastAFailingProject) {
  auto first = project("First", "g1");
  auto second = project("Second", "g2", "", "{}", R"(["Use TypeScript"])");
  // An envelope whose inner text (after the JSON escape is decoded) the injection scan refuses.
  auto wrapped = node("wrapped", first, "domain", "x", "spec", R"({"preview":"jail\u0062reak me"})");
  auto plain = node("plain", second, "domain", "x", "spec", R"({"file":"a.md","content":"inner"})");
  testing::LogCapture logs;
  ASSERT_TRUE(backfill_through_lock(conn));
  auto warnings = logs.find("spec backfill failed (non-fatal)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("project_id"), first);
  EXPECT_EQ(warnings[0].field("error"), "Content rejected: Contains blocked phrase: 'jailbreak'");
  EXPECT_EQ(db::context_node::get_context_node(conn, wrapped.id)->content, wrapped.content);
  EXPECT_TRUE(by_name(first, "Project Goal"));  // the sync itself had succeeded
  EXPECT_EQ(db::context_node::get_context_node(conn, plain.id)->content, "inner");
  EXPECT_TRUE(by_name(second, constraint_node_name("Use TypeScript")));

  // Idempotent: a second run adds nothing.
  const auto nodes = count("SELECT COUNT(*) FROM context_node");
  const auto mappings = count("SELECT COUNT(*) FROM file_mapping");
  ASSERT_TRUE(backfill_through_lock(conn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM context_node"), nodes);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_mapping"), mappings);
}

// With read connections, a project its writers kept current is read without the main lock:
// held while it reads, a write to another project is answered, and the project is marked done.
// A project with something to unwrap still gets the whole back-fill.
TEST_F(SpecNodeSyncTest, BackfillReadsAProjectWithoutTheLock) {
  auto current = project("Current", "goal");
  auto wrapped_project = project("Wrapped", "goal");
  ASSERT_TRUE(backfill_through_lock(conn));
  // Edits made as the write path makes them (the node indexed with it) renew both stamps.
  auto edited = node("edited", current, "domain", "x", "spec", "plain text");
  ASSERT_TRUE(db::search::index_entity(conn, "context_node", edited.id));
  auto wrapped = node("wrapped", wrapped_project, "domain", "x", "spec", R"({"file":"a.md","content":"inner"})");
  ASSERT_TRUE(db::search::index_entity(conn, "context_node", wrapped.id));
  for (const auto& id : {current, wrapped_project}) ASSERT_FALSE(*db::backfill_stamp::backfill_current(conn, id));

  const std::string path = (dir / "quorvane.db").string();
  db::ReadPool reads(path, 1);
  app::state::SharedConnection shared(std::move(conn));
  std::vector<std::string> answered_while_reading;
  std::vector<std::thread> writers;
  set_backfill_pause_hook([&](std::string_view phase) {
    if (phase != "reading") return;
    auto written = std::make_shared<std::promise<bool>>();
    auto answer = written->get_future();
    writers.emplace_back([&shared, written] {
      auto other = shared.lock();
      written->set_value(static_cast<bool>(other->exec("UPDATE project SET name = 'Other' WHERE id = 'p2'")));
    });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready && answer.get();
    answered_while_reading.push_back(answered ? "answered" : "waiting");
  });
  Status done = backfill_all_projects(shared, &reads);
  set_backfill_pause_hook({});
  for (auto& writer : writers) writer.join();
  conn = std::move(*shared.lock());
  ASSERT_TRUE(done);

  // p1 and p2 were already done; each of the two edited projects was read once.
  EXPECT_EQ(answered_while_reading, (std::vector<std::string>{"answered", "answered"}));
  for (const auto& id : {current, wrapped_project}) EXPECT_TRUE(*db::backfill_stamp::backfill_current(conn, id));
  EXPECT_EQ(db::context_node::get_context_node(conn, edited.id)->content, "plain text");
  EXPECT_EQ(db::context_node::get_context_node(conn, wrapped.id)->content, "inner");
  EXPECT_EQ(*conn.query_optional_text("SELECT content FROM specs_fts WHERE entity_id = ?1", wrapped.id), "inner");
  EXPECT_EQ(indexed(edited.id), 1);
}

// A project whose rows were written behind the index's back (and some of them as envelopes)
// is back-filled in steps, each a short hold of the lock: held between two steps, a write to
// another project and one to the same project are answered. The write to the project itself
// is kept, and leaves the project unmarked until a back-fill finds nothing written meanwhile.
TEST_F(SpecNodeSyncTest, TheBackfillWritesInStepsAndWritesGetThroughBetweenThem) {
  auto big = project("Big", "goal");
  ASSERT_TRUE(backfill_through_lock(conn));
  ASSERT_TRUE(conn.exec("BEGIN"));
  for (int i = 0; i < 400; ++i) {
    const std::string content = i % 10 == 0 ? fmt::format(R"({{"file":"f{0}.md","content":"inner {0}"}})", i)
                                            : fmt::format("plain body {}", i);
    ASSERT_TRUE(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                             "VALUES (?1, ?2, ?1, 'rule', 'project', ?3)",
                             fmt::format("bulk{:03}", i), big, content));
  }
  ASSERT_TRUE(conn.exec("COMMIT"));
  ASSERT_FALSE(*db::backfill_stamp::backfill_current(conn, big));

  const std::string path = (dir / "quorvane.db").string();
  db::ReadPool reads(path, 1);
  app::state::SharedConnection shared(std::move(conn));
  std::vector<std::string> answered;
  std::vector<std::thread> writers;
  bool merges_off = false;  // seen between two of the index's steps
  set_backfill_pause_hook([&](std::string_view phase) {
    if (phase != "step") return;
    {
      auto db = shared.lock();
      auto off = db::search::automerge_off(*db);
      merges_off = merges_off || (off && *off);
    }
    if (!writers.empty()) return;
    // Both writes as the write path makes them, each indexing what it wrote.
    auto write = [&shared](std::string sql, std::string type, std::string id) {
      auto written = std::make_shared<std::promise<bool>>();
      auto answer = written->get_future();
      std::thread writer([&shared, written, sql = std::move(sql), type = std::move(type), id = std::move(id)] {
        auto db = shared.lock();
        written->set_value(db->exec(sql) && db::search::index_entity(*db, type, id));
      });
      return std::make_pair(std::move(writer), std::move(answer));
    };
    const std::vector<std::array<std::string, 3>> writes = {
        {"UPDATE project SET name = 'Other' WHERE id = 'p2'", "project", "p2"},
        {"UPDATE context_node SET content = 'written meanwhile' WHERE id = 'bulk399'", "context_node", "bulk399"}};
    for (const auto& [sql, type, id] : writes) {
      auto [writer, answer] = write(sql, type, id);
      writers.push_back(std::move(writer));
      const bool done = answer.wait_for(std::chrono::seconds(90)) == std::future_status::ready && answer.get();
      answered.push_back(done ? "answered" : "waiting");
    }
  });
  Status done = backfill_all_projects(shared, &reads);
  set_backfill_pause_hook({});
  for (auto& writer : writers) writer.join();
  conn = std::move(*shared.lock());
  ASSERT_TRUE(done);

  EXPECT_EQ(answered, (std::vector<std::string>{"answered", "answered"}));
  EXPECT_TRUE(merges_off) << "the index merged at each step's commit";
  EXPECT_FALSE(*db::search::automerge_off(conn)) << "the index's merging was left off";
  EXPECT_EQ(db::context_node::get_context_node(conn, "bulk010")->content, "inner 10");
  EXPECT_EQ(*conn.query_optional_text("SELECT content FROM specs_fts WHERE entity_id = 'bulk010'"), "inner 10");
  EXPECT_EQ(*conn.query_optional_text("SELECT content FROM specs_fts WHERE entity_id = 'bulk399'"),
            "written meanwhile");
  auto would = db::search::reindex_would_change(conn, big);
  ASSERT_TRUE(would) << would.error();
  EXPECT_FALSE(*would);
  EXPECT_FALSE(*db::backfill_stamp::backfill_current(conn, big)) << "written meanwhile, yet marked";

  // The next back-fill reads it, finds nothing to write, and marks it.
  {
    db::ReadPool again(path, 1);
    app::state::SharedConnection shared_again(std::move(conn));
    ASSERT_TRUE(backfill_all_projects(shared_again, &again));
    conn = std::move(*shared_again.lock());
  }
  EXPECT_TRUE(*db::backfill_stamp::backfill_current(conn, big));
}

// A back-fill that ended with its process left the index's merging off: the next start's
// back-fill turns it back on, whether or not any project needs writing.
TEST_F(SpecNodeSyncTest, TheNextBackfillTurnsMergingLeftOffBackOn) {
  project("M", "goal");
  ASSERT_TRUE(backfill_through_lock(conn));
  ASSERT_TRUE(db::search::set_automerge(conn, false));
  const std::string path = (dir / "quorvane.db").string();
  db::ReadPool reads(path, 1);
  app::state::SharedConnection shared(std::move(conn));
  ASSERT_TRUE(backfill_all_projects(shared, &reads));
  conn = std::move(*shared.lock());
  auto off = db::search::automerge_off(conn);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(*off);
}

TEST_F(SpecNodeSyncTest, ASyncWritesOnlyWhatDiffers) {
  auto id = project("D", "goal", "about", R"({"lang":"rust"})", R"(["Keep A", "Keep B"])");
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  const auto before = *db::context_node::list_context_nodes(conn, id);
  const int64_t writes = count("SELECT MAX(seq) FROM context_graph_change");
  const int64_t index_rows = count("SELECT COUNT(*) FROM specs_fts");

  // Nothing changed: nothing is written, yet the counts are those of a full sync.
  auto again = sync_project_spec_nodes(conn, id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (SyncCounts{3, 2, 0}));
  EXPECT_EQ(*db::context_node::list_context_nodes(conn, id), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM specs_fts"), index_rows);

  // One changed text: its node alone is rewritten, in place.
  set_constraints(id, R"(["Keep A", "Keep B"])");
  ASSERT_TRUE(db::project::update_project(conn, id, std::nullopt, std::nullopt, std::string("new goal"), std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  const auto after = *db::context_node::list_context_nodes(conn, id);
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    if (after[i].name == "Project Goal") {
      EXPECT_EQ(after[i].content, "new goal");
    } else {
      EXPECT_EQ(after[i], before[i]) << after[i].name;
    }
  }
  // The one node rewritten is journalled once (graph copies keep its content's size), the
  // others not at all.
  EXPECT_EQ(count("SELECT MAX(seq) FROM context_graph_change"), writes + 1);
  const std::string goal_id = [&] {
    for (const auto& node : after) {
      if (node.name == "Project Goal") return node.id;
    }
    return std::string();
  }();
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM context_graph_change WHERE seq > {} AND row_id = '{}'", writes, goal_id)),
            1);
}

TEST_F(SpecNodeSyncTest, WholesaleReplacementsKeepABoundedNumberOfRetiredNodes) {
  auto id = project("W", "g");
  auto texts = [](int round) {
    nlohmann::json list = nlohmann::json::array();
    for (int c = 0; c < 60; ++c) list.push_back(fmt::format("round {} rule {}", round, c));
    return list.dump();
  };
  std::string linked_id;
  for (int round = 0; round < 11; ++round) {
    set_constraints(id, texts(round));
    auto counts = sync_project_spec_nodes(conn, id);
    ASSERT_TRUE(counts) << counts.error();
    if (round == 0) {
      // A retired node the user tied to something is the user's: it is never purged.
      linked_id = by_name(id, constraint_node_name("round 0 rule 0"))->id;
      auto other = node("Mine", id, "feature", "x");
      ASSERT_TRUE(db::context_edge::create_context_edge(conn, linked_id, other.id, "depends_on"));
    }
    EXPECT_EQ(counts->retired, round == 0 ? 0u : 60u);
  }
  // 600 retired, at most kMinRetiredKept kept besides the linked one.
  const int64_t retired = count(
      fmt::format("SELECT COUNT(*) FROM context_node WHERE project_id = '{}' AND active = 0 AND name LIKE 'Constraint [%'", id));
  EXPECT_EQ(retired, static_cast<int64_t>(kMinRetiredKept) + 1);
  EXPECT_TRUE(db::context_node::get_context_node(conn, linked_id));
  // The purged are those retired longest ago; the newest retirements remain, and a text that
  // returns finds its node again.
  EXPECT_FALSE(by_name(id, constraint_node_name("round 0 rule 5")));
  auto recent = by_name(id, constraint_node_name("round 9 rule 5"));
  ASSERT_TRUE(recent);
  set_constraints(id, texts(9));
  ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  auto back = by_name(id, constraint_node_name("round 9 rule 5"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, recent->id);
  EXPECT_TRUE(back->active);
}

// The search index of a wholesale replacement is written after the graph, in one run of
// statements: written between the node writes, each of them flushed the full-text table's
// pending rows into a segment of their own, and every later replacement got slower.
TEST_F(SpecNodeSyncTest, AWholesaleReplacementIndexesEveryNodeInAFewSegments) {
  auto id = project("S", "g");
  auto texts = [](int round) {
    nlohmann::json list = nlohmann::json::array();
    for (int c = 0; c < 300; ++c) list.push_back(fmt::format("round {} rule {}", round, c));
    return list.dump();
  };
  // Without merges, each flush of the full-text table's pending rows stays a segment of its own.
  ASSERT_TRUE(conn.exec("INSERT INTO specs_fts(specs_fts, rank) VALUES ('automerge', 0)"));
  ASSERT_TRUE(conn.exec("INSERT INTO specs_fts(specs_fts, rank) VALUES ('crisismerge', 100000)"));
  const int64_t before = count("SELECT COUNT(*) FROM specs_fts_data");
  for (int round = 0; round < 2; ++round) {
    set_constraints(id, texts(round));
    ASSERT_TRUE(sync_project_spec_nodes(conn, id));
  }
  // Every active constraint is found by search, no retired one is.
  for (int c : {0, 150, 299}) {
    auto now = by_name(id, constraint_node_name(fmt::format("round 1 rule {}", c)));
    ASSERT_TRUE(now);
    EXPECT_EQ(indexed(now->id), 1) << c;
    auto gone = by_name(id, constraint_node_name(fmt::format("round 0 rule {}", c)));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->active);
    EXPECT_EQ(indexed(gone->id), 0) << c;
  }
  // About a hundred stored pages for the two syncs' 900 index writes, where a segment per node
  // write left some 900.
  EXPECT_LT(count("SELECT COUNT(*) FROM specs_fts_data") - before, 300);
}

TEST_F(SpecNodeSyncTest, TheBackfillSkipsProjectsNothingChangedIn) {
  auto id = project("B", "goal", "", "{}", R"(["Use TypeScript"])");
  ASSERT_TRUE(backfill_through_lock(conn));
  // A repair the back-fill would make (the project's own index row, gone behind its back) waits
  // while nothing it reads changes...
  ASSERT_TRUE(conn.execute("DELETE FROM specs_fts WHERE entity_type = 'project' AND entity_id = ?1", id));
  ASSERT_TRUE(backfill_through_lock(conn));
  const std::string indexed_project =
      fmt::format("SELECT COUNT(*) FROM specs_fts WHERE entity_type = 'project' AND entity_id = '{}'", id);
  EXPECT_EQ(count(indexed_project), 0);
  // ...and is made by the next back-fill once something did.
  ASSERT_TRUE(db::project::update_project(conn, id, std::nullopt, std::nullopt, std::string("goal 2"), std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(backfill_through_lock(conn));
  EXPECT_EQ(count(indexed_project), 1);
  EXPECT_EQ(by_name(id, "Project Goal")->content, "goal 2");
}


}  // namespace
}  // namespace quorvane::workflows::spec_node_sync
