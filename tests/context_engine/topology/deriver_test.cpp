#include "context_engine/topology/deriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "context_engine/edges/signal_context.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "db/file_mapping.h"
#include "db/graph_fixture.h"
#include "db/project_import.h"
#include "db/topology.h"
#include "db/topology_run.h"
#include "support/log_capture.h"

namespace quorvane::context_engine::topology::deriver {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> sorted_paths(const std::vector<OwnedFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

class TopologyDeriverTest : public testing::GraphTest {
 protected:
  void SetUp() override {
    GraphTest::SetUp();
    repo = dir.path() / "repo";
    fs::create_directories(repo);
    ASSERT_TRUE(db::project_import::create_repo_connection(conn, "p1", repo.string()));
  }
  Result<TopologyDeriveResult> derive(const TopologyDeriver& deriver = TopologyDeriver()) {
    return deriver.derive_full(conn, "p1", DeriveTrigger::Manual);
  }
  std::vector<std::string> edge_rows() {
    std::vector<std::string> rows;
    auto stmt = conn.prepare(
        "SELECT s.name, t.name, e.extractor FROM topology_edge e JOIN topology_node s ON s.id = e.source_id "
        "JOIN topology_node t ON t.id = e.target_id WHERE e.project_id = 'p1' ORDER BY 1, 2, 3");
    while (*stmt->step()) rows.push_back(*stmt->text(0) + " -> " + *stmt->text(1) + " (" + *stmt->text(2) + ")");
    return rows;
  }
  fs::path repo;
};

TEST_F(TopologyDeriverTest, WalkSkipsIgnoredArtefactsDeepAndUnreadableFiles) {
  write_file(repo / "src/a.ts", "x");
  write_file(repo / "go.mod", "module m\n");
  write_file(repo / "node_modules/a.ts", "x");
  write_file(repo / "pkg/target-x/a.rs", "x");
  write_file(repo / ".claude/tasks/t.ts", "x");
  write_file(repo / "README.md", "x");
  write_file(repo / "noext", "x");
  write_file(repo / "UPPER.RS", "x");
  write_file(repo / "bad.rs", std::string("fn \xff\xfe x"));
  std::string sixteen, seventeen;
  for (int i = 0; i < 16; ++i) sixteen += "d" + std::to_string(i) + "/";
  seventeen = sixteen + "d16/";
  write_file(repo / (sixteen + "deep16.rs"), "x");
  write_file(repo / (seventeen + "deep17.rs"), "x");
  write_file(repo / "vendor_like/third_party/lib/.git/HEAD", "x");  // a vendored nested repository
  write_file(repo / "vendor_like/third_party/lib/inner.rs", "x");
  write_file(repo / "big.rs", std::string(kMaxFileBytes + 1, 'x'));

  testing::LogCapture logs;
  auto files = load_project_files_from_disk("p1", repo.string());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(sorted_paths(*files), (std::vector<std::string>{sixteen + "deep16.rs", "go.mod", "src/a.ts"}));
  auto warning = logs.find("topology derive: skipped 0 escape-attempt and 1 unreadable files");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("skipped_read_error"), "1");
  EXPECT_EQ(logs.find("topology derive: skipped 1 files over the size limit").size(), 1u);
}

TEST_F(TopologyDeriverTest, LinksToAncestorsAndOutsideAreNeverWalked) {
  write_file(repo / "src/a.rs", "use crate::b;\n");
  write_file(repo / "src/inner/c.rs", "x");
  fs::create_directory_symlink(".", repo / "self");
  fs::create_directory_symlink("..", repo / "src/inner/up");
  fs::create_directory_symlink("/", repo / "root");
  write_file(dir.path() / "outside/secret.rs", "x");
  fs::create_symlink(dir.path() / "outside/secret.rs", repo / "src/leak.rs");
  fs::create_directory_symlink(dir.path() / "outside", repo / "out");

  testing::LogCapture logs;
  auto files = load_project_files_from_disk("p1", repo.string());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(sorted_paths(*files), (std::vector<std::string>{"src/a.rs", "src/inner/c.rs"}));
  EXPECT_EQ(logs.find("topology derive: rejected path traversal attempt (escape via symlink)").size(), 3u);
  EXPECT_TRUE(logs.contains("topology derive: skipped 3 escape-attempt and 0 unreadable files"));
}

TEST_F(TopologyDeriverTest, MissingRepositoryIsAnErrorWithoutRun) {
  fs::remove_all(repo);
  auto result = derive();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "topology derive: repo_connection path missing or not a directory: " + repo.string());
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_extraction_run"), 0);

