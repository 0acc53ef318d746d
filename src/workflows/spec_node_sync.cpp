#include "workflows/spec_node_sync.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/phase_hook.h"
#include "db/read_transaction.h"
#include "text/unicode_text.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/read_pool.h"
#include "db/savepoint.h"
#include "db/search.h"
#include "db/short_holds.h"
#include "logging/log.h"
#include "db/backfill_stamp.h"
#include "ingest/content_unwrap.h"
#include "ingest/tech_stack_list.h"

namespace quorvane::workflows::spec_node_sync {

namespace {

namespace unicode_text = text::unicode_text;

constexpr std::string_view kDescriptionNode = "Project Description";
constexpr std::string_view kGoalNode = "Project Goal";
constexpr std::string_view kTechStackNode = "Tech Stack";
constexpr std::string_view kNonGoalsNode = "Non-Goals";
constexpr std::string_view kConstraintPrefix = "Constraint [";

// A savepoint rather than BEGIN, so the sync also runs inside a caller's transaction (the
// import apply).
template <typename Work>
auto atomically(db::Connection& conn, std::string_view name, Work&& work) -> decltype(work()) {
  return db::savepoint::in_savepoint(conn, name, std::forward<Work>(work));
}

// Trimmed, and neither empty nor exactly one of the empty JSON containers.
bool has_json_content(std::string_view text) {
  auto trimmed = unicode_text::trim(text);
  return !trimmed.empty() && trimmed != "{}" && trimmed != "[]";
}

bool is_ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The project-level nodes of a project by name, as the name lookup finds them: the oldest of
// each name. A sync reads them once and writes only what differs.
class ProjectLevelNodes {
 public:
  static Result<ProjectLevelNodes> read(db::Connection& conn, std::string_view project_id) {
    auto nodes = db::context_node::list_context_nodes_by_scope(conn, project_id, "project", "");
    if (!nodes) return fail(nodes.error());
    ProjectLevelNodes out;
    out.nodes_ = std::move(*nodes);
    for (std::size_t i = 0; i < out.nodes_.size(); ++i) out.by_name_.emplace(out.nodes_[i].name, i);
    return out;
  }

  const std::vector<db::context_node::ContextNode>& nodes() const { return nodes_; }

  // Creates the node, or brings the oldest one of that name to this type and content, active;
  // an unchanged node is not written again. Every node written is indexed. Answers its id.
  Result<std::string> upsert(db::Connection& conn, std::string_view project_id, std::string_view name,
                             std::string_view type, std::string_view content) {
    auto found = by_name_.find(std::string(name));
    if (found != by_name_.end()) {
      auto& node = nodes_[found->second];
      if (node.type == type && node.content == content && node.active) return node.id;
      db::context_node::ContextNodeUpdate update;
      update.type = std::string(type);
      update.content = std::string(content);
      update.active = true;
      auto stored = db::context_node::update_context_node(conn, node.id, update);
      if (!stored) return fail(stored.error());
      node = std::move(*stored);
      unindexed_.push_back(found->second);
      return node.id;
    }
    auto stored = db::context_node::create_context_node(
        conn, {.project_id = project_id, .name = name, .type = type, .scope_level = "project", .scope_name = "",
               .content = content});
    if (!stored) return fail(stored.error());
    nodes_.push_back(std::move(*stored));
    by_name_.emplace(nodes_.back().name, nodes_.size() - 1);
    add_to_prefixes(nodes_.size() - 1);
    unindexed_.push_back(nodes_.size() - 1);
    return nodes_.back().id;
  }

  // Indexes every node upsert wrote. The search index is written after the graph: a write of
  // the full-text table flushes its pending rows into a new segment at each later statement of
  // the transaction that has triggers, so interleaving the two left one small segment per node
  // and every later sync slower than the one before.
  Status index_written(db::Connection& conn) {
    std::sort(unindexed_.begin(), unindexed_.end());
    unindexed_.erase(std::unique(unindexed_.begin(), unindexed_.end()), unindexed_.end());
    for (std::size_t i : unindexed_) {
      const auto& node = nodes_[i];
      if (auto s = db::search::index_entity(conn, "context_node", node.id, node.name, node.content); !s) return s;
    }
    unindexed_.clear();
    return {};
  }

