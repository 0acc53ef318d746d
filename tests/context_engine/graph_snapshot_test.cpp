// The cache of graph snapshots: one per database and project, holding the graph's structure
// (never its contents), brought up to date from the change journal, never used for a state it
// does not describe, and consistent with the read transaction it is taken in.
#include "context_engine/graph_snapshot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/resolver.h"
#include "db/context_edge.h"
#include "db/context_graph_change.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "support/log_capture.h"

namespace quorvane::context_engine::graph_snapshot {
namespace {

class GraphSnapshotTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    // No copy of an earlier test's file, nor one still being read for it (a read queued by an
    // earlier suite would hold its entry, and its copy, past the release).
    wait_for_builds();
    release_idle(std::chrono::steady_clock::now(), true);
  }
  void TearDown() override {
    wait_for_builds();
    release_idle(std::chrono::steady_clock::now(), true);
  }

  // The rules the snapshot hands out for the file.
  std::vector<std::string> rules_for(const std::shared_ptr<const GraphSnapshot>& snapshot, const std::string& file) {
    auto bundle = snapshot->resolve("file:" + file);
    EXPECT_TRUE(bundle);
    return bundle ? bundle->rules : std::vector<std::string>{};
  }

  // Which rules apply, in any order: rules that tie on the order's keys come in either order.
  std::vector<std::string> rule_set_for(const std::shared_ptr<const GraphSnapshot>& snapshot, const std::string& file) {
    auto rules = rules_for(snapshot, file);
    std::ranges::sort(rules);
    return rules;
  }

  // The database's answer in the snapshot's form.
  BundleIds expected(const std::string& project, const std::string& scope) {
    auto bundle = resolver::resolve_context_bundle(conn, project, scope);
    EXPECT_TRUE(bundle) << bundle.error();
    BundleIds ids;
    if (!bundle) return ids;
    for (const auto& n : bundle->rules) ids.rules.push_back(n.id);
    for (const auto& n : bundle->specs) ids.specs.push_back(n.id);
    for (const auto& n : bundle->standards) ids.standards.push_back(n.id);
    return ids;
  }
};

// The contents a copy keeps take at most their bound together: one past it is refused and left
// whole with its caller, and every byte comes back once the last holder of each lets it go,
// whichever holds it last (a shape, a copy of the shape, an answer).
TEST(KeptContentTest, ContentsStayWithinTheirBoundAndGiveTheirBytesBack) {
  const std::size_t before = KeptContent::held_bytes();
  ASSERT_LT(before, KeptContent::kKeptContentBytes / 2);
  {
    std::vector<std::shared_ptr<const KeptContent>> held;
    std::string refused;
    for (int i = 0; refused.empty(); ++i) {
      ASSERT_LT(i, 64) << "never refused";
      std::string text(KeptContent::kKeptContentBytes / 16, static_cast<char>('a' + i % 26));
      auto kept = KeptContent::take(text);
      if (!kept) {
        refused = std::move(text);
        break;
      }
      EXPECT_TRUE(text.empty()) << "taken, not copied";
      EXPECT_EQ(kept->text(), std::string(KeptContent::kKeptContentBytes / 16, static_cast<char>('a' + i % 26)));
      held.push_back(std::move(kept));
    }
    EXPECT_EQ(refused.size(), KeptContent::kKeptContentBytes / 16) << "a refused content stays with its caller";
    EXPECT_LE(KeptContent::held_bytes(), KeptContent::kKeptContentBytes);
    EXPECT_GT(KeptContent::held_bytes() + KeptContent::kKeptContentBytes / 16, KeptContent::kKeptContentBytes);

    // A slot keeps the first content only; its copies share it; the bytes stay until the last goes.
    WeightSlot slot;
    slot.keep_content(held[0]);
    slot.keep_content(held[1]);
    EXPECT_EQ(slot.content(), held[0]);
    WeightSlot copy(slot);
    WeightSlot moved(std::move(slot));
    EXPECT_EQ(copy.content(), held[0]);
    EXPECT_EQ(moved.content(), held[0]);
    const std::size_t full = KeptContent::held_bytes();
    held.clear();
    EXPECT_LT(KeptContent::held_bytes(), full);
    EXPECT_GT(KeptContent::held_bytes(), before) << "the slots still hold the first";
  }
  EXPECT_EQ(KeptContent::held_bytes(), before);
}

TEST_F(GraphSnapshotTest, ASnapshotLastsUntilItsProjectsGraphChanges) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  const auto elsewhere = node("Elsewhere", "p2");

  auto first = snapshot_for(conn, "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(rules_for(first, "src/auth/a.rs"), std::vector<std::string>{login.id});
  EXPECT_EQ(snapshot_for(conn, "p1"), first);  // the same graph: the same snapshot

  // Another project's writes leave it alone.
  ASSERT_TRUE(db::context_node::update_context_node(conn, elsewhere.id, {.content = std::string("x")}));
  EXPECT_EQ(snapshot_for(conn, "p1"), first);
  // A new content makes a new snapshot (the copy weighs nodes by their contents' sizes), with the
  // same bundle.
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.content = std::string("v2")}));
  auto edited = snapshot_for(conn, "p1");
  ASSERT_TRUE(edited);
  EXPECT_NE(edited, first);
  EXPECT_EQ(rules_for(edited, "src/auth/a.rs"), std::vector<std::string>{login.id});

  // Each kind of change to the project's graph is seen at once.
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.active = false}));
  auto second = snapshot_for(conn, "p1");
  ASSERT_TRUE(second);
  EXPECT_NE(second, edited);
  EXPECT_TRUE(rules_for(second, "src/auth/a.rs").empty());
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.active = true}));

  const auto helper = node("Helper", "p1", "feature", "util", "rule", "h");
  ASSERT_TRUE(db::context_edge::create_context_edge(conn, login.id, helper.id, "depends_on"));
  auto third = snapshot_for(conn, "p1");
  ASSERT_TRUE(third);
  EXPECT_EQ(rules_for(third, "src/auth/a.rs"), (std::vector<std::string>{login.id, helper.id}));

  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "lib/**", helper.id));
  auto fourth = snapshot_for(conn, "p1");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(rules_for(fourth, "lib/x.rs"), (std::vector<std::string>{helper.id, login.id}));

  // A project without a graph has no snapshot: the database answers.
  ASSERT_TRUE(conn.exec("INSERT INTO project (id, name, goal_statement) VALUES ('p3', 'Three', 'g')"));
  EXPECT_FALSE(snapshot_for(conn, "p3"));
}