  write_file(repo, "a file, not a folder");
  EXPECT_FALSE(derive());
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_extraction_run"), 0);
}

TEST_F(TopologyDeriverTest, DerivationWritesResetsAndRecordsRun) {
  write_file(repo / "src/app.rs", "use crate::db::{user, post};\n");
  write_file(repo / "src/db/mod.rs", "pub(crate) use super::config;\n");
  write_file(repo / "ui/a.ts", "import { x } from \"./util\";\n");
  auto first = derive();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->files_processed, 3);
  EXPECT_EQ(first->edges_upserted, 4);
  EXPECT_EQ(edge_rows(), (std::vector<std::string>{"src/app.rs -> crate::db::post (rust_use)",
                                                   "src/app.rs -> crate::db::user (rust_use)",
                                                   "src/db/mod.rs -> super::config (rust_use)",
                                                   "ui/a.ts -> ./util (ts_import)"}));
  // Files that yield no edge are gone with the orphan sweep (sidecar/desktop module nodes too).
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p1'"), 7);
  auto run = db::topology_run::get_extraction_run(conn, first->run_id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, "manual");
  EXPECT_TRUE(run->finished_at.has_value());
  EXPECT_EQ(run->edges_upserted, 4);
  EXPECT_EQ(run->errors_json, "[]");

  // A file that now yields no edge loses its edges; a file that still yields one keeps its
  // older ones; a deleted file keeps its edges.
  write_file(repo / "src/app.rs", "use crate::db::user;\n");
  write_file(repo / "src/db/mod.rs", "// nothing\n");
  fs::remove(repo / "ui/a.ts");
  auto second = derive();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->edges_deleted, 1);
  EXPECT_EQ(edge_rows(), (std::vector<std::string>{"src/app.rs -> crate::db::post (rust_use)",
                                                   "src/app.rs -> crate::db::user (rust_use)",
                                                   "ui/a.ts -> ./util (ts_import)"}));
  EXPECT_EQ(second->nodes_deleted, 2);  // src/db/mod.rs and super::config
}

// Every topology row of the project with what a write would change in it, keyed by id.
// (The tests of the write path use a tree without a crate root, so that `crate::` paths stay
// nodes of their own text.)
std::map<std::string, std::string> topology_rows(db::Connection& conn) {
  std::map<std::string, std::string> rows;
  auto nodes = conn.prepare(
      "SELECT id, kind || ' ' || name || ' ' || IFNULL(qualifier, '-') || ' ' || IFNULL(source_file, '-') || ':' || "
      "IFNULL(source_line, '-') || ' ' || attrs_json || ' ' || created_at || ' ' || updated_at FROM topology_node "
      "WHERE project_id = 'p1'");
  while (*nodes->step()) rows[*nodes->text(0)] = *nodes->text(1);
  auto edges = conn.prepare(
      "SELECT id, source_id || ' ' || target_id || ' ' || relation || ' ' || extractor || ' ' || "
      "IFNULL(source_file, '-') || ':' || IFNULL(source_line, '-') || ' ' || attrs_json || ' ' || created_at "
      "FROM topology_edge WHERE project_id = 'p1'");
  while (*edges->step()) rows[*edges->text(0)] = *edges->text(1);
  return rows;
}

// The ids whose rows differ between two snapshots, or are in only one of them.
std::set<std::string> changed_rows(const std::map<std::string, std::string>& before,
                                   const std::map<std::string, std::string>& after) {
  std::set<std::string> changed;
  for (const auto& [id, row] : before) {
    auto now = after.find(id);
    if (now == after.end() || now->second != row) changed.insert(id);
  }
  for (const auto& [id, row] : after) {
    if (!before.contains(id)) changed.insert(id);
  }
  return changed;
}