  void replace(std::size_t i, db::context_node::ContextNode node) { nodes_[i] = std::move(node); }

  // When no node is named `name` yet, gives it to the oldest rule named otherwise with `prefix`
  // (the same constraint named the way earlier versions wrote names), so that node keeps its id,
  // its edges and its mappings instead of being retired for a new one.
  Status adopt_name(db::Connection& conn, std::string_view prefix, std::string_view name) {
    if (by_name_.contains(std::string(name))) return {};
    if (prefix_size_ != prefix.size()) index_prefixes(prefix.size());
    const auto candidates = by_prefix_.find(std::string(prefix));
    if (candidates == by_prefix_.end()) return {};
    for (std::size_t i : candidates->second) {
      const auto& node = nodes_[i];
      if (node.type != "rule" || !node.name.starts_with(prefix)) continue;
      db::context_node::ContextNodeUpdate update;
      update.name = std::string(name);
      auto stored = db::context_node::update_context_node(conn, node.id, update);
      if (!stored) return fail(stored.error());
      if (auto old = by_name_.find(node.name); old != by_name_.end() && old->second == i) by_name_.erase(old);
      nodes_[i] = std::move(*stored);
      by_name_.emplace(nodes_[i].name, i);
      unindexed_.push_back(i);
      return {};
    }
    return {};
  }

 private:
  // Every node by the first `size` characters of its name, in the nodes' order, for adopt_name:
  // looking each constraint's prefix up instead of reading every node for it kept a sync
  // replacing thousands of constraints beside thousands of retired ones from growing with the
  // product of the two. A name changes only to one of the same prefix (adopt_name), so the
  // entries stay where they are; the node's type and name are checked again at each use.
  void index_prefixes(std::size_t size) {
    prefix_size_ = size;
    by_prefix_.clear();
    for (std::size_t i = 0; i < nodes_.size(); ++i) add_to_prefixes(i);
  }
  void add_to_prefixes(std::size_t i) {
    if (prefix_size_ == 0 || nodes_[i].name.size() < prefix_size_) return;
    by_prefix_[nodes_[i].name.substr(0, prefix_size_)].push_back(i);
  }

