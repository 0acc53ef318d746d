// The batched reads of the resolution, the drift scoring and the selection checked against the
// plain node-by-node walks they replace, on a generated graph large enough to cross the batch
// sizes, with inactive nodes, another project's nodes and edges of every kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/graph_snapshot.h"
#include "context_engine/resolver.h"
#include "text/unicode_text.h"
#include "db/context_edge.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/search.h"
#include "db/search_rank.h"
#include "db/taxonomy.h"
#include "context_engine/context_selection.h"
#include "context_engine/context_selection_helpers.h"

namespace quorvane::context_engine {
namespace {

using db::context_node::ContextNode;
using resolver::ContextBundle;

// ---- the node-by-node walks ----

ContextBundle reference_bundle(db::Connection& conn, const std::string& project, std::string_view scope) {
  // Nodes are kept in the order of their first sighting, and that order carries into the three
  // lists. It is part of the expected result, since the bundles are compared as ordered vectors.
  std::vector<ContextNode> nodes;
  std::unordered_set<std::string> ids;
  auto add = [&](const ContextNode& n) {
    if (ids.insert(n.id).second) nodes.push_back(n);
  };
  auto by_scope = [&](std::string_view level, std::string_view name) {
    const auto listed = db::context_node::list_context_nodes_by_scope(conn, project, level, name);
    for (const auto& n : *listed) add(n);
  };
  std::vector<std::string> names;
  // The prefix is case-sensitive and five characters long: "file:lib/a.rs" looks up "lib/a.rs",
  // "file:" looks up the empty path, and "File:x" is taken as an ordinary scope name.
  if (scope.starts_with("file:")) {
    std::set<std::string> scope_names;
    const auto governing = db::file_mapping::resolve_file_to_nodes(conn, project, scope.substr(5));
    for (const auto& n : *governing) {
      // An inactive governing node still lends its scope name to the lookups below, although the
      // node itself is not added. The set drops repeated names and fixes their order.
      if (!n.scope_name.empty()) scope_names.insert(n.scope_name);
      if (n.active) add(n);
    }
    names.assign(scope_names.begin(), scope_names.end());
  } else {
    names.emplace_back(scope);
  }
  for (const auto& name : names) {
    by_scope("feature", name);
    by_scope("domain", resolver::scope_domain(name));
  }
  // Project-level nodes join whatever the scope is, after the narrower ones. Since the walk below
  // starts from the nodes gathered so far, their edges are followed too.
  by_scope("project", "");
  // The ids are copied before the walk because add() grows the node vector meanwhile. This also
  // limits the walk to one hop: a neighbour found here is not itself expanded.
  std::vector<std::string> walked;
  for (const auto& n : nodes) walked.push_back(n.id);
  for (const auto& id : walked) {
    const auto edges = db::context_edge::list_edges_for_node(conn, id);
    for (const auto& edge : *edges) {
      if (edge.relationship != "depends_on") continue;
      // The edge counts in both directions, so the neighbour is whichever end is not the node
      // being walked.
      const auto& other = edge.source_node_id == id ? edge.target_node_id : edge.source_node_id;
      if (ids.contains(other)) continue;
      auto neighbour = db::context_node::get_context_node(conn, other);
      // Edges can cross projects, and a neighbour in another project is dropped here. An inactive
      // neighbour is let through and falls out in the grouping below.
      if (neighbour && neighbour->project_id == project) add(*neighbour);
    }
  }
  ContextBundle bundle;
  for (const auto& n : nodes) {
    if (!n.active) continue;
    if (n.type == "rule") bundle.rules.push_back(n);
    if (n.type == "spec") bundle.specs.push_back(n);
    if (n.type == "standard") bundle.standards.push_back(n);
  }
  return bundle;
}

// Scores a file by its governing nodes: none gives High, one that belongs to the declared scope
// gives Low, and one whose scope is a single depends_on edge away from the declared scope gives
// Medium. Governing nodes with neither link leave it at High.
drift::DriftLevel reference_drift(db::Connection& conn, const std::string& project, const std::string& declared,
                                  const std::string& path) {
  auto governing = *db::file_mapping::resolve_file_to_nodes(conn, project, path);
  if (governing.empty()) return drift::DriftLevel::High;
  const std::string domain = drift::derive_domain(declared);
  std::set<std::string> connected;
  const auto nodes = db::context_node::list_context_nodes(conn, project);
  for (const auto& seed : *nodes) {
    // The walk starts from nodes carrying the declared name at any level, and from domain-level
    // nodes named after its domain. A feature-level node that merely shares the domain's name is
    // not a start.
    if (seed.scope_name != declared && !(seed.scope_level == "domain" && seed.scope_name == domain)) continue;
    const auto edges = db::context_edge::list_edges_for_node(conn, seed.id);
    for (const auto& edge : *edges) {
      if (edge.relationship != "depends_on") continue;
      const auto& other = edge.source_node_id == seed.id ? edge.target_node_id : edge.source_node_id;
      auto node = db::context_node::get_context_node(conn, other);
      // Scope names are collected, not node ids, so a governing node counts as connected when any
      // neighbour shares its scope, even if the two nodes have no edge between them.
      if (node && node->project_id == project) connected.insert(node->scope_name);
    }
  }
  // Medium does not end the loop, because a later governing node may still settle the file as Low.
  // With governing scopes that are first connected and then equal to the declared one, the result
  // is Low.
  auto level = drift::DriftLevel::High;
  for (const auto& n : governing) {
    const auto d = drift::derive_domain(n.scope_name);
    if (n.scope_level == "project" || n.scope_name == declared || d == declared) return drift::DriftLevel::Low;
    if (connected.contains(n.scope_name) || connected.contains(d)) level = drift::DriftLevel::Medium;
  }
  return level;
}

std::map<std::string, double> reference_selection(db::Connection& conn, const std::string& project,
                                                  const std::string& intent, int64_t today) {
  namespace helpers = context_engine::context_selection_helpers;
  // The query is the tokens of the intent plus the lower-cased synonyms of each. The set removes
  // words reached twice, for example a token that is also another token's synonym.
  std::set<std::string> words;
  for (const auto& token : helpers::extract_tokens(intent)) {
    words.insert(token);
    const auto synonyms = db::taxonomy::expand_token(conn, token, project);
    for (const auto& w : *synonyms) words.insert(text::unicode_text::to_lower(w));
  }
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  auto ranked = *db::search_rank::rank_context_nodes(conn, project, db::search::sanitize_fts_query(joined));
  // The first ranked score serves as the maximum, so scores of 4 and 2 become 1.0 and 0.5. With no
  // hits, or a first score that is not positive, the divisor is 1.0 and division by zero cannot
  // occur.
  const double normaliser = !ranked.empty() && ranked.front().second > 0 ? ranked.front().second : 1.0;
  std::map<std::string, double> full_text;
  for (const auto& [id, score] : ranked) full_text[id] = std::clamp(score / normaliser, 0.0, 1.0);
  std::map<std::string, double> scores;
  // A node reached several times keeps its highest score; scores are not added up. That makes the
  // result independent of the order in which nodes and edges are visited.
  auto upsert = [&](const std::string& id, double score) {
    auto [found, inserted] = scores.emplace(id, score);
    if (!inserted && score > found->second) found->second = score;
  };
  const auto nodes = db::context_node::list_context_nodes(conn, project);
  for (const auto& n : *nodes) {
    if (!n.active) continue;
    const bool matched = full_text.contains(n.id);
    const bool related = context_engine::context_selection::is_node_active_task_related(conn, n);
    // Recency and scope alone do not select a node: it needs a text match or a link to an active
    // task before those parts count.
    if (!matched && !related) continue;
    const double age = std::min<double>(helpers::days_since(n.updated_at, today), 30.0);
    // Recency falls in a straight line from 0.1 today to 0 at 30 days, so 15 days give 0.05. A
    // best match adds 0.6 and an active task 0.25, then comes the weight of the scope level.
    const double score = 0.1 * std::max(0.0, 1.0 - age / 30.0) +
                         ((matched ? 0.6 * full_text[n.id] : 0.0) + (related ? 0.25 : 0.0)) +
                         context_engine::context_selection::scope_weight(n.scope_level);
    upsert(n.id, score);
    const auto edges = context_engine::context_selection::get_walkable_edges(conn, n.id);
    for (const auto& edge : *edges) {
      auto target = db::context_node::get_context_node(conn, edge.target_node_id);
      if (!target || !target->active || target->project_id != project) continue;
      // A missing confidence counts as 1.0. From a score of 0.9, confidence 0.5 passes 0.225 on;
      // from 0.3, confidence 0.3 gives 0.045, which is under the threshold and dropped. The node's
      // own direct score is used, not one it received along an edge, so scores travel one hop
      // only.
      const double passed = edge.confidence.value_or(1.0) * score * 0.5;
      if (passed > 0.05) upsert(target->id, passed);
    }
  }
  return scores;
}

// ---- the generated graph ----

class BatchedResolutionTest : public testing::GraphTest {
 protected:
  static constexpr int kNodes = 420;  // more than one batch of ids
  void SetUp() override {
    GraphTest::SetUp();
    // The fixed seed gives the same graph on each run. The draws are consumed in sequence, so
    // adding or removing one reshuffles what follows and can upset the expectations on set sizes
    // and on the drift levels reached.
    std::mt19937 random(7);
    auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
    const std::vector<std::string> features = {"auth-login", "auth-signup", "billing-invoice", "ops-deploy", "authz",
                                               "auth-login-sso"};
    // The names overlap on purpose-built edges of the matching: "authz" begins like "auth" without
    // a dash, and "auth-login" occurs both as a domain and as a feature.
    const std::vector<std::string> domains = {"auth", "billing", "ops", "authz", "auth-login"};
    const std::vector<std::string> types = {"rule", "spec", "standard"};
    const std::vector<std::string> words = {"login", "session", "token", "invoice", "deploy", "cache", "schema"};
    const std::vector<std::string> globs = {"src/**", "src/auth/**", "**/*.ts", "src/*/login.ts", "lib/**",
                                            "src/billing/*", "docs/**"};
    const std::vector<std::string> statuses = {"pending", "in_progress", "done", "backlog"};
    ASSERT_TRUE(conn.exec("INSERT INTO phase (id, project_id, name, phase_order) VALUES ('ph', 'p1', 'P', 1)"));
    ASSERT_TRUE(conn.exec("BEGIN"));
    for (int i = 0; i < kNodes; ++i) {
      const std::string id = fmt::format("n{:03}", i);
      // Numbers divisible by 11 go to the second project: 0, 11, up to 418, which makes 39 nodes
      // there and 381 in the first.
      const std::string project = i % 11 == 0 ? "p2" : "p1";
      const int level = static_cast<int>(random() % 10);
      // The draw from 0 to 9 gives project level for 0 and 1, domain for 2 to 4 and feature for 5
      // to 9. Project-level nodes carry an empty scope name.
      const std::string scope_level = level < 2 ? "project" : level < 5 ? "domain" : "feature";
      const std::string scope_name = scope_level == "project" ? "" : scope_level == "domain" ? pick(domains) : pick(features);
      // Coarse times so that ties fall back on the id.
      const std::string created = fmt::format("2024-06-{:02}T00:00:00.000Z", 1 + random() % 20);
      const std::string updated = fmt::format("2024-06-{:02}T00:00:00.000Z", 1 + random() % 28);
      // The id doubles as the name through ?1, and about one node in seven is inserted inactive.
      ASSERT_TRUE(conn.execute(
          "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content, active, "
          "created_at, updated_at) VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          id, project, pick(types), scope_level, scope_name,
          fmt::format("about {} and {}", pick(words), pick(words)), random() % 7 != 0, created, updated));
      ASSERT_TRUE(db::search::index_entity(conn, "context_node", id));
      // About a sixth of the nodes get a task with a random status, so that selection meets nodes
      // with and without a task, and tasks of differing statuses.
      if (random() % 6 == 0) {
        const std::string task = "t" + id;
        ASSERT_TRUE(conn.execute("INSERT INTO task (id, phase_id, name, status) VALUES (?1, 'ph', ?1, ?2)", task,
                                 pick(statuses)));
        ASSERT_TRUE(conn.execute("UPDATE context_node SET task_id = ?1 WHERE id = ?2", task, id));
      }
      // Every node of the first project is mapped to everything, so a file has more governing
      // nodes than one batch holds.
      if (project == "p1" && i % 2 == 0) {
        // Only even numbers get the catch-all: 210 of the 420, less the 20 that are multiples of
        // 22 and so belong to the other project, leaves 190 mappings. The bundle test relies on
        // this when it expects more than 150 governing nodes.
        ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, project, "**", id));
      }
      // Independently of the catch-all, about half the nodes of both projects get a narrower
      // pattern. These remain to decide the drift level once the catch-all mappings are deleted.
      if (random() % 2 == 0) { ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, project, pick(globs), id)); }
    }
    // Listing depends_on twice raises it to two draws in five, since it is the only relationship
    // that the bundle and drift walks follow.
    const std::vector<std::string> relationships = {"depends_on", "depends_on", "related_to", "conflicts_with",
                                                    "supersedes"};
    for (int e = 0; e < 2 * kNodes; ++e) {
      const std::string source = fmt::format("n{:03}", random() % kNodes);
      // Both ends are drawn from the full range of nodes, so some edges join the two projects and
      // exercise the project checks in the walks. Pairs with the same node at both ends are
      // skipped, which leaves fewer than the 840 attempted edges.
      const std::string target = fmt::format("n{:03}", random() % kNodes);
      if (source == target) continue;
      const std::string relationship = pick(relationships);
      const std::string created = fmt::format("2024-06-{:02}T00:00:00.000Z", 1 + random() % 20);
      // About a third of the edges carry a confidence between 0.00 and 0.99. The others store
      // null, so that the default of 1.0 is exercised as well.
      auto confidence = random() % 3 == 0 ? std::optional<double>((random() % 100) / 100.0) : std::nullopt;
      (void)conn.execute(
          "INSERT OR IGNORE INTO context_edge (id, source_node_id, target_node_id, relationship, confidence, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          fmt::format("e{:04}", e), source, target, relationship,
          confidence ? std::optional<std::string>(fmt::format("{}", *confidence)) : std::nullopt, created);
    }
    ASSERT_TRUE(conn.exec("COMMIT"));
  }
};