// A pass takes ids for its new rows in the order of each table's identity key, and a later pass
// takes later ids, so a first pass over a large tree appends to the indexes rather than
// scattering its rows over them. The ids keep the tables' own form.
TEST_F(TopologyDeriverTest, NewRowsTakeIdsInTheOrderOfTheirKeysAndLaterPassesLaterOnes) {
  write_file(repo / "src/app.rs", "use crate::db::{user, post};\nuse crate::config;\n");
  write_file(repo / "src/db/mod.rs", "pub(crate) use super::config;\n");
  write_file(repo / "ui/a.ts", "import { x } from \"./util\";\nimport { z } from \"./zed\";\n");
  write_file(repo / "py/app/views.py", "from .models import User\nfrom app.db import x\n");
  ASSERT_TRUE(derive());
  const auto ids = [&](const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(sql);
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  };
  const auto nodes = ids("SELECT id FROM topology_node WHERE project_id = 'p1' ORDER BY kind, name, qualifier");
  const auto edges =
      ids("SELECT id FROM topology_edge WHERE project_id = 'p1' ORDER BY source_id, target_id, relation, extractor");
  ASSERT_GE(nodes.size(), 8u);
  ASSERT_GE(edges.size(), 6u);
  EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
  EXPECT_TRUE(std::is_sorted(edges.begin(), edges.end()));
  EXPECT_EQ(std::set<std::string>(nodes.begin(), nodes.end()).size(), nodes.size());
  for (const auto& id : nodes) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }

  const std::string first_max = std::max(*std::max_element(nodes.begin(), nodes.end()),
                                         *std::max_element(edges.begin(), edges.end()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  write_file(repo / "src/extra.rs", "use crate::billing;\n");
  ASSERT_TRUE(derive());
  const auto fresh = ids("SELECT id FROM topology_node WHERE name IN ('src/extra.rs', 'crate::billing')");
  ASSERT_EQ(fresh.size(), 2u);
  for (const auto& id : fresh) EXPECT_GT(id, first_max);
}

TEST_F(TopologyDeriverTest, UnchangedPassWritesNoRowAndReportsNoRemoval) {
  write_file(repo / "src/main.rs", "use crate::db::{user, post};\n");
  write_file(repo / "src/api/routes.rs", ".route(\"/a\", get(h::a))\n.route(\"/b\", post(h::b))\n");
  write_file(repo / "ui/a.ts", "import { x } from \"./util\";\nconst y = require('../lib/y');\n");
  write_file(repo / "ui/plain.ts", "export const z = 1;\n");  // yields no edge: its node is never kept
  auto first = derive();
  ASSERT_TRUE(first) << first.error();
  // Timestamps far in the past show any row a later pass rewrites, whatever the clock does.
  ASSERT_TRUE(conn.execute("UPDATE topology_node SET created_at = '2000-01-01T00:00:00.000Z', updated_at = "
                           "'2000-01-01T00:00:00.000Z' WHERE project_id = 'p1'"));
  const auto before = topology_rows(conn);
  const int64_t changes_before = *conn.query_int64("SELECT total_changes()");

  auto second = derive();
  ASSERT_TRUE(second) << second.error();
  // The run's own row is opened and closed; no topology row is written.
  EXPECT_EQ(*conn.query_int64("SELECT total_changes()") - changes_before, 2);
  EXPECT_EQ(topology_rows(conn), before);
  // What the pass reports (and its delta event carries) is what the first pass found, with
  // nothing removed.
  EXPECT_EQ(second->nodes_upserted, first->nodes_upserted);
  EXPECT_EQ(second->edges_upserted, first->edges_upserted);
  EXPECT_EQ(second->nodes_deleted, 0);
  EXPECT_EQ(second->edges_deleted, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = 'ui/plain.ts'"), 0);
}

TEST_F(TopologyDeriverTest, ChangedFileRewritesExactlyItsRows) {
  write_file(repo / "src/app.rs", "use crate::db::{user, post};\n");
  write_file(repo / "src/other.rs", "use crate::db::user;\n");
  write_file(repo / "src/api/routes.rs", ".route(\"/a\", get(h::a))\n.route(\"/b\", post(h::b))\n");
  ASSERT_TRUE(derive());
  ASSERT_TRUE(conn.execute("UPDATE topology_node SET updated_at = '2000-01-01T00:00:00.000Z' WHERE project_id = 'p1'"));
  const auto before = topology_rows(conn);
  auto id_of = [&](std::string_view sql) { return *conn.query_optional_text(sql); };
  auto b_route = id_of("SELECT id FROM topology_node WHERE kind = 'route' AND name = '/b'");
  auto b_handler = id_of("SELECT id FROM topology_node WHERE kind = 'handler' AND name = 'h::b'");
  auto b_edge = id_of("SELECT e.id FROM topology_edge e JOIN topology_node n ON n.id = e.source_id WHERE n.name = '/b'");
  auto post_edge = id_of(
      "SELECT e.id FROM topology_edge e JOIN topology_node n ON n.id = e.target_id WHERE n.name = 'crate::db::post'");
  auto post_node = id_of("SELECT id FROM topology_node WHERE name = 'crate::db::post'");
  auto main_user_edge = id_of(
      "SELECT e.id FROM topology_edge e JOIN topology_node s ON s.id = e.source_id JOIN topology_node t ON "
      "t.id = e.target_id WHERE s.name = 'src/app.rs' AND t.name = 'crate::db::user'");

  struct Case {
    const char* what;
    const char* file;
    const char* content;
    // Rows expected to differ afterwards, by the ids read above; new rows by their number.
    std::vector<std::optional<std::string>*> changed;
    std::size_t inserted;
    int64_t nodes_deleted;
    int64_t edges_deleted;
  };
  std::vector<Case> cases = {
      // The second route moves a line down: its route and handler nodes and its edge, nothing else.
      {"moved route", "src/api/routes.rs", ".route(\"/a\", get(h::a))\n\n.route(\"/b\", post(h::b))\n",
       {&b_route, &b_handler, &b_edge}, 0, 0, 0},
      // One import gone from a file that keeps another: the older edge stays, the other is
      // rewritten for its line; the node it pointed at stays with the older edge.
      {"import moved", "src/app.rs", "\nuse crate::db::user;\n", {&main_user_edge}, 0, 0, 0},
      // A new file with a new import: its file node, the target and the edge are inserted.
      {"new file", "src/third.rs", "use crate::cache;\n", {}, 3, 0, 0},
  };
  auto snapshot = before;
  for (auto& c : cases) {
    write_file(repo / c.file, c.content);
    auto result = derive();
    ASSERT_TRUE(result) << c.what << ": " << result.error();
    auto now = topology_rows(conn);
    auto changed = changed_rows(snapshot, now);
    std::set<std::string> expected;
    for (auto* id : c.changed) expected.insert(**id);
    std::size_t inserted = 0;
    for (const auto& id : changed) {
      if (!snapshot.contains(id)) ++inserted;
    }
    for (const auto& id : expected) EXPECT_TRUE(changed.contains(id)) << c.what;
    EXPECT_EQ(changed.size(), expected.size() + inserted) << c.what;
    EXPECT_EQ(inserted, c.inserted) << c.what;
    EXPECT_EQ(result->nodes_deleted, c.nodes_deleted) << c.what;
    EXPECT_EQ(result->edges_deleted, c.edges_deleted) << c.what;
    snapshot = std::move(now);
  }
  EXPECT_TRUE(snapshot.contains(*post_edge));
  EXPECT_TRUE(snapshot.contains(*post_node));

  // A file that no longer yields any edge loses its edges, and the nodes only they touched go.
  write_file(repo / "src/third.rs", "// nothing\n");
  auto emptied = derive();
  ASSERT_TRUE(emptied) << emptied.error();
  EXPECT_EQ(emptied->edges_deleted, 1);
  EXPECT_EQ(emptied->nodes_deleted, 2);  // src/third.rs and crate::cache
  EXPECT_EQ(changed_rows(snapshot, topology_rows(conn)).size(), 3u);
}

// A stored node whose stored edges all go in a pass stays, under its id, when a new edge of the
// same pass reaches it; the nodes only the removed edges touched go.
TEST_F(TopologyDeriverTest, AStoredNodeReachedOnlyByANewEdgeIsKept) {
  write_file(repo / "src/app.rs", "use crate::db::user;\n");
  ASSERT_TRUE(derive());
  auto user_id = conn.query_optional_text("SELECT id FROM topology_node WHERE name = 'crate::db::user'");
  ASSERT_TRUE(user_id && *user_id);

  write_file(repo / "src/app.rs", "// nothing\n");
  write_file(repo / "src/other.rs", "use crate::db::user;\n");
  auto second = derive();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->edges_deleted, 1);
  EXPECT_EQ(second->nodes_deleted, 1);  // src/app.rs
  EXPECT_EQ(edge_rows(), (std::vector<std::string>{"src/other.rs -> crate::db::user (rust_use)"}));
  EXPECT_EQ(conn.query_optional_text("SELECT id FROM topology_node WHERE name = 'crate::db::user'").value(),
            *user_id);
}

struct ThrowingExtractor final : extractor::Extractor {
  std::string_view name() const override { return "boom"; }
  bool accepts(std::string_view path) const override { return path.ends_with(".rs"); }
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput>) const override {
    throw std::runtime_error("bad");
  }
};