TEST_F(GraphSnapshotTest, AReaderInsideItsTransactionKeepsTheStateItBegan) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  const auto other = node("Other", "p1", "feature", "other", "rule", "o");
  const auto third = node("Third", "p1", "feature", "third", "rule", "t");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL"));
  auto reader = db::Connection::open((dir / "quorvane.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader) << reader.error();

  // A reader that kept nothing of its state moves on to the newest state instead, still inside
  // a read transaction: the workers' lookup, and the network threads' one, which never reads the
  // graph itself (a hook whose transaction began just before a writer published its copy).
  struct Case {
    std::string label;
    std::shared_ptr<const GraphSnapshot> (*lookup)(db::Connection&, std::string_view);
    std::string glob;
    std::vector<std::string> rules;
  };
  std::vector<Case> cases = {
      {"renewed", renewed_snapshot, "src/**", {login.id, other.id}},
      {"held", held_snapshot, "src/auth/**", {login.id, other.id, third.id}},
  };
  for (auto& c : cases) std::ranges::sort(c.rules);
  int64_t mappings = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(reader->exec("BEGIN"));
    auto before = snapshot_for(*reader, "p1");
    ASSERT_TRUE(before);
    // A writer maps the file to another node while the reader's transaction is open.
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", c.glob, (&c == &cases[0] ? other : third).id));
    ++mappings;
    auto writers = snapshot_for(conn, "p1");
    ASSERT_TRUE(writers);
    EXPECT_EQ(rule_set_for(writers, "src/auth/a.rs"), c.rules);
    // The reader's state is older than the copy now held: the reader is sent to the database.
    EXPECT_FALSE(current_snapshot(*reader, "p1"));
    auto moved_on = c.lookup(*reader, "p1");
    ASSERT_TRUE(moved_on);
    EXPECT_EQ(rule_set_for(moved_on, "src/auth/a.rs"), c.rules);
    EXPECT_FALSE(reader->autocommit());
    auto mapped = reader->query_int64("SELECT COUNT(*) FROM file_mapping WHERE project_id = 'p1'");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, mappings);
    ASSERT_TRUE(reader->exec("ROLLBACK"));
  }

  auto after = snapshot_for(*reader, "p1");
  ASSERT_TRUE(after);
  EXPECT_EQ(rule_set_for(after, "src/auth/a.rs"), cases[1].rules);
}

TEST_F(GraphSnapshotTest, AGraphWithAnUnreadableRowIsLeftToTheDatabase) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  const auto stray = node("Stray", "p1", "feature", "misc");
  ASSERT_TRUE(conn.execute("UPDATE context_node SET scope_name = CAST('misc' AS BLOB) WHERE id = ?1", stray.id));
  EXPECT_FALSE(snapshot_for(conn, "p1"));
  EXPECT_FALSE(snapshot_for(conn, "p1"));  // not retried at the same state, still no answer
  ASSERT_TRUE(conn.execute("UPDATE context_node SET scope_name = 'misc' WHERE id = ?1", stray.id));
  EXPECT_TRUE(snapshot_for(conn, "p1"));
}