TEST_F(BatchedResolutionTest, BundlesMatchTheNodeByNodeWalk) {
  // Mixes files matched by narrow patterns, a file only the catch-all reaches, the empty path,
  // plain scopes at both levels, the empty scope, a prefix in the wrong case and a feature no node
  // is named after.
  const std::vector<std::string> scopes = {"file:src/auth/login.ts", "file:src/billing/x", "file:lib/a.rs",
                                           "file:nothing/here", "file:", "auth-login", "auth", "auth-login-sso",
                                           "billing-invoice", "", "File:x", "ops-deploy-x"};
  for (const std::string project : {"p1", "p2"}) {
    for (const auto& scope : scopes) {
      const auto expected = reference_bundle(conn, project, scope);
      auto raw = resolver::collect_raw_bundle(conn, project, scope);
      ASSERT_TRUE(raw) << raw.error();
      // Compares whole nodes and their order, so a batched read that returns the right set in
      // another sequence fails here.
      EXPECT_EQ(*raw, expected) << project << " " << scope;
      auto wrapped = resolver::resolve_context_bundle(conn, project, scope);
      ASSERT_TRUE(wrapped) << wrapped.error();
      // Stops on a size mismatch, because the loop below indexes both lists by the same position.
      ASSERT_EQ(wrapped->rules.size(), expected.rules.size());
      for (std::size_t i = 0; i < expected.rules.size(); ++i) {
        // The resolved bundle differs from the raw one in that a rule's content comes wrapped in
        // an envelope built from its id and type, so the expected text is wrapped the same way.
        EXPECT_EQ(wrapped->rules[i].content,
                  resolver::envelope(expected.rules[i].id, "rule", expected.rules[i].content));
      }
    }
  }
  // A file governed by more nodes than one batch reads.
  EXPECT_GT(db::file_mapping::resolve_file_to_nodes(conn, "p1", "x")->size(), 150u);
}