  std::vector<db::context_node::ContextNode> nodes_;  // oldest first, then those this sync created
  std::unordered_map<std::string, std::size_t> by_name_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_prefix_;  // empty until adopt_name's first use
  std::size_t prefix_size_ = 0;
  std::vector<std::size_t> unindexed_;  // written and not indexed yet
};

bool is_constraint_rule(const db::context_node::ContextNode& node) {
  return node.type == "rule" && node.name.starts_with(kConstraintPrefix);
}

// A retired constraint node nothing but the sync itself gave anything: no edge, and no mapping
// besides the default globs of its text.
Result<bool> only_synthetic(db::Connection& conn, std::string_view project_id,
                            const db::context_node::ContextNode& node) {
  auto linked = conn.query_exists(
      "SELECT 1 FROM context_edge WHERE source_node_id = ?1 UNION ALL "
      "SELECT 1 FROM context_edge WHERE target_node_id = ?1 LIMIT 1",
      node.id);
  if (!linked) return fail(linked.error());
  if (*linked) return false;
  auto globs = db::file_mapping::globs_for_node(conn, project_id, node.id);
  if (!globs) return fail(globs.error());
  const auto defaults = default_globs_for_text(node.content);
  for (const auto& glob : *globs) {
    if (std::find(defaults.begin(), defaults.end(), glob) == defaults.end()) return false;
  }
  return true;
}

// Deletes the retired constraint nodes beyond what the project keeps, those retired longest ago
// first, leaving alone any that carries an edge or a mapping of the user's.
Result<std::size_t> purge_retired(db::Connection& conn, std::string_view project_id,
                                  const std::vector<const db::context_node::ContextNode*>& retired,
                                  std::size_t keep) {
  if (retired.size() <= keep) return std::size_t{0};
  std::vector<const db::context_node::ContextNode*> oldest_first = retired;
  std::sort(oldest_first.begin(), oldest_first.end(), [](const auto* a, const auto* b) {
    return std::tie(a->updated_at, a->created_at, a->id) < std::tie(b->updated_at, b->created_at, b->id);
  });
  // One statement for every delete: preparing it compiles the table's triggers and foreign-key
  // actions, which costs more than the delete itself.
  std::optional<db::Statement> erase;
  std::size_t purged = 0;
  for (std::size_t i = 0; i + keep < oldest_first.size(); ++i) {
    const auto& node = *oldest_first[i];
    auto plain = only_synthetic(conn, project_id, node);
    if (!plain) return fail(plain.error());
    if (!*plain) continue;
    if (!erase) {
      auto prepared = conn.prepare("DELETE FROM context_node WHERE id = ?1");
      if (!prepared) return fail(prepared.error());
      erase.emplace(std::move(*prepared));
    }
    erase->reset();
    if (auto s = erase->bind_all(node.id); !s) return fail(s.error());
    if (auto s = erase->run(); !s) return fail(s.error());
    if (conn.changes() > 0) ++purged;
  }
  return purged;
}

Result<SyncCounts> sync_unguarded(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  auto level = ProjectLevelNodes::read(conn, project_id);
  if (!level) return fail(level.error());
  SyncCounts counts;

  if (!unicode_text::trim(project->description).empty()) {
    if (auto id = level->upsert(conn, project_id, kDescriptionNode, "spec", project->description); !id) {
      return fail(id.error());
    }
    ++counts.field_nodes;
  }
  if (auto id = level->upsert(conn, project_id, kGoalNode, "spec", project->goal_statement); !id) {
    return fail(id.error());
  }
  ++counts.field_nodes;
  if (has_json_content(project->tech_stack)) {
    // The list every reader reads, also for a stack stored in an earlier object form.
    const std::string stack = ingest::tech_stack_list::to_list_text(project->tech_stack).value_or(project->tech_stack);
    auto id = level->upsert(conn, project_id, kTechStackNode, "spec", stack);
    if (!id) return fail(id.error());
    if (auto seeded = seed_globs_if_unmapped(conn, project_id, *id, default_globs_for_spec_field(kTechStackNode));
        !seeded) {
      return fail(seeded.error());
    }
    ++counts.field_nodes;
  }
  if (has_json_content(project->non_goals)) {
    if (auto id = level->upsert(conn, project_id, kNonGoalsNode, "spec", project->non_goals); !id) {
      return fail(id.error());
    }
    ++counts.field_nodes;
  }

  std::set<std::string> current;
  for (const auto& text : parse_constraints(project->constraints)) {
    auto name = constraint_node_name(text);
    if (auto adopted = level->adopt_name(conn, constraint_name_prefix(text), name); !adopted) {
      return fail(adopted.error());
    }
    auto id = level->upsert(conn, project_id, name, "rule", text);
    if (!id) return fail(id.error());
    if (auto seeded = seed_globs_if_unmapped(conn, project_id, *id, default_globs_for_text(text)); !seeded) {
      return fail(seeded.error());
    }
    current.insert(std::move(name));
    ++counts.constraint_nodes;
  }

  std::vector<const db::context_node::ContextNode*> retired;
  std::vector<std::string> leaving_index;
  for (std::size_t i = 0; i < level->nodes().size(); ++i) {
    const auto& node = level->nodes()[i];
    if (!is_constraint_rule(node) || current.contains(node.name)) continue;
    if (node.active) {
      db::context_node::ContextNodeUpdate retire;
      retire.active = false;
      auto updated = db::context_node::update_context_node(conn, node.id, retire);
      if (!updated) return fail(updated.error());
      leaving_index.push_back(node.id);
      ++counts.retired;
      level->replace(i, std::move(*updated));  // retired now: its update time says so
    }
    retired.push_back(&level->nodes()[i]);
  }
  auto purged = purge_retired(conn, project_id, retired, std::max(kMinRetiredKept, current.size()));
  if (!purged) return fail(purged.error());
  counts.purged = *purged;
  // The search index last, in one run of statements (see index_written).
  for (const auto& id : leaving_index) (void)db::search::remove_index(conn, "context_node", id);  // a missing row is fine
  if (auto s = level->index_written(conn); !s) return fail(s.error());
  return counts;
}

Result<std::size_t> unwrap_unguarded(db::Connection& conn, std::string_view project_id) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  std::size_t rewritten = 0;
  for (auto& node : *nodes) {
    auto inner = ingest::content_unwrap::unwrap_envelope(node.content);
    if (!inner || *inner == node.content) continue;
    db::context_node::ContextNodeUpdate update;
    update.content = std::move(*inner);
    if (auto updated = db::context_node::update_context_node(conn, node.id, update); !updated) {
      return fail(updated.error());
    }
    ++rewritten;
  }
  return rewritten;
}

}  // namespace