// Writes of every kind, a few at a time, each followed by lookups that must agree with the
// database: the copy is brought up to date from the journal, not read again.
TEST_F(GraphSnapshotTest, ChangesReachTheHeldCopyAsTheDatabaseHasThem) {
  std::mt19937 random(21);
  const std::vector<std::string> scopes = {"auth", "auth-login", "billing", "ops-x"};
  const std::vector<std::string> levels = {"project", "domain", "feature"};
  const std::vector<std::string> types = {"rule", "spec", "standard"};
  const std::vector<std::string> paths = {"src/auth/a.ts", "src/billing/b.rs", "docs/x.md", "lib/y.ts"};
  const std::vector<std::string> globs = {"src/**", "src/auth/**", "**/*.ts", "docs/*", "lib/y.ts", "**"};
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  std::vector<std::string> mappings;
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  auto add_node = [&] {
    const std::string level = pick(levels);
    nodes.push_back(node("n" + std::to_string(nodes.size()), random() % 5 == 0 ? "p2" : "p1", level,
                         level == "project" ? "" : pick(scopes), pick(types))
                        .id);
  };
  for (int i = 0; i < 12; ++i) add_node();
  ASSERT_TRUE(snapshot_for(conn, "p1"));

  std::size_t overlaid = 0;
  for (int step = 0; step < 60; ++step) {
    for (int w = 0; w < 3; ++w) {
      switch (random() % 8) {
        case 0: add_node(); break;
        case 1:
          (void)db::context_node::update_context_node(
              conn, pick(nodes), {.scope_level = pick(levels), .scope_name = pick(scopes), .active = random() % 3 != 0});
          break;
        case 2:
          if (nodes.size() > 4) {
            const auto gone = nodes[random() % nodes.size()];
            (void)db::context_node::delete_context_node(conn, gone);
            std::erase(nodes, gone);
          }
          break;
        case 3:
        case 4:
          if (auto edge = db::context_edge::create_context_edge(conn, pick(nodes), pick(nodes),
                                                                random() % 4 ? "depends_on" : "related_to")) {
            edges.push_back(edge->id);
          }
          break;
        case 5:
          if (!edges.empty()) (void)db::context_edge::delete_context_edge(conn, pick(edges));
          break;
        case 6:
          if (auto mapping = db::file_mapping::create_file_mapping(conn, random() % 4 ? "p1" : "p2", pick(globs),
                                                                   pick(nodes))) {
            mappings.push_back(mapping->id);
          }
          break;
        default:
          if (!mappings.empty()) (void)db::file_mapping::delete_file_mapping(conn, pick(mappings));
          break;
      }
    }
    if (step == 30) {
      // Half way, the copy is read anew: its base now holds edges and mappings, which the rest
      // of the changes overlay; this step's checks see the base alone.
      release_idle(std::chrono::steady_clock::now(), true);
      ASSERT_TRUE(snapshot_for(conn, "p1"));
    }
    auto snapshot = current_snapshot(conn, "p1");
    ASSERT_TRUE(snapshot) << "step " << step;
    if (step == 30) {
      EXPECT_EQ(snapshot->overlay_size(), 0u);
    }
    overlaid = std::max(overlaid, snapshot->overlay_size());
    for (const auto& scope : scopes) EXPECT_EQ(snapshot->resolve(scope), expected("p1", scope)) << step << scope;
    for (const auto& path : paths) {
      auto held = snapshot->resolve("file:" + path);
      auto governing = db::file_mapping::resolve_file_to_nodes(conn, "p1", path);
      ASSERT_TRUE(governing);
      bool foreign = false;
      for (const auto& n : *governing) foreign = foreign || n.project_id != "p1";
      if (foreign) {
        EXPECT_FALSE(held) << step << path;  // another project's node: the database answers
        continue;
      }
      ASSERT_TRUE(held) << step << path;
      EXPECT_EQ(*held, expected("p1", "file:" + path)) << step << path;
      auto level = drift::score_drift(conn, "p1", "auth", path);
      ASSERT_TRUE(level);
      EXPECT_EQ(snapshot->drift("auth", path), *level) << step << path;
    }
    auto names = drift::project_scope_names(conn, "p1");
    ASSERT_TRUE(names);
    EXPECT_EQ(snapshot->scope_names(), *names) << step;
  }
  EXPECT_GT(overlaid, 20u);  // the changes went through the overlay
}

// The scope names an agent may declare follow the nodes through the journal as the database's
// read of them does: a node added, moved to project level or removed changes them; a name two
// nodes share stays while one of them is left; an inactive node still counts; another
// project's nodes never do. Each snapshot carries the list of the one before it, and shares it
// while no name came or went.
TEST_F(GraphSnapshotTest, ScopeNamesFollowTheNodesThroughTheJournal) {
  const auto login = node("Login", "p1", "feature", "auth-login");
  const auto auth = node("Auth", "p1", "domain", "auth");
  const auto billing = node("Billing", "p1", "feature", "billing");
  node("Goal", "p1", "project", "");
  node("Elsewhere", "p2", "feature", "elsewhere");
  ASSERT_TRUE(snapshot_for(conn, "p1"));  // the base: what follows reaches the copy through the journal
  std::string ops, invoices;
  struct Step {
    std::string label;
    std::function<void()> change;
    std::vector<std::string> expected;
    bool same_list = false;  // the list of the step before, shared
  };
  const std::vector<Step> steps = {
      {"as read", [] {}, {"auth", "auth-login", "billing"}},
      {"a node added", [&] { ops = node("Ops", "p1", "feature", "ops").id; }, {"auth", "auth-login", "billing", "ops"}},
      {"a second node of a scope", [&] { invoices = node("Invoices", "p1", "domain", "billing").id; },
       {"auth", "auth-login", "billing", "ops"}, true},
      {"one of the two removed", [&] { ASSERT_TRUE(db::context_node::delete_context_node(conn, billing.id)); },
       {"auth", "auth-login", "billing", "ops"}},
      {"a node moved to project level",
       [&] {
         ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.scope_level = "project", .scope_name = ""}));
       },
       {"auth", "billing", "ops"}},
      {"a node deactivated",
       [&] { ASSERT_TRUE(db::context_node::update_context_node(conn, auth.id, {.active = false})); },
       {"auth", "billing", "ops"}},
      {"the added node removed", [&] { ASSERT_TRUE(db::context_node::delete_context_node(conn, ops)); },
       {"auth", "billing"}},
      {"another project's node", [&] { node("Far", "p2", "feature", "far"); }, {"auth", "billing"}, true},
      {"a scope renamed to one that sorts first and one added past the end, at once",
       [&] {
         ASSERT_TRUE(db::context_node::update_context_node(conn, invoices, {.scope_name = "accounts"}));
         node("Zones", "p1", "feature", "zones");
       },
       {"accounts", "auth", "zones"}},
  };
  std::shared_ptr<const std::vector<std::string>> before;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    step.change();
    auto snapshot = current_snapshot(conn, "p1");
    ASSERT_TRUE(snapshot);
    if (&step != steps.data()) {
      EXPECT_GT(snapshot->overlay_size(), 0u);  // brought up to date, not read anew
    }
    EXPECT_EQ(snapshot->scope_names(), step.expected);
    auto shared = snapshot->shared_scope_names();
    if (step.same_list) {
      EXPECT_EQ(shared, before);
    }
    before = shared;
    auto read = drift::project_scope_names(conn, "p1");
    ASSERT_TRUE(read);
    EXPECT_EQ(snapshot->scope_names(), *read);
  }
}