TEST_F(BatchedResolutionTest, DriftMatchesTheNodeByNodeWalk) {
  const std::vector<std::string> declared = {"auth-login", "auth", "billing-invoice", "ops",   "authz",
                                             "nowhere",    "",     "ops-deploy",      "billing"};
  const std::vector<std::string> paths = {"src/auth/login.ts", "src/billing/x", "lib/a.rs", "nothing/here", "docs/x"};
  // Without the catch-all mappings and those of project-level nodes (which settle every file
  // as Low) the scopes of the narrower ones decide.
  ASSERT_TRUE(conn.exec(
      "DELETE FROM file_mapping WHERE glob_pattern = '**' "
      "OR context_node_id IN (SELECT id FROM context_node WHERE scope_level = 'project')"));
  std::set<drift::DriftLevel> levels;
  for (const std::string project : {"p1", "p2"}) {
    // The declared scopes include one that no node carries and the empty one, so files are also
    // scored with few or no starting nodes for the walk.
    for (const auto& scope : declared) {
      for (const auto& path : paths) {
        auto level = drift::score_drift(conn, project, scope, path);
        ASSERT_TRUE(level) << level.error();
        EXPECT_EQ(*level, reference_drift(conn, project, scope, path)) << project << " " << scope << " " << path;
        levels.insert(*level);
      }
    }
  }
  EXPECT_EQ(levels.size(), 3u);  // the graph reaches every level
}