std::vector<std::string> default_globs_for_spec_field(std::string_view node_name) {
  if (node_name != kTechStackNode) return {};
  return {"**/Cargo.toml", "**/package.json", "**/*.config.ts", "**/build.rs", "**/tauri.conf.json"};
}

std::vector<std::string> default_globs_for_text(std::string_view text) {
  const std::string lower = unicode_text::to_lower(text);
  std::vector<std::string> globs;
  if (word_matches(lower, "rust") || lower.find(".rs") != std::string::npos || word_matches(lower, "cargo") ||
      word_matches(lower, "unwrap")) {
    globs.emplace_back("**/*.rs");
  }
  // The glob rule reads braces literally, so the two extensions are two patterns.
  if (word_matches(lower, "typescript") || lower.find(".ts") != std::string::npos || word_matches(lower, "tsx") ||
      lower.find("@ts-") != std::string::npos) {
    globs.emplace_back("**/*.ts");
    globs.emplace_back("**/*.tsx");
  }
  return globs;
}

bool word_matches(std::string_view haystack, std::string_view word) {
  if (word.size() > haystack.size()) return false;
  for (std::size_t at = haystack.find(word); at != std::string_view::npos; at = haystack.find(word, at + 1)) {
    const bool open_before = at == 0 || !is_ascii_alphanumeric(haystack[at - 1]);
    const std::size_t end = at + word.size();
    const bool open_after = end == haystack.size() || !is_ascii_alphanumeric(haystack[end]);
    if (open_before && open_after) return true;
  }
  return false;
}

Result<std::size_t> seed_globs_if_unmapped(db::Connection& conn, std::string_view project_id,
                                           std::string_view node_id, const std::vector<std::string>& globs) {
  if (globs.empty()) return std::size_t{0};
  auto mapped = db::file_mapping::node_has_mapping(conn, project_id, node_id);
  if (!mapped) return fail(mapped.error());
  if (*mapped) return std::size_t{0};
  for (const auto& glob : globs) {
    if (auto created = db::file_mapping::create_file_mapping(conn, project_id, glob, node_id); !created) {
      return fail(created.error());
    }
  }
  return globs.size();
}

bool is_synthetic_spec_node(std::string_view name) {
  return name == kDescriptionNode || name == kGoalNode || name == kTechStackNode || name == kNonGoalsNode ||
         name == db::context_node::kArchitectureOverviewName || name.starts_with(kConstraintPrefix);
}

Result<SyncCounts> sync_project_spec_nodes(db::Connection& conn, std::string_view project_id) {
  return atomically(conn, "spec_node_sync", [&] { return sync_unguarded(conn, project_id); });
}

Result<SyncCounts> sync_project_spec_nodes_in_transaction(db::Connection& conn, std::string_view project_id) {
  if (conn.autocommit()) return sync_project_spec_nodes(conn, project_id);
  return sync_unguarded(conn, project_id);
}