TEST_F(GraphSnapshotTest, ACopyReadInOneGoAnswersAsTheDatabaseDoes) {
  // Many scopes, so a node's neighbours mostly lie outside the groups a bundle collects.
  std::mt19937 random(7);
  std::vector<std::string> scopes;
  for (int i = 0; i < 12; ++i) scopes.push_back("s" + std::to_string(i) + "-x");
  const std::vector<std::string> levels = {"project", "domain", "feature", "feature"};
  const std::vector<std::string> types = {"rule", "spec", "standard"};
  std::vector<std::string> nodes;
  for (int i = 0; i < 40; ++i) {
    const std::string level = levels[random() % levels.size()];
    nodes.push_back(node("n" + std::to_string(i), i % 9 == 8 ? "p2" : "p1", level,
                         level == "project" ? "" : scopes[random() % scopes.size()], types[random() % 3])
                        .id);
  }
  for (int i = 0; i < 40; ++i) {
    (void)db::context_edge::create_context_edge(conn, nodes[random() % nodes.size()], nodes[random() % nodes.size()],
                                                i % 5 ? "depends_on" : "related_to");
  }
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    const std::string dir = "src/" + scopes[i];
    paths.push_back(dir + "/a.rs");
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", dir + "/**", nodes[(i * 7) % 8 == 0 ? 0 : i * 3 % 40]));
  }
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "**/*.rs", nodes[5]));

  auto snapshot = snapshot_for(conn, "p1");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->overlay_size(), 0u);
  for (const auto& scope : scopes) EXPECT_EQ(snapshot->resolve(scope), expected("p1", scope)) << scope;
  {
    // Answered from the copy, a resolution is logged as the database's is: at info, with the
    // number of nodes it kept.
    ::quorvane::testing::LogCapture logs;
    auto bundle = snapshot->resolve(scopes[3]);
    ASSERT_TRUE(bundle);
    auto complete = logs.find("context resolution complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].level, logging::Level::Info);
    EXPECT_EQ(complete[0].field("nodes_collected"),
              std::to_string(bundle->rules.size() + bundle->specs.size() + bundle->standards.size()));
  }
  for (const auto& path : paths) {
    auto governing = db::file_mapping::resolve_file_to_nodes(conn, "p1", path);
    ASSERT_TRUE(governing);
    if (std::any_of(governing->begin(), governing->end(), [](const auto& n) { return n.project_id != "p1"; })) {
      EXPECT_FALSE(snapshot->resolve("file:" + path)) << path;
      continue;
    }
    EXPECT_EQ(snapshot->resolve("file:" + path), expected("p1", "file:" + path)) << path;
    for (const auto& declared : {scopes[0], scopes[5]}) {
      auto level = drift::score_drift(conn, "p1", declared, path);
      ASSERT_TRUE(level);
      EXPECT_EQ(snapshot->drift(declared, path), *level) << path << " " << declared;
    }
  }
}