struct ErrorReportingExtractor final : extractor::Extractor {
  std::string_view name() const override { return "noisy"; }
  bool accepts(std::string_view) const override { return false; }
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override {
    extractor::ExtractorOutput out;
    out.errors.push_back({"called with " + std::to_string(files.size()), std::nullopt, std::nullopt});
    return out;
  }
};

TEST_F(TopologyDeriverTest, FailingExtractorIsContainedAndItsEdgesKept) {
  // An edge stored earlier by the failing extractor survives its failure.
  auto a = db::topology::upsert_topology_node(conn, {"p1", "m", "a", std::nullopt, "src/a.rs", 1, "{}"});
  auto b = db::topology::upsert_topology_node(conn, {"p1", "m", "b", std::nullopt, std::nullopt, std::nullopt, "{}"});
  ASSERT_TRUE(db::topology::upsert_topology_edge(conn, {"p1", a->id, b->id, "imports", "boom", "src/a.rs", 1, "{}"}));
  write_file(repo / "src/a.rs", "x");

  std::vector<std::unique_ptr<extractor::Extractor>> list;
  list.push_back(std::make_unique<ThrowingExtractor>());
  list.push_back(std::make_unique<ErrorReportingExtractor>());
  auto result = derive(TopologyDeriver(std::move(list)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->errors, (std::vector<std::string>{"boom: panicked during extract", "noisy: called with 0"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_edge WHERE extractor = 'boom'"), 1);
  EXPECT_EQ(*conn.query_optional_text("SELECT errors_json FROM topology_extraction_run"),
            R"(["boom: panicked during extract","noisy: called with 0"])");
}

// Reports one shared node (at its own line) and an edge to it from every file; the first one
// registered waits until the second has finished, or gives up after a while.
struct OrderedExtractor final : extractor::Extractor {
  // `saw_other_finish` is the test's own flag: the deriver, and this extractor with it, may be
  // gone by the time the test reads it.
  OrderedExtractor(std::string id, int64_t line, std::shared_future<void> wait_for, std::promise<void>* finished,
                   bool* saw_other_finish)
      : id(std::move(id)),
        line(line),
        wait_for(std::move(wait_for)),
        finished(finished),
        saw_other_finish(saw_other_finish) {}
  std::string_view name() const override { return id; }
  bool accepts(std::string_view path) const override { return path.ends_with(".rs"); }
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override {
    if (wait_for.valid() && saw_other_finish) {
      *saw_other_finish = wait_for.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    extractor::ExtractorOutput out;
    out.nodes.push_back({"m", "shared", std::nullopt, "lib.rs", line, "{}"});
    for (const auto& file : files) {
      out.nodes.push_back(extractor::file_node("m", file.path));
      out.edges.push_back(extractor::edge(extractor::ref("m", file.path), extractor::ref("m", "shared"), "uses",
                                          file.path, line));
    }
    out.errors.push_back({"done", std::nullopt, std::nullopt});
    if (finished) finished->set_value();
    return out;
  }
  std::string id;
  int64_t line;
  std::shared_future<void> wait_for;
  std::promise<void>* finished;
  bool* saw_other_finish;
};

// The extractors run side by side, yet what they found is taken in their registered order: a node
// both report keeps the later one's values, and their errors read in that order, however their
// threads finished.
TEST_F(TopologyDeriverTest, ExtractorsFinishingOutOfOrderLeaveWhatOneAfterAnotherWould) {
  write_file(repo / "src/a.rs", "x");
  std::promise<void> second_done;
  bool saw_other_finish = false;
  auto first =
      std::make_unique<OrderedExtractor>("first", 10, second_done.get_future().share(), nullptr, &saw_other_finish);
  std::vector<std::unique_ptr<extractor::Extractor>> list;
  list.push_back(std::move(first));
  list.push_back(std::make_unique<OrderedExtractor>("second", 20, std::shared_future<void>{}, &second_done, nullptr));
  auto result = derive(TopologyDeriver(std::move(list)));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(saw_other_finish) << "the extractors did not run side by side";
  EXPECT_EQ(result->errors, (std::vector<std::string>{"first: done", "second: done"}));
  EXPECT_EQ(*conn.query_int64("SELECT source_line FROM topology_node WHERE project_id = 'p1' AND name = 'shared'"), 20);
  EXPECT_EQ(edge_rows(), (std::vector<std::string>{"src/a.rs -> shared (first)", "src/a.rs -> shared (second)"}));
}

TEST_F(TopologyDeriverTest, ProjectWithoutRepositoryRecordsAnEmptyRun) {
  // Stored edges stay; of the stored nodes only the one no edge touches goes.
  auto lone = db::topology::upsert_topology_node(conn, {"p2", "m", "lone", std::nullopt, "a.rs", 1, "{}"});
  auto from = db::topology::upsert_topology_node(conn, {"p2", "m", "from", std::nullopt, "b.rs", 1, "{}"});
  auto to = db::topology::upsert_topology_node(conn, {"p2", "m", "to", std::nullopt, std::nullopt, std::nullopt, "{}"});
  ASSERT_TRUE(db::topology::upsert_topology_edge(conn, {"p2", from->id, to->id, "imports", "rust_use", "b.rs", 1, "{}"}));
  auto result = TopologyDeriver().derive_full(conn, "p2", DeriveTrigger::Watcher);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->nodes_deleted, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p2' AND name = 'lone'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p2'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_edge WHERE project_id = 'p2'"), 1);
  EXPECT_EQ(result->files_processed, 0);
  EXPECT_EQ(*conn.query_optional_text("SELECT trigger FROM topology_extraction_run WHERE project_id = 'p2'"),
            "watcher");
}

// The same relative specifier in two folders names two files: each import ends at its own file's
// node, and the imported files have their inbound edges.
TEST_F(TopologyDeriverTest, RelativeImportsEndAtTheFilesTheyName) {
  write_file(repo / "src/a.ts", "import { client } from './queryClient';\n");
  write_file(repo / "src/queryClient.ts", "export const client = 1;\n");
  write_file(repo / "src/sub/b.ts", "import { client } from './queryClient';\nimport x from '../missing';\n");
  write_file(repo / "src/sub/queryClient.ts", "export const client = 2;\n");
  write_file(repo / "pkg/__init__.py", "");
  write_file(repo / "pkg/views.py", "from .models import User\nfrom . import b\n");
  write_file(repo / "pkg/b.py", "");
  write_file(repo / "pkg/models.py", "class User: pass\n");
  write_file(repo / "crate/src/lib.rs", "pub mod db;\n");
  write_file(repo / "crate/src/api.rs", "use crate::db::Pool;\n");
  write_file(repo / "crate/src/db.rs", "pub struct Pool;\n");
  write_file(repo / "go.mod", "module demo/app\n");
  write_file(repo / "main.go", "package main\n\nimport \"demo/app/store\"\n");
  write_file(repo / "store/store.go", "package store\n");
  auto derived = derive();
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(edge_rows(), (std::vector<std::string>{"crate/src/api.rs -> crate/src/db.rs (rust_use)",
                                                   "main.go -> store/store.go (go_import)",
                                                   "pkg/views.py -> pkg/b.py (python_import)",
                                                   "pkg/views.py -> pkg/models.py (python_import)",
                                                   "src/a.ts -> src/queryClient.ts (ts_import)",
                                                   "src/sub/b.ts -> ../missing (ts_import)",
                                                   "src/sub/b.ts -> src/sub/queryClient.ts (ts_import)"}));
  // One node per file, with its place: the imported files are the nodes the edges end at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE kind = 'ts_module' AND name LIKE '%queryClient%'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = 'src/queryClient.ts' AND source_file = "
                  "'src/queryClient.ts' AND source_line = 1"),
            1);
  for (const char* imported : {"src/queryClient.ts", "src/sub/queryClient.ts"}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM topology_edge e JOIN topology_node t ON t.id = e.target_id "
                                "WHERE t.name = '{}'",
                                imported)),
              1)
        << imported;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = './queryClient'"), 0);
  // What names no file stays a node of its text, without a place; a Go package is its files.
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = '../missing' AND source_file IS NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = 'store/'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name = 'store/store.go' AND source_file = 'store/store.go'"),
            1);
}