Result<std::size_t> backfill_unwrap_content(db::Connection& conn, std::string_view project_id) {
  return atomically(conn, "spec_node_unwrap", [&] { return unwrap_unguarded(conn, project_id); });
}

Status backfill_project(db::Connection& conn, std::string_view project_id) {
  if (auto synced = sync_project_spec_nodes(conn, project_id); !synced) return fail(synced.error());
  if (auto unwrapped = backfill_unwrap_content(conn, project_id); !unwrapped) return fail(unwrapped.error());
  return db::search::reindex_project(conn, std::string(project_id));
}

namespace {

PhaseHook backfill_pause;

// The entries of a back-fill step, adapted to db::short_holds::kStepTarget.
constexpr std::size_t kFirstStep = 64;
// Bound by rows as well: a context node's index row carries its whole content, and a step of a
// thousand rows overflows the full-text table's pending data, which it then writes out and
// merges inside the step.
constexpr std::size_t kMaxStep = 256;
// A merge step's pages of work, adapted to the same target.
constexpr std::size_t kFirstMergePages = 64;
constexpr std::size_t kMaxMergePages = 512;

// The nodes of the project whose envelope content unwraps to another text, read in one pass
// (only reads; a project of a hundred thousand nodes is not held in memory at once).
Result<std::vector<std::string>> plan_unwrap(db::Connection& conn, std::string_view project_id,
                                             const std::stop_token& stop) {
  auto stmt = conn.prepare("SELECT id, content FROM context_node WHERE project_id = ?1 ORDER BY created_at, id");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind_all(project_id); !s) return fail(s.error());
  std::vector<std::string> ids;
  for (std::size_t met = 1;; ++met) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) return ids;
    if (met % 1024 == 0 && stop.stop_requested()) return fail_other("the back-fill was asked to stop");
    auto content = stmt->text(1);
    if (!content) return fail(content.error());
    auto inner = ingest::content_unwrap::unwrap_envelope(*content);
    if (!inner || *inner == *content) continue;
    auto id = stmt->text(0);
    if (!id) return fail(id.error());
    ids.push_back(std::move(*id));
  }
}

// Unwraps the planned nodes [first, end) as they read now, in one savepoint: a node deleted,
// moved or already unwrapped meanwhile is left as it is.
Status apply_unwrap_step(db::Connection& conn, std::string_view project_id, const std::vector<std::string>& ids,
                         std::size_t first, std::size_t end) {
  return atomically(conn, "spec_node_unwrap", [&]() -> Status {
    for (std::size_t i = first; i < end; ++i) {
      auto found = db::context_node::get_by_id_scoped(conn, project_id, ids[i]);
      if (!found) return fail(found.error());
      if (!*found) continue;
      const auto& node = *found;
      auto inner = ingest::content_unwrap::unwrap_envelope(node->content);
      if (!inner || *inner == node->content) continue;
      db::context_node::ContextNodeUpdate update;
      update.content = std::move(*inner);
      if (auto updated = db::context_node::update_context_node(conn, node->id, update); !updated) {
        return fail(updated.error());
      }
    }
    return {};
  });
}

Result<std::optional<int64_t>> stamp_version(db::Connection& conn, std::string_view project_id) {
  return conn.query_optional_int64("SELECT version FROM project_backfill_stamp WHERE project_id = ?1", project_id);
}

enum class Outcome {
  kDone,       // back-filled (marked when nobody else wrote the project meanwhile)
  kStopped,    // asked to stop: not marked, so the next start does it again
  kFailed,     // logged; not marked
  kUnderLock,  // no read connection to be had: the caller back-fills it under the lock
};