TEST_F(GraphSnapshotTest, LookupsNeverWaitForAReadOfTheWholeGraph) {
  const auto login = node("Login", "p1", "feature", "auth");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", login.id));
  // Nothing held: the caller reads the database while the copy is read elsewhere.
  EXPECT_FALSE(current_snapshot(conn, "p1"));
  wait_for_builds();
  auto held = current_snapshot(conn, "p1");
  ASSERT_TRUE(held);

  // More changes than a lookup applies itself: read anew elsewhere, the database meanwhile.
  ASSERT_TRUE(conn.exec("BEGIN"));
  for (std::size_t i = 0; i <= kMaxInlineChanges; ++i) node("bulk" + std::to_string(i), "p1", "feature", "auth");
  ASSERT_TRUE(conn.exec("COMMIT"));
  EXPECT_FALSE(current_snapshot(conn, "p1"));
  wait_for_builds();
  auto fresh = current_snapshot(conn, "p1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->overlay_size(), 0u);
  EXPECT_EQ(fresh->resolve("auth"), expected("p1", "auth"));

  // Released when idle, and read again on the next need.
  EXPECT_TRUE(release_idle(std::chrono::steady_clock::now() + kIdleRelease + std::chrono::seconds(1)));
  EXPECT_FALSE(current_snapshot(conn, "p1"));
  wait_for_builds();
  EXPECT_TRUE(current_snapshot(conn, "p1"));
}

// Holds the builder between its read of a whole graph and its catch-up until released; lets it
// go (and removes itself) when the test ends, whatever happened.
class HeldGraphRead {
 public:
  HeldGraphRead() {
    set_read_seam([this] {
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
    });
  }
  ~HeldGraphRead() {
    release();
    wait_for_builds();
    set_read_seam({});
  }
  // Whether a read reached the seam within the test's patience (a failing build never does).
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// A copy made ready ahead of the hooks: read elsewhere when none is held, and a held copy left
// behind by the project's writes brought up to date, at once when a lookup would apply the
// changes itself, else read anew elsewhere. Either way the next hook finds it current.
TEST_F(GraphSnapshotTest, ACopyBuiltAheadIsCurrentForTheNextHook) {
  const auto login = node("Login", "p1", "feature", "auth");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/**", login.id));
  node("Elsewhere", "p2", "feature", "auth");

  build_ahead(conn, "p1");
  wait_for_builds();
  auto first = held_snapshot(conn, "p1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->resolve("auth"), expected("p1", "auth"));
  EXPECT_FALSE(held_snapshot(conn, "p2")) << "only the project asked for";

  struct Case {
    const char* name;
    std::size_t changes;
    bool current_at_once;
  };
  const Case cases[] = {
      {"a few changes", 3, true},
      {"more than a lookup applies", kMaxInlineChanges + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn.exec("BEGIN"));
    for (std::size_t i = 0; i < c.changes; ++i) node(std::string(c.name) + " " + std::to_string(i), "p1", "feature", "auth");
    ASSERT_TRUE(conn.exec("COMMIT"));
    EXPECT_FALSE(held_snapshot(conn, "p1")) << "the held copy is behind";
    HeldGraphRead hold;  // a read anew waits here until looked at
    build_ahead(conn, "p1");
    if (c.current_at_once) {
      EXPECT_TRUE(held_snapshot(conn, "p1"));
    } else {
      ASSERT_TRUE(hold.wait_until_held());
      EXPECT_FALSE(held_snapshot(conn, "p1"));
      hold.release();
    }
    wait_for_builds();
    auto ready = held_snapshot(conn, "p1");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->resolve("auth"), expected("p1", "auth"));
  }
}

// A whole read runs while the project goes on being written, and lookups move the held copy
// past the state it read: the read is brought up to that state from the journal before it
// replaces the copy, so the new copy has every change and a small overlay.
TEST_F(GraphSnapshotTest, TheLastHolderOfACopyLetsItGoWithoutFreeingIt) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  auto held = snapshot_for(conn, "p1");
  ASSERT_TRUE(held);
  release_idle(std::chrono::steady_clock::now(), true);  // the cache lets go: this test holds the last reference

  // The thread that frees copies is held at its seam; letting the copy go must not wait for it.
  // The gate is shared with the seam, so that a seam run after a failed wait finds it alive.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, released = false;
    std::thread::id freed_on;
  };
  auto gate = std::make_shared<Gate>();
  set_free_seam([gate] {
    std::unique_lock lock(gate->mutex);
    gate->reached = true;
    gate->freed_on = std::this_thread::get_id();
    gate->changed.notify_all();
    gate->changed.wait(lock, [&] { return gate->released; });
  });
  held.reset();
  bool reached = false;
  {
    std::unique_lock lock(gate->mutex);
    reached = gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->reached; });
    gate->released = true;
    gate->changed.notify_all();
  }
  if (!reached) set_free_seam({});
  ASSERT_TRUE(reached);
  EXPECT_NE(gate->freed_on, std::this_thread::get_id());
  release_idle(std::chrono::steady_clock::now(), true);  // waits for the freeing
  set_free_seam({});
  EXPECT_TRUE(snapshot_for(conn, "p1"));  // and the next copy is read as before
}

TEST_F(GraphSnapshotTest, AReadAnewCatchesUpWithWhatWasCommittedWhileItRan) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(snapshot_for(conn, "p1"));

  HeldGraphRead read;
  // More changes than an overlay keeps: taken at once, and the graph is read anew behind them.
  std::vector<std::string> bulk;
  ASSERT_TRUE(conn.exec("BEGIN"));
  for (std::size_t i = 0; i <= kFoldChanges; ++i) bulk.push_back(node("bulk" + std::to_string(i), "p1", "feature", "bulk").id);
  ASSERT_TRUE(conn.exec("COMMIT"));
  auto taken = current_snapshot(conn, "p1");
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->overlay_size(), kFoldChanges);
  ASSERT_TRUE(read.wait_until_held());

  // Committed after the read took its state, and taken by lookups meanwhile.
  const auto late = node("Late", "p1", "feature", "late", "rule", "l");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/late/**", late.id));
  ASSERT_TRUE(db::context_node::update_context_node(conn, login.id, {.active = false}));
  ASSERT_TRUE(db::context_node::delete_context_node(conn, bulk.front()));
  auto moved = current_snapshot(conn, "p1");
  ASSERT_TRUE(moved);
  EXPECT_GT(moved->position(), taken->position());

  read.release();
  wait_for_builds();
  // Current as it is held (no change left to apply), and the read's, not the old overlay.
  auto replaced = held_snapshot(conn, "p1");
  ASSERT_TRUE(replaced);
  EXPECT_LT(replaced->overlay_size(), 10u);
  EXPECT_EQ(rules_for(replaced, "src/late/a.rs"), std::vector<std::string>{late.id});
  EXPECT_TRUE(rules_for(replaced, "src/auth/a.rs").empty());
  EXPECT_EQ(replaced->resolve("bulk"), expected("p1", "bulk"));
  EXPECT_EQ(replaced->resolve("bulk")->rules.size(), bulk.size() - 1);
}

// Large changes, one after another, while the read of the whole graph that would replace them
// is held: they pile up as separate layers (a bounded number, the smallest neighbours merged)
// and every state still answers as the database does.
TEST_F(GraphSnapshotTest, LargeChangesPiledUpAnswerAsTheDatabaseDoes) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(snapshot_for(conn, "p1"));
  HeldGraphRead read;
  const std::vector<std::string> scopes = {"auth", "billing", "ops"};
  const std::vector<std::string> types = {"rule", "spec", "standard"};
  std::vector<std::string> made;
  for (int round = 0; round < 16; ++round) {
    const std::string tag = std::to_string(round);
    ASSERT_TRUE(conn.exec("BEGIN"));
    for (int k = 0; k < 300; ++k) {
      const auto created = node("r" + tag + "k" + std::to_string(k), "p1", "feature", scopes[(round + k) % 3],
                                types[k % 3]);
      made.push_back(created.id);
      ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "gen/" + tag + "/" + std::to_string(k % 7) + "/*.ts",
                                                        created.id));
    }
    // Nodes of earlier rounds move to another scope, go quiet, or go.
    for (int k = 0; round > 0 && k < 12; ++k) {
      const auto& id = made[(static_cast<std::size_t>(round) * 37 + k * 101) % (made.size() - 300)];
      if (k % 4 == 3) {
        (void)db::context_node::delete_context_node(conn, id);
      } else {
        (void)db::context_node::update_context_node(conn, id, {.scope_name = scopes[k % 3], .active = k % 2 == 0});
      }
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
    auto snapshot = current_snapshot(conn, "p1");
    ASSERT_TRUE(snapshot) << round;
    for (const auto& scope : scopes) EXPECT_EQ(snapshot->resolve(scope), expected("p1", scope)) << round << scope;
    for (const auto& path : std::vector<std::string>{"src/auth/x.ts", "gen/0/3/a.ts", "gen/" + tag + "/1/b.ts"}) {
      EXPECT_EQ(snapshot->resolve("file:" + path), expected("p1", "file:" + path)) << round << path;
    }
  }
}

// A bulk of `count` nodes in scope `scope`, each with a mapping "<scope>/<k>/**", committed at
// once as an import or a project update writes them: twice `count` changes of the journal.
// `before_commit` runs inside the transaction once the rows are written.
std::vector<std::string> commit_bulk(db::Connection& conn, const std::string& scope, std::size_t count,
                                     const std::function<void()>& before_commit = {}) {
  std::vector<std::string> made;
  EXPECT_TRUE(conn.exec("BEGIN"));
  for (std::size_t k = 0; k < count; ++k) {
    auto created = db::context_node::create_context_node(
        conn, {.project_id = "p1", .name = scope + std::to_string(k), .type = "rule", .scope_level = "feature",
               .scope_name = scope, .content = "bulk"});
    EXPECT_TRUE(created) << created.error();
    if (!created) break;
    EXPECT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", scope + "/" + std::to_string(k) + "/**", created->id));
    made.push_back(created->id);
  }
  if (before_commit) before_commit();
  EXPECT_TRUE(conn.exec("COMMIT"));
  return made;
}

// A large copy takes a bulk of more changes than kMaxInlineChanges at once, while a read of the
// whole graph cannot land: a hook after an import into a large project no longer waits for the
// database (whose file matcher every new mapping makes stale) or for the graph read anew.
TEST_F(GraphSnapshotTest, ALargeCopyTakesABulkCommitWithoutAReadAnew) {
  commit_bulk(conn, "seed", 2600);  // 5,200 rows held
  auto held = snapshot_for(conn, "p1");
  ASSERT_TRUE(held);
  ASSERT_GT(held->rows(), kMaxInlineChanges);

  HeldGraphRead read;  // a read anew (the fold the bulk asks for) never lands during the test
  const auto bulk = commit_bulk(conn, "bulk", 2200);  // 4,400 changes
  auto taken = current_snapshot(conn, "p1");
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->overlay_size(), kMaxInlineChanges);
  EXPECT_EQ(taken->resolve("bulk"), expected("p1", "bulk"));
  EXPECT_EQ(taken->resolve("bulk")->rules.size(), bulk.size());
  EXPECT_EQ(taken->resolve("file:bulk/17/a.rs"), expected("p1", "file:bulk/17/a.rs"));
}

// The project goes on being written in bulk while the graph is read anew, by more than a lookup
// applies: the read is brought up to the newest state before it is published, so the copy the
// hooks find is current instead of too far behind, which had every hook ask the database and the
// graph be read anew again, behind the writes for as long as they went on.
TEST_F(GraphSnapshotTest, AReadAnewCatchesUpWithBulkWritesNoLookupTook) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(snapshot_for(conn, "p1"));

  HeldGraphRead read;
  commit_bulk(conn, "first", kFoldChanges / 2 + 1);  // taken, and the graph read anew behind it
  auto taken = current_snapshot(conn, "p1");
  ASSERT_TRUE(taken);
  ASSERT_GT(taken->overlay_size(), kFoldChanges);
  ASSERT_TRUE(read.wait_until_held());

  // More than the copy takes itself (it holds fewer rows than kMaxInlineChanges).
  const auto late = commit_bulk(conn, "late", kMaxInlineChanges / 2 + 1);
  EXPECT_FALSE(current_snapshot(conn, "p1"));

  read.release();
  wait_for_builds();
  auto replaced = held_snapshot(conn, "p1");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->resolve("late"), expected("p1", "late"));
  EXPECT_EQ(replaced->resolve("late")->rules.size(), late.size());
  EXPECT_EQ(replaced->resolve("file:late/3/x.ts"), expected("p1", "file:late/3/x.ts"));
  EXPECT_EQ(rules_for(replaced, "src/auth/a.rs"), std::vector<std::string>{login.id});
}

// A writer of a bulk as large as a lookup would take prepares the copy itself before its commit
// (an import into a large project writes more than kMaxInlineChanges rows at once): the lookup
// after the commit finds the published copy current and applies nothing, instead of taking the
// whole bulk on itself while every other hook waits for it.
TEST_F(GraphSnapshotTest, AWriterPreparesABulkAsLargeAsALookupWouldTake) {
  commit_bulk(conn, "seed", 2600);  // 5,200 rows held
  ASSERT_TRUE(snapshot_for(conn, "p1"));

  HeldGraphRead read;  // the fold the bulk asks for never lands during the test
  PreparedCopy prepared;
  const auto bulk = commit_bulk(conn, "bulk", 2200, [&] { prepared = prepare_held(conn, "p1"); });  // 4,400
  ASSERT_TRUE(prepared.snapshot) << "a bulk a lookup would take is left to the lookups";
  const auto published = prepared.snapshot;
  publish_prepared(std::move(prepared));

  auto taken = held_snapshot(conn, "p1");  // answers only a copy already current
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken, published);
  EXPECT_EQ(taken->resolve("bulk"), expected("p1", "bulk"));
  EXPECT_EQ(taken->resolve("bulk")->rules.size(), bulk.size());
  EXPECT_EQ(taken->resolve("file:bulk/17/a.rs"), expected("p1", "file:bulk/17/a.rs"));
}

// A lookup whose read begins between a writer's commit and the publication of the copy it
// prepared finds the copy behind: it waits for the publication and takes that copy, instead
// of applying the writer's changes a second time (and holding up the hooks behind it).
TEST_F(GraphSnapshotTest, ALookupBetweenAWritersCommitAndItsPublicationTakesThePreparedCopy) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(snapshot_for(conn, "p1"));
  auto reader = db::Connection::open((dir / "quorvane.db").string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  ASSERT_TRUE(reader);

  PreparedCopy prepared;
  const auto bulk = commit_bulk(conn, "bulk", 40, [&] { prepared = prepare_held(conn, "p1"); });
  ASSERT_TRUE(prepared.snapshot);
  const auto published = prepared.snapshot;
  // Committed, not published yet: the lookup on another thread finds the copy behind.
  auto looked = std::async(std::launch::async, [&] { return current_snapshot(*reader, "p1"); });
  (void)looked.wait_for(std::chrono::milliseconds(200));  // time to find it behind; none needed
  publish_prepared(std::move(prepared));
  auto taken = looked.get();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken, published) << "the lookup applied the writer's changes itself";
  EXPECT_EQ(taken->resolve("bulk")->rules.size(), bulk.size());

  // A prepared copy dropped unpublished lets the gate go: the next writer prepares again.
  PreparedCopy dropped;
  commit_bulk(conn, "again", 3, [&] { dropped = prepare_held(conn, "p1"); });
  ASSERT_TRUE(dropped.snapshot);
  dropped = {};
  EXPECT_TRUE(current_snapshot(*reader, "p1"));
}

// A copy prepared for a writer answers, before it is published, the readers whose state holds
// the writer's commit, and only those: not one whose state is older, and not, while a copy
// whose transaction rolled back is still held, a state whose journal handed the same positions
// to another writer's commit.
TEST_F(GraphSnapshotTest, APreparedCopyAnswersOnlyTheStateItsWriterCommitted) {
  const auto login = node("Login", "p1", "feature", "auth", "rule", "v1");
  ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "src/auth/**", login.id));
  ASSERT_TRUE(snapshot_for(conn, "p1"));
  const std::string file = (dir / "quorvane.db").string();
  auto reader = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  auto older = db::Connection::open(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  auto other_writer = db::Connection::open_read_write(file);
  ASSERT_TRUE(reader && older && other_writer);
  auto held_before = held_snapshot(*reader, "p1");
  ASSERT_TRUE(held_before);
  // A writer's transaction that adds a node of its own scope, with the copy prepared for it.
  auto write_prepared = [&](const std::string& scope) {
    EXPECT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    node(scope, "p1", "feature", scope);
    auto prepared = prepare_held(conn, "p1");
    EXPECT_TRUE(prepared.snapshot);
    return prepared;
  };

  // Committed, not published: the reader after the commit takes the prepared copy without
  // waiting; a reader whose transaction began before the commit keeps the copy it held.
  ASSERT_TRUE(older->exec("BEGIN"));
  ASSERT_EQ(held_snapshot(*older, "p1"), held_before);
  auto prepared = write_prepared("billing");
  ASSERT_TRUE(prepared.snapshot);
  ASSERT_TRUE(conn.exec("COMMIT"));
  EXPECT_EQ(held_snapshot(*reader, "p1"), prepared.snapshot);
  EXPECT_EQ(held_snapshot(*older, "p1"), held_before);
  ASSERT_TRUE(older->exec("COMMIT"));
  const auto published = prepared.snapshot;
  publish_prepared(std::move(prepared));
  ASSERT_EQ(held_snapshot(*reader, "p1"), published);

  // Rolled back while its copy is still held; the next commit takes the same positions.
  auto phantom = write_prepared("phantom");
  ASSERT_TRUE(phantom.snapshot);
  ASSERT_TRUE(conn.exec("ROLLBACK"));
  auto real = db::context_node::create_context_node(
      *other_writer, {.project_id = "p1", .name = "Real", .type = "rule", .scope_level = "feature",
                      .scope_name = "real", .content = "body"});
  ASSERT_TRUE(real);
  auto position = db::context_graph_change::position(*reader);
  ASSERT_TRUE(position && *position);
  ASSERT_EQ(**position, phantom.snapshot->position()) << "the journal did not hand out the same positions";
  EXPECT_FALSE(held_snapshot(*reader, "p1")) << "the copy of a transaction that rolled back answered";
  phantom = {};
  auto current = current_snapshot(*reader, "p1");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->resolve("real"), expected("p1", "real"));
  EXPECT_EQ(current->resolve("phantom"), expected("p1", "phantom"));
}

TEST_F(GraphSnapshotTest, TheCopyHoldsTheStructureWhateverTheContentsWeigh) {
  // 72 MB of contents, more than any copy of them would be allowed to take.
  ASSERT_TRUE(conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 18) "
      "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
      "SELECT 'big' || i, 'p1', 'Big ' || i, 'spec', 'feature', 'auth', hex(zeroblob(2000000)) FROM n"));
  auto snapshot = snapshot_for(conn, "p1");
  ASSERT_TRUE(snapshot);
  EXPECT_LT(snapshot->approximate_bytes(), std::size_t{1} << 20);
  auto bundle = snapshot->resolve("auth");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->specs.size(), 18u);
}

TEST_F(GraphSnapshotTest, ADenseFolderAnswersAsTheDatabaseDoesUnderOtherWritersChanges) {
  // A folder governed by far more nodes than a bundle scans for repeats, each reached again
  // through the edges between them, then with layers of changes stacked over the copy (other
  // writers' nodes and mappings, which touch none of the folder's rows, and changes of the
  // folder's own): every node comes once, in the database's order.
  const std::vector<std::string> types = {"rule", "spec", "standard"};
  std::vector<std::string> dense, next;
  for (int i = 0; i < 3; ++i) (void)node("project" + std::to_string(i), "p1", "project", "", types[i]);
  for (int i = 0; i < 40; ++i) next.push_back(node("next" + std::to_string(i), "p1", "feature", "next", types[i % 3]).id);
  for (int i = 0; i < 150; ++i) {
    dense.push_back(node("dense" + std::to_string(i), "p1", "feature", "dense", types[i % 3]).id);
    const std::string glob = i % 5 == 0 ? "src/dense/**" : "src/dense/f" + std::to_string(i % 8) + ".ts";
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", glob, dense.back()));
  }
  std::vector<std::string> edges;
  for (int i = 0; i < 150; ++i) {
    auto inside = db::context_edge::create_context_edge(conn, dense[i], dense[(i * 7 + 3) % 150], "depends_on");
    ASSERT_TRUE(inside);
    edges.push_back(inside->id);
    ASSERT_TRUE(db::context_edge::create_context_edge(conn, dense[i], next[i % 40], "depends_on"));
  }
  const std::vector<std::string> paths = {"src/dense/f1.ts", "src/dense/f6.ts", "src/dense/other.rs", "lib/x.ts"};
  auto answers_as_the_database = [&](const std::shared_ptr<const GraphSnapshot>& snapshot, const std::string& step) {
    for (const auto& path : paths) {
      EXPECT_EQ(snapshot->resolve("file:" + path), expected("p1", "file:" + path)) << step << " " << path;
    }
    EXPECT_EQ(snapshot->resolve("dense"), expected("p1", "dense")) << step;
  };

  auto base = snapshot_for(conn, "p1");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->overlay_size(), 0u);
  auto whole = base->resolve("file:src/dense/f1.ts");
  ASSERT_TRUE(whole);
  EXPECT_GT(whole->rules.size() + whole->specs.size() + whole->standards.size(), 150u);
  answers_as_the_database(base, "base");

  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"other writers' nodes and mappings",
       [&] {
         for (int k = 0; k < 6; ++k) {
           const auto written = node("writer" + std::to_string(k), "p1", "feature", "writer-1");
           ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", "writer/1/" + std::to_string(k) + "/**",
                                                             written.id));
         }
       }},
      {"a node of the folder goes quiet",
       [&] { ASSERT_TRUE(db::context_node::update_context_node(conn, dense[10], {.active = false})); }},
      {"a new edge inside the folder",
       [&] { ASSERT_TRUE(db::context_edge::create_context_edge(conn, dense[21], dense[20], "depends_on")); }},
      {"an edge inside the folder goes", [&] { ASSERT_TRUE(db::context_edge::delete_context_edge(conn, edges[4])); }},
      {"a node leaves the folder's scope",
       [&] { ASSERT_TRUE(db::context_node::update_context_node(conn, dense[35], {.scope_name = "elsewhere"})); }},
      {"a node of the folder goes", [&] { ASSERT_TRUE(db::context_node::delete_context_node(conn, dense[77])); }},
  };
  for (const auto& [step, change] : changes) {
    change();
    auto snapshot = current_snapshot(conn, "p1");
    ASSERT_TRUE(snapshot) << step;
    EXPECT_GT(snapshot->overlay_size(), 0u) << step;
    answers_as_the_database(snapshot, step);
  }
}

}  // namespace
}  // namespace quorvane::context_engine::graph_snapshot