// A real source tree of this machine, connected as it is: its relative imports end at files, so
// the topology bridge proposes an edge between context nodes mapped to an importing file and to
// the file it imports.
TEST_F(TopologyDeriverTest, OnARealTreeTheTopologyBridgeLinksNodesOfImportingAndImportedFiles) {
  std::vector<fs::path> trees;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("python3.") && fs::exists(entry.path() / "json/__init__.py")) {
      trees.push_back(entry.path() / "json");
      break;
    }
  }
  for (const char* tree : {"/usr/lib/node_modules/npm/lib", "/usr/share/nodejs/npm/lib"}) {
    if (fs::exists(tree)) trees.emplace_back(tree);
  }
  if (trees.empty()) GTEST_SKIP() << "no Python or npm source tree on this machine";

  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.string());
    ASSERT_TRUE(conn.exec("DELETE FROM file_mapping; DELETE FROM context_node; DELETE FROM topology_edge; "
                          "DELETE FROM topology_node; DELETE FROM repo_connection"));
    ASSERT_TRUE(db::project_import::create_repo_connection(conn, "p1", tree.string()));
    auto derived = derive();
    ASSERT_TRUE(derived) << derived.error();

    // An import edge of the tree that ends at one of its files.
    auto pair = conn.prepare(
        "SELECT e.source_file, t.source_file FROM topology_edge e JOIN topology_node t ON t.id = e.target_id "
        "WHERE e.relation = 'imports' AND t.source_file IS NOT NULL AND t.source_file <> e.source_file "
        "ORDER BY e.source_file, t.source_file LIMIT 1");
    ASSERT_TRUE(pair);
    ASSERT_TRUE(*pair->step()) << "no import of this tree ends at a file";
    const std::string importing = *pair->text(0);
    const std::string imported = *pair->text(1);

    const auto from = node("Importing side", "p1", "project", "", "rule", "governs " + importing);
    const auto to = node("Imported side", "p1", "project", "", "rule", "governs " + imported);
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", importing, from.id));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", imported, to.id));
    auto context = edges::signal_context::build_signal_context(conn, "p1");
    ASSERT_TRUE(context) << context.error();
    const auto result = edges::signals::TopologyBridgeSignal().evaluate(*context);
    EXPECT_TRUE(result.errors.empty());
    bool proposed = false;
    for (const auto& candidate : result.candidates) {
      if (candidate.source_node_id != from.id || candidate.target_node_id != to.id) continue;
      proposed = true;
      EXPECT_EQ(candidate.relation, edges::signal::Relation::DependsOn);
      EXPECT_GE(candidate.evidence["bridge_count"].get<int64_t>(), 1);
      EXPECT_EQ(candidate.evidence["sample_imports"][0]["from_file"], importing);
      EXPECT_EQ(candidate.evidence["sample_imports"][0]["to_file"], imported);
    }
    EXPECT_TRUE(proposed) << importing << " -> " << imported;
  }
}