// Back-fills one project without holding the main lock for long. The sync (a few rows) runs
// under the lock, and a read transaction begins on a read connection under that same hold.
// Without the lock, that state is read for what the unwrap and the index would write; when
// nothing, and no write renewed the stamp meanwhile, the project is marked done. Otherwise
// the writes are made in steps, each a short hold of the lock and a transaction of its own that
// re-reads what it writes (ordinary writers keep the project current meanwhile, and a step
// never writes over them with what was read before), the unwrap first and the index after it.
// The project is marked done at the end unless someone else wrote it meanwhile (the next start
// then reads it again). `stop` is looked at between steps and while reading.
class SteppedBackfill {
 public:
  SteppedBackfill(db::SharedConnection& main_db, db::ReadPool& reads, std::string project_id, std::stop_token stop)
      : main_db_(main_db), reads_(reads), project_id_(std::move(project_id)), stop_(std::move(stop)) {}

  Outcome run() {
    constexpr int kAttempts = 3;
    auto lease = reads_.acquire();
    if (!lease) return Outcome::kUnderLock;
    db::Connection& reader = **lease;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (stop_.stop_requested()) return Outcome::kStopped;
      {
        auto conn = main_db_.lock();
        if (auto current = db::backfill_stamp::backfill_current(*conn, project_id_); current && *current) {
          return Outcome::kDone;
        }
        if (auto synced = sync_project_spec_nodes(*conn, project_id_); !synced) return failed(synced.error());
        auto seen = stamp_version(*conn, project_id_);
        if (!seen) return failed(seen.error());
        expected_ = *seen;
        if (!db::read_transaction::begin_now(reader)) {
          (void)db::read_transaction::rollback(reader);
          reader.close();
          return Outcome::kUnderLock;
        }
      }
      backfill_pause.after("reading");
      const auto reading = std::chrono::steady_clock::now();
      auto unwrap = plan_unwrap(reader, project_id_, stop_);
      Result<db::search::ReindexPlan> index =
          unwrap ? db::search::plan_reindex(reader, project_id_, stop_) : Result<db::search::ReindexPlan>(fail(unwrap.error()));
      db::read_transaction::end(reader);
      if (stop_.stop_requested()) return Outcome::kStopped;
      if (!unwrap) return failed(unwrap.error());
      if (!index) return failed(index.error());
      read_ms_ = ms_since(reading);
      if (unwrap->empty() && index->size() == 0) {
        auto conn = main_db_.lock();
        if (auto now = stamp_version(*conn, project_id_); now && *now == expected_) {
          (void)db::backfill_stamp::mark_backfilled(*conn, project_id_);
          return Outcome::kDone;
        }
        continue;  // a write came between: what was read may be out of date; read again
      }
      return write(*unwrap, *index);
    }
    // Written to all along: its writers keep it current; the next start checks it again.
    return Outcome::kDone;
  }

 private:
  Outcome write(const std::vector<std::string>& unwrap, db::search::ReindexPlan& index) {
    for (std::size_t first = 0; first < unwrap.size();) {
      const std::size_t end = std::min(unwrap.size(), first + limit_);
      if (auto s = step([&](db::Connection& conn) { return apply_unwrap_step(conn, project_id_, unwrap, first, end); },
                        limit_);
          !s) {
        return stopped_or_failed(s.error());
      }
      first = end;
    }
    // An unwrapped node's index row is written anew, as the record now reads.
    if (!unwrap.empty()) {
      std::set<std::string_view> planned;
      for (const auto& [type, id] : index.records) {
        if (type == "context_node") planned.insert(id);
      }
      std::vector<std::pair<std::string, std::string>> more;
      for (const auto& id : unwrap) {
        if (!planned.contains(id)) more.emplace_back("context_node", id);
      }
      index.records.insert(index.records.end(), std::make_move_iterator(more.begin()),
                           std::make_move_iterator(more.end()));
    }
    // The commits of the index steps do not merge the full-text table's segments: a merge
    // step of its own follows each, and the rest of the merging comes after the last.
    if (!index.done()) {
      if (auto s = step([&](db::Connection& conn) { return db::search::set_automerge(conn, false); }, unused_size_); !s) {
        return stopped_or_failed(s.error());
      }
      merges_deferred_ = true;
    }
    bool merging = true;
    auto merge = [&]() -> Status {
      const auto began = std::chrono::steady_clock::now();
      const std::size_t pages = merge_pages_;
      auto s = step(
          [&](db::Connection& conn) -> Status {
            auto more = db::search::merge_step(conn, static_cast<int>(merge_pages_));
            if (!more) return fail(more.error());
            merging = *more;
            return {};
          },
          merge_pages_);
      // A merge with nothing to do is quick whatever its size: only one that merged tells
      // what its pages cost.
      if (s && !merging) merge_pages_ = std::min(merge_pages_, pages);
      ++merge_steps_;
      merge_ms_ += ms_since(began);
      return s;
    };
    while (!index.done()) {
      db::search::ReindexStepTimes times;
      if (auto s = step(
              [&](db::Connection& conn) -> Status {
                auto applied = db::search::apply_reindex_step(conn, index, limit_, &times);
                if (!applied) return fail(applied.error());
                return {};
              },
              limit_, &times);
          !s) {
        return stopped_or_failed(s.error());
      }
      merging = true;
      if (auto s = merge(); !s) return stopped_or_failed(s.error());
    }
    while (merges_deferred_ && merging) {
      if (auto s = merge(); !s) return stopped_or_failed(s.error());
    }
    if (merges_deferred_) {
      if (auto s = step([&](db::Connection& conn) { return db::search::set_automerge(conn, true); }, unused_size_); !s) {
        return stopped_or_failed(s.error());
      }
      merges_deferred_ = false;
    }
    auto conn = main_db_.lock();
    auto now = stamp_version(*conn, project_id_);
    const bool marked = !foreign_write_ && now && *now == expected_;
    if (marked) (void)db::backfill_stamp::mark_backfilled(*conn, project_id_);
    logging::info("spec backfill wrote in steps", {{"project_id", project_id_},
                                                   {"unwrapped", unwrap.size()},
                                                   {"index_entries", index.size()},
                                                   {"read_ms", read_ms_},
                                                   {"steps", runner_.stats().steps},
                                                   {"held_ms", runner_.stats().held_ms},
                                                   {"waited_ms", runner_.stats().waited_ms},
                                                   {"index_read_ms", parts_.read_ms},
                                                   {"index_write_ms", parts_.write_ms},
                                                   {"index_commit_ms", parts_.commit_ms},
                                                   {"merge_steps", merge_steps_},
                                                   {"merge_ms", merge_ms_},
                                                   {"longest_step_ms", runner_.stats().longest_ms},
                                                   {"steps_over_twice_target", runner_.stats().long_steps},
                                                   {"marked", marked}});
    return Outcome::kDone;
  }

  static double ms_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  }

  // One step under a short hold of the lock (db::short_holds). A stamp renewed since this
  // back-fill's own last write means someone else wrote the project meanwhile. `times`, when
  // given, holds the parts of an index step once it ran, for the log of a long one.
  template <typename Work>
  Status step(Work&& work, std::size_t& size, const db::search::ReindexStepTimes* times = nullptr) {
    if (stop_.stop_requested()) return fail_other("the back-fill was asked to stop");
    auto guarded = [&](db::Connection& conn) -> Status {
      auto before = stamp_version(conn, project_id_);
      if (!before) return fail(before.error());
      if (*before != expected_) foreign_write_ = true;
      if (auto s = work(conn); !s) return s;
      auto after = stamp_version(conn, project_id_);
      if (!after) return fail(after.error());
      expected_ = *after;
      return {};
    };
    auto report = [&](const db::short_holds::StepReport& held) {
      if (held.checkpoint_error) {
        logging::warn("spec backfill: checkpoint between steps failed",
                      {{"project_id", project_id_}, {"error", held.checkpoint_error->display()}});
      }
      if (times) {
        parts_.read_ms += times->read_ms;
        parts_.write_ms += times->write_ms;
        parts_.commit_ms += times->commit_ms;
      }
      if (held.long_hold) {
        logging::debug("spec backfill step held the lock long",
                       {{"project_id", project_id_},
                        {"held_ms", held.held_ms},
                        {"size", size},
                        {"read_ms", times ? times->read_ms : 0.0},
                        {"write_ms", times ? times->write_ms : 0.0},
                        {"commit_ms", times ? times->commit_ms : 0.0}});
      }
      backfill_pause.after("step");
    };
    return runner_.step(guarded, size, &size == &merge_pages_ ? kMaxMergePages : kMaxStep, report);
  }

  Outcome stopped_or_failed(const QuorvaneError& error) {
    restore_merges();
    if (stop_.stop_requested()) return Outcome::kStopped;
    return failed(error);
  }

  // A back-fill that ends early turns the full-text table's merging back on (a failure here
  // leaves it to the next start).
  void restore_merges() {
    if (!merges_deferred_) return;
    merges_deferred_ = false;
    auto conn = main_db_.lock();
    if (auto s = db::search::set_automerge(*conn, true); !s) {
      logging::warn("spec backfill: turning index merges back on failed",
                    {{"project_id", project_id_}, {"error", s.error().display()}});
    }
  }

  Outcome failed(const QuorvaneError& error) {
    logging::warn("spec backfill failed (non-fatal)", {{"project_id", project_id_}, {"error", error.display()}});
    return Outcome::kFailed;
  }

  db::SharedConnection& main_db_;
  db::ReadPool& reads_;
  const std::string project_id_;
  const std::stop_token stop_;
  std::optional<int64_t> expected_;
  bool foreign_write_ = false;
  std::size_t limit_ = kFirstStep;
  std::size_t merge_pages_ = kFirstMergePages;
  std::size_t unused_size_ = 1;  // the size of a step that has none
  bool merges_deferred_ = false;  // the full-text table's automerge is off
  std::size_t merge_steps_ = 0;
  double merge_ms_ = 0;  // the merge steps' time, waits for the lock included
  db::short_holds::Runner runner_{main_db_};  // the steps, and their holds of the lock for the log
  // For the log: the reading's time and the index steps' parts, summed.
  double read_ms_ = 0;
  db::search::ReindexStepTimes parts_;
};

}  // namespace

