#include "services/spec_node_sync.h"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/phase_hook.h"
#include "app/state.h"
#include "text/unicode_text.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/read_pool.h"
#include "db/search.h"
#include "logging/log.h"
#include "db/backfill_stamp.h"
#include "services/content_unwrap.h"
#include "services/tech_stack_list.h"

namespace quorvane::services::spec_node_sync {

namespace {

namespace unicode_text = context_engine::unicode_text;

constexpr std::string_view kDescriptionNode = "Project Description";
constexpr std::string_view kGoalNode = "Project Goal";
constexpr std::string_view kTechStackNode = "Tech Stack";
constexpr std::string_view kNonGoalsNode = "Non-Goals";
constexpr std::string_view kConstraintPrefix = "Constraint [";
constexpr std::size_t kExcerptCharacters = 48;

// A savepoint rather than BEGIN, so the sync also runs inside a caller's transaction (the
// import apply). Rolled back unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(db::Connection& conn, std::string_view name) {
    if (auto s = conn.exec(fmt::format("SAVEPOINT {}", name)); !s) return fail(s.error());
    return Savepoint(&conn, name);
  }
  Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(other.name_) { other.conn_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (conn_) (void)conn_->exec(fmt::format("ROLLBACK TO {0}; RELEASE {0}", name_));
  }
  Status release() {
    auto s = conn_->exec(fmt::format("RELEASE {}", name_));
    if (s) conn_ = nullptr;
    return s;
  }

 private:
  Savepoint(db::Connection* conn, std::string_view name) : conn_(conn), name_(name) {}
  db::Connection* conn_;
  std::string_view name_;
};

// Runs `work` inside a savepoint, released only when it succeeds.
template <typename Work>
auto atomically(db::Connection& conn, std::string_view name, Work&& work) -> decltype(work()) {
  auto savepoint = Savepoint::begin(conn, name);
  if (!savepoint) return fail(savepoint.error());
  auto result = work();
  if (!result) return result;
  if (auto s = savepoint->release(); !s) return fail(s.error());
  return result;
}

// Trimmed, and neither empty nor exactly one of the empty JSON containers.
bool has_json_content(std::string_view text) {
  auto trimmed = unicode_text::trim(text);
  return !trimmed.empty() && trimmed != "{}" && trimmed != "[]";
}

uint32_t fnv1a_32(std::string_view bytes) {
  uint32_t hash = 0x811C9DC5u;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x01000193u;
  }
  return hash;
}

// The byte length of the first `characters` characters of a UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t characters) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (seen == characters) return i;
    ++seen;
  }
  return text.size();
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

 private:
  std::vector<db::context_node::ContextNode> nodes_;  // oldest first, then those this sync created
  std::unordered_map<std::string, std::size_t> by_name_;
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
    const std::string stack = tech_stack_list::to_list_text(project->tech_stack).value_or(project->tech_stack);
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
    auto inner = content_unwrap::unwrap_envelope(node.content);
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