// Real trees of this machine with the imports that stopped short of a file: Go imports between
// a module's own packages (Debian's go-cmp sources) and Python's "from . import x" (asyncio).
// Each named import ends at the imported file, and the topology bridge proposes an edge between
// the context nodes mapped to the importing and the imported file.
TEST_F(TopologyDeriverTest, OnRealTreesGoAndSiblingPythonImportsReachTheirFiles) {
  struct Tree {
    fs::path root;
    std::string importing;
    std::string imported;
  };
  std::vector<Tree> trees;
  const fs::path go_cmp = "/usr/share/gocode/src/github.com/google/go-cmp";
  if (fs::exists(go_cmp / "go.mod") && fs::exists(go_cmp / "cmp/compare.go")) {
    trees.push_back({go_cmp, "cmp/compare.go", "cmp/internal/diff/diff.go"});
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("python3.") && fs::exists(entry.path() / "asyncio/__init__.py")) {
      // asyncio/tasks.py: "from . import base_tasks"
      trees.push_back({entry.path() / "asyncio", "tasks.py", "base_tasks.py"});
      break;
    }
  }
  if (trees.empty()) GTEST_SKIP() << "neither Debian's go-cmp sources nor Python's asyncio on this machine";

  for (const auto& tree : trees) {
    SCOPED_TRACE(tree.root.string());
    ASSERT_TRUE(conn.exec("DELETE FROM file_mapping; DELETE FROM context_node; DELETE FROM topology_edge; "
                          "DELETE FROM topology_node; DELETE FROM repo_connection"));
    ASSERT_TRUE(db::project_import::create_repo_connection(conn, "p1", tree.root.string()));
    auto derived = derive();
    ASSERT_TRUE(derived) << derived.error();
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM topology_edge e JOIN topology_node t ON t.id = e.target_id "
                                "WHERE e.relation = 'imports' AND e.source_file = '{}' AND t.source_file = '{}'",
                                tree.importing, tree.imported)),
              1);
    // No import ends at a folder.
    EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name LIKE '%/' AND source_file IS NULL"), 0);

    const auto from = node("Importing side", "p1", "project", "", "rule", "governs " + tree.importing);
    const auto to = node("Imported side", "p1", "project", "", "rule", "governs " + tree.imported);
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", tree.importing, from.id));
    ASSERT_TRUE(db::file_mapping::create_file_mapping(conn, "p1", tree.imported, to.id));
    auto context = edges::signal_context::build_signal_context(conn, "p1");
    ASSERT_TRUE(context) << context.error();
    const auto result = edges::signals::TopologyBridgeSignal().evaluate(*context);
    EXPECT_TRUE(result.errors.empty());
    bool proposed = false;
    for (const auto& candidate : result.candidates) {
      if (candidate.source_node_id != from.id || candidate.target_node_id != to.id) continue;
      proposed = true;
      EXPECT_EQ(candidate.relation, edges::signal::Relation::DependsOn);
      EXPECT_EQ(candidate.evidence["sample_imports"][0]["to_file"], tree.imported);
    }
    EXPECT_TRUE(proposed) << tree.importing << " -> " << tree.imported;
  }
}