void set_backfill_pause_hook(std::function<void(std::string_view phase)> hook) {
  backfill_pause.set(std::move(hook));
}

Status backfill_all_projects(db::SharedConnection& main_db, db::ReadPool* reads, std::stop_token stop) {
  std::vector<std::string> project_ids;
  {
    auto conn = main_db.lock();
    // A back-fill that ended with the process (a crash, a kill) left the index's merging off.
    if (auto off = db::search::automerge_off(*conn); !off || *off) {
      if (auto s = off ? db::search::set_automerge(*conn, true) : Status(fail(off.error())); !s) {
        logging::warn("spec backfill: turning index merges back on failed", {{"error", s.error().display()}});
      }
    }
    auto projects = db::project::list_projects(*conn);
    if (!projects) return fail(projects.error());
    for (const auto& project : *projects) project_ids.push_back(project.id);
  }
  for (const auto& project_id : project_ids) {
    if (stop.stop_requested()) return {};
    backfill_project_in_steps(main_db, reads, project_id, stop);
  }
  return {};
}

void backfill_project_in_steps(db::SharedConnection& main_db, db::ReadPool* reads, const std::string& project_id,
                               std::stop_token stop) {
  if (reads && SteppedBackfill(main_db, *reads, project_id, stop).run() != Outcome::kUnderLock) return;
  auto conn = main_db.lock();
  // Nothing the back-fill reads changed since it last completed: nothing to do.
  if (auto current = db::backfill_stamp::backfill_current(*conn, project_id); current && *current) return;
  if (auto done = backfill_project(*conn, project_id); !done) {
    logging::warn("spec backfill failed (non-fatal)", {{"project_id", project_id}, {"error", done.error().display()}});
    return;
  }
  (void)db::backfill_stamp::mark_backfilled(*conn, project_id);  // not marked: it runs again next time
}

}  // namespace quorvane::workflows::spec_node_sync