std::vector<std::string> parse_constraints(std::string_view constraints_json) {
  std::vector<std::string> texts;
  auto value = nlohmann::json::parse(constraints_json, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return texts;
  for (const auto& element : value) {
    const nlohmann::json* text = nullptr;
    if (element.is_string()) {
      text = &element;
    } else if (element.is_object()) {
      auto it = element.find("constraint");
      if (it != element.end() && it->is_string()) text = &*it;
    }
    if (!text) continue;
    auto trimmed = unicode_text::trim(text->get_ref<const std::string&>());
    if (!trimmed.empty()) texts.emplace_back(trimmed);
  }
  return texts;
}

std::string constraint_node_name(std::string_view constraint) {
  auto text = unicode_text::trim(constraint);
  return fmt::format("Constraint [{:08x}]: {}", fnv1a_32(text), text.substr(0, prefix_bytes(text, kExcerptCharacters)));
}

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

Result<std::string> upsert_spec_node(db::Connection& conn, std::string_view project_id, std::string_view name,
                                     std::string_view type, std::string_view content) {
  auto existing = db::context_node::find_context_node_id_by_name(conn, project_id, name);
  if (!existing) return fail(existing.error());
  Result<db::context_node::ContextNode> stored;
  if (*existing) {
    db::context_node::ContextNodeUpdate update;
    update.type = std::string(type);
    update.content = std::string(content);
    update.active = true;
    stored = db::context_node::update_context_node(conn, **existing, update);
  } else {
    stored = db::context_node::create_context_node(
        conn, {.project_id = project_id, .name = name, .type = type, .scope_level = "project", .scope_name = "",
               .content = content});
  }
  if (!stored) return fail(stored.error());
  if (auto s = db::search::index_entity(conn, "context_node", stored->id, stored->name, stored->content); !s) {
    return fail(s.error());
  }
  return std::move(stored->id);
}

Result<SyncCounts> sync_project_spec_nodes(db::Connection& conn, std::string_view project_id) {
  return atomically(conn, "spec_node_sync", [&] { return sync_unguarded(conn, project_id); });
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

// Whether unwrapping the project's envelope contents would change any node (reads only).
Result<bool> unwrap_would_change(db::Connection& conn, std::string_view project_id) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  for (const auto& node : *nodes) {
    auto inner = content_unwrap::unwrap_envelope(node.content);
    if (inner && *inner != node.content) return true;
  }
  return false;
}

Result<std::optional<int64_t>> stamp_version(db::Connection& conn, std::string_view project_id) {
  return conn.query_optional_int64("SELECT version FROM project_backfill_stamp WHERE project_id = ?1", project_id);
}

enum class Checked { kDone, kWork };

// Ordinary writes keep a project's envelopes unwrapped and its index rows current, so after
// them a back-fill usually finds nothing to do, yet reading a large project to find that out
// takes seconds. The sync (a few rows) runs under the lock; the reading that follows runs on a
// read connection, in a read transaction begun under that same hold, without the lock. When it
// finds nothing to do and no write renewed the stamp meanwhile, the project is marked done.
// kWork: the unwrap or the index has something to write (or the check could not be made), and
// the caller does the whole back-fill under the lock.
Checked check_without_lock(db::SharedConnection& main_db, db::ReadPool& reads, const std::string& project_id) {
  constexpr int kAttempts = 3;
  auto lease = reads.acquire();
  if (!lease) return Checked::kWork;
  db::Connection& reader = **lease;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<int64_t> version;
    {
      auto conn = main_db.lock();
      if (auto current = db::backfill_stamp::backfill_current(*conn, project_id); current && *current) {
        return Checked::kDone;
      }
      if (!sync_project_spec_nodes(*conn, project_id)) return Checked::kWork;  // the caller reports it
      auto seen = stamp_version(*conn, project_id);
      if (!seen || !*seen) return Checked::kWork;
      version = *seen;
      if (!reader.execute("BEGIN") || !reader.query_int64("SELECT COUNT(*) FROM sqlite_master")) {
        (void)reader.execute("ROLLBACK");
        reader.close();
        return Checked::kWork;
      }
    }
    backfill_pause.after("reading");
    // The index first: a project never indexed (data written by an older release or from
    // outside) answers at its first record, and its back-fill starts at once.
    auto reindex = db::search::reindex_would_change(reader, project_id);
    Result<bool> changes = reindex && !*reindex ? unwrap_would_change(reader, project_id) : reindex;
    if (auto ended = reader.execute("ROLLBACK"); !ended || !reader.autocommit()) {
      reader.close();
      return Checked::kWork;
    }
    if (!changes || *changes) return Checked::kWork;
    auto conn = main_db.lock();
    auto now = stamp_version(*conn, project_id);
    if (now && *now && **now == *version) {
      (void)db::backfill_stamp::mark_backfilled(*conn, project_id);
      return Checked::kDone;
    }
    // A write came between: what was read may be out of date; read again.
  }
  // Written to all along: its writers keep it current; the next start checks it again.
  return Checked::kDone;
}

}  // namespace

void set_backfill_pause_hook(std::function<void(std::string_view phase)> hook) {
  backfill_pause.set(std::move(hook));
}

Status backfill_all_projects(db::SharedConnection& main_db, db::ReadPool* reads) {
  std::vector<std::string> project_ids;
  {
    auto conn = main_db.lock();
    auto projects = db::project::list_projects(*conn);
    if (!projects) return fail(projects.error());
    for (const auto& project : *projects) project_ids.push_back(project.id);
  }
  for (const auto& project_id : project_ids) {
    if (reads && check_without_lock(main_db, *reads, project_id) == Checked::kDone) continue;
    auto conn = main_db.lock();
    // Nothing the back-fill reads changed since it last completed: nothing to do.
    if (auto current = db::backfill_stamp::backfill_current(*conn, project_id); current && *current) continue;
    if (auto done = backfill_project(*conn, project_id); !done) {
      logging::warn("spec backfill failed (non-fatal)", {{"project_id", project_id}, {"error", done.error().display()}});
      continue;
    }
    (void)db::backfill_stamp::mark_backfilled(*conn, project_id);  // not marked: it runs again next time
  }
  return {};
}

}  // namespace quorvane::services::spec_node_sync