// The snapshot answers a bundle's nodes without their contents: their ids, list by list.
graph_snapshot::BundleIds bundle_ids(const ContextBundle& bundle) {
  graph_snapshot::BundleIds ids;
  for (const auto& n : bundle.rules) ids.rules.push_back(n.id);
  for (const auto& n : bundle.specs) ids.specs.push_back(n.id);
  for (const auto& n : bundle.standards) ids.standards.push_back(n.id);
  return ids;
}

// The snapshot is compared with the database-backed functions, which the tests above tie to the
// reference walks. It runs once on the full graph and once on the narrowed mappings.
TEST_F(BatchedResolutionTest, TheInMemorySnapshotAnswersWhatTheDatabaseAnswers) {
  const std::vector<std::string> scopes = {"file:src/auth/login.ts", "file:src/billing/x", "file:lib/a.rs",
                                           "file:nothing/here", "file:", "auth-login", "auth", "auth-login-sso",
                                           "billing-invoice", "", "File:x", "ops-deploy-x"};
  const std::vector<std::string> declared = {"auth-login", "auth", "billing-invoice", "ops",   "authz",
                                             "nowhere",    "",     "ops-deploy",      "billing"};
  const std::vector<std::string> paths = {"src/auth/login.ts", "src/billing/x", "lib/a.rs", "nothing/here", "docs/x"};
  // A failing ASSERT inside the lambda returns from the lambda only, so the test continues after
  // that stage; the stage label in the messages tells which of the two calls failed.
  auto compare = [&](const char* stage, std::set<drift::DriftLevel>& levels) {
    for (const std::string project : {"p1", "p2"}) {
      // The snapshot is asked for again on each call, so the second stage also checks that it
      // reflects the mappings deleted in between.
      auto snapshot = graph_snapshot::snapshot_for(conn, project);
      ASSERT_TRUE(snapshot) << stage;
      for (const auto& scope : scopes) {
        auto expected = resolver::resolve_context_bundle(conn, project, scope);
        ASSERT_TRUE(expected) << expected.error();
        auto held = snapshot->resolve(scope);
        ASSERT_TRUE(held) << stage << " " << project << " " << scope;
        EXPECT_EQ(*held, bundle_ids(*expected)) << stage << " " << project << " " << scope;
      }
      for (const auto& scope : declared) {
        for (const auto& path : paths) {
          auto expected = drift::score_drift(conn, project, scope, path);
          ASSERT_TRUE(expected) << expected.error();
          auto held = snapshot->drift(scope, path);
          ASSERT_TRUE(held) << stage << " " << project << " " << scope << " " << path;
          EXPECT_EQ(*held, *expected) << stage << " " << project << " " << scope << " " << path;
          levels.insert(*held);
        }
      }
    }
  };
  std::set<drift::DriftLevel> levels;
  compare("every file governed by many nodes", levels);
  // As in the drift comparison: without the catch-all and project-level mappings the narrower
  // mappings decide, so every drift level is reached.
  ASSERT_TRUE(conn.exec(
      "DELETE FROM file_mapping WHERE glob_pattern = '**' "
      "OR context_node_id IN (SELECT id FROM context_node WHERE scope_level = 'project')"));
  // Cleared so that the count of three below is reached by the narrow mappings alone.
  levels.clear();
  compare("narrow mappings", levels);
  EXPECT_EQ(levels.size(), 3u);

  // A mapping may name another project's node: the snapshot leaves such a file to the database.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) "
      "SELECT 'foreign', 'p1', 'foreign/**', id FROM context_node WHERE project_id = 'p2' LIMIT 1"));
  auto snapshot = graph_snapshot::snapshot_for(conn, "p1");
  ASSERT_TRUE(snapshot);
  // An empty result means the snapshot declines to answer, which callers must tell apart from an
  // empty bundle or a High drift.
  EXPECT_FALSE(snapshot->resolve("file:foreign/a.ts").has_value());
  EXPECT_FALSE(snapshot->drift("auth", "foreign/a.ts").has_value());
  // Declining is per file: a path outside the foreign mapping is still answered by the same
  // snapshot.
  EXPECT_TRUE(snapshot->resolve("file:src/auth/login.ts").has_value());
}