// Python's own email package copied so that the project's root is the package (in a folder of
// another name): its modules import each other as "email.x", and those imports end at the files,
// so the topology holds them; the run's counts are what it stored.
TEST_F(TopologyDeriverTest, ARootThatIsAPythonPackageDerivesItsImports) {
  std::optional<fs::path> email;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("python3.") && fs::exists(entry.path() / "email/message.py")) email = entry.path() / "email";
  }
  if (!email) GTEST_SKIP() << "no copy of Python's email package on this machine";
  fs::copy(*email, repo, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  fs::remove_all(repo / "__pycache__");
  fs::remove_all(repo / "mime/__pycache__");

  auto derived = derive();
  ASSERT_TRUE(derived) << derived.error();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"message.py", "utils.py"}, {"message.py", "_policybase.py"}, {"mime/text.py", "mime/nonmultipart.py"}}) {
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM topology_edge e JOIN topology_node t ON t.id = e.target_id "
                                "WHERE e.relation = 'imports' AND e.source_file = '{}' AND t.source_file = '{}'",
                                from, to)),
              1)
        << from << " -> " << to;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM topology_node WHERE name LIKE 'email%' AND source_file IS NULL"), 0);
  EXPECT_EQ(derived->nodes_upserted, count("SELECT COUNT(*) FROM topology_node WHERE project_id = 'p1'"));
  EXPECT_EQ(derived->edges_upserted, count("SELECT COUNT(*) FROM topology_edge WHERE project_id = 'p1'"));
}

}  // namespace
}  // namespace quorvane::context_engine::topology::deriver