TEST_F(BatchedResolutionTest, SelectionMatchesTheNodeByNodeWalk) {
  // The updates fall on June 1 to 28, so ages run from 2 to 29 days and each direct score keeps a
  // share of recency above zero.
  const int64_t today = context_engine::context_selection_helpers::days_from_civil(2024, 6, 30);
  for (const std::string intent : {"login session cache", "deploy the schema", "invoice", "zzz unknown"}) {
    const auto expected = reference_selection(conn, "p1", intent, today);
    // The limit of 10000 is far above the 420 nodes, so nothing is cut and the two results can be
    // compared in full.
    auto items = context_engine::context_selection::select_context_at(conn, "p1", intent, 10000, today);
    ASSERT_TRUE(items) << items.error();
    std::map<std::string, double> got;
    for (const auto& item : *items) got[item.id] = item.score;
    ASSERT_EQ(got.size(), expected.size()) << intent;
    // With equal sizes, checking each expected id is enough: an id missing from the answer reads
    // as 0 through operator[], while expected scores are above zero. The tolerance absorbs
    // rounding from summing in another order.
    for (const auto& [id, score] : expected) EXPECT_NEAR(got[id], score, 1e-12) << intent << " " << id;
    EXPECT_TRUE(std::is_sorted(items->begin(), items->end(),
                               [](const auto& a, const auto& b) { return a.score > b.score; }));
    // The items carry the nodes as stored.
    for (const auto& item : *items) {
      auto node = db::context_node::get_context_node(conn, item.id);
      ASSERT_TRUE(node);
      EXPECT_EQ(item.content, node->content);
      EXPECT_EQ(item.scope_name, node->scope_name);
    }
  }
  // A broad intent scores more nodes than one batch of edge reads holds.
  EXPECT_GT(reference_selection(conn, "p1", "login session token invoice deploy cache schema", today).size(), 256u);
  const auto broad = reference_selection(conn, "p1", "login session token invoice deploy cache schema", today);
  auto items = context_engine::context_selection::select_context_at(conn, "p1", "login session token invoice deploy cache schema",
                                                              10000, today);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), broad.size());
  // Walks the answer this time, so an id the reference lacks makes at() throw instead of comparing
  // against a default.
  for (const auto& item : *items) EXPECT_NEAR(item.score, broad.at(item.id), 1e-12) << item.id;
}

}  // namespace
}  // namespace quorvane::context_engine
