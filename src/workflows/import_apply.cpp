/*
 * Turns the accepted and edited items of a scan into graph rows. apply_import takes both locks and
 * calls apply_accepted_items, which opens a transaction on each database and sends the items
 * through one ApplyRun in ordered passes: orphans, nodes, tech stack, relationships, completion.
 * The passes share the run's counters and its collected tech entries, and a later pass relies on
 * rows written by an earlier one. An error returned from a pass leaves both transactions
 * uncommitted, while failures after the graph's commit are only logged. Work that reads the whole
 * project or repository waits until apply_import has let go of the locks.
 */
#include "workflows/import_apply.h"

#include <array>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "context_engine/graph_snapshot_cache.h"
#include "core/ascii.h"
#include "core/free_memory.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/drift_baseline.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "db/project_import.h"
#include "db/topology_request.h"
#include "db/version.h"
#include "drift/baseline.h"
#include "hook_install/seed.h"
#include "ingest/content_unwrap.h"
#include "ingest/decisions_importer.h"
#include "ingest/project_enrichment.h"
#include "ingest/tech_stack_list.h"
#include "logging/log.h"
#include "text/sanitizer.h"
#include "workflows/followups.h"
#include "workflows/import_scan.h"
#include "workflows/spec_node_sync.h"

namespace quorvane::workflows::import_apply {

namespace {

using db::project_import::IngestionItem;
namespace topology = context_engine::topology::sink;

// blocked_placeholder appends the reason's head and the closing bracket to this. The fixed text
// below opens with the same words, so all three placeholder forms start alike.
constexpr std::string_view kPlaceholderPrefix = "[content withheld by Quorvane import: ";
// The last resort of blocked_placeholder, returned without a scan of its own. It takes in nothing
// from the item, so neither a path nor a reason can make it be refused. If the wording is edited,
// no code here checks that it still passes the scan.
constexpr std::string_view kPlaceholderFixed =
    "[content withheld by Quorvane import: the source file triggered prompt-injection heuristics and was not "
    "imported into agent-facing context. Review the file directly on disk.]";

// Only the Blocked verdict counts; text with any other verdict kind is used as it is.
bool blocked(std::string_view text) {
  return text::sanitizer::scan_for_injection(text).kind == text::sanitizer::SanitizerVerdict::Kind::Blocked;
}

// Case and separator are evened out before the search: "Docs\Superpowers\plan.md" becomes
// "docs/superpowers/plan.md" and matches. The slash is part of the needle, so a file called
// "superpowers.md" does not match.
bool is_superpowers_path(std::string_view source_path) {
  std::string normal = core::ascii::lower(source_path);
  for (char& c : normal) {
    if (c == '\\') c = '/';
  }
  return normal.find("superpowers/") != std::string::npos;
}

// A missing key and a value that is not a string both give none. An empty string is returned as a
// value, so a caller that needs text must test for that itself, as apply_relationship does for its
// endpoints.
std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The working state of one apply. It borrows both connections and neither begins nor commits a
// transaction; that is left to apply_accepted_items, which also fills the members by position. The
// two connections have the same type, so swapping them would still compile. A method returns an
// error only to stop the whole apply; a problem confined to one item is logged and answered with
// success.
struct ApplyRun {
  db::Connection& conn;
  db::Connection& version_db;
  std::string project_id;
  ApplyResult result;
  // Filled by apply_node as it meets tech_stack items and read once by write_tech_stack, which
  // therefore has to come after the node pass.
  std::vector<nlohmann::json> tech_entries;

  // Writes through version_db, inside the events transaction. A failure here stops the apply while
  // the graph is still uncommitted, unlike a failure to commit those events later, which is only
  // logged.
  Status log_version(std::string_view node_id, std::string_view event_type) {
    auto logged = db::version::log_event(version_db, "context_node", node_id, event_type, std::nullopt, std::nullopt,
                                         std::nullopt, "system", std::nullopt, std::nullopt);
    if (!logged) {
      const auto& error = logged.error();
      return fail(QuorvaneError::internal(fmt::format("version log failed: {}", error.display())).because(error));
    }
    return {};
  }

  // The list of reasons is capped but the counter is not: with 60 blocked items the result holds
  // 50 reasons and nodes_skipped is 60. The callers go on to count the same item as created or
  // updated, because its placeholder node was written, so the counters overlap and must not be
  // added up as separate items.
  void note_blocked(const IngestionItem& item, const std::string& reason, std::string_view message) {
    if (result.skipped_reasons.size() < kMaxSkippedReasons) {
      result.skipped_reasons.push_back(fmt::format("{}: {}", item.title, reason));
    }
    logging::warn(message, {{"item_id", item.id}, {"title", item.title}, {"reason", reason}});
    ++result.nodes_skipped;
  }

  // Drops the mapping of a vanished file, and its node only if nothing else maps to it. With a
  // node mapped from two files, removing one gives mappings_deleted 1 and nodes_deleted 0. An
  // error while looking up mappings stops the apply; a failed delete or node read is logged and
  // the item is left there. No version event is recorded here for a removed node.
  Status remove_orphan(const IngestionItem& item) {
    // Has to precede the delete below: the mapping is what leads from the path to the node, and
    // the id could not be found this way once it is gone.
    auto node_id = db::file_mapping::find_context_node_id_by_source_path(conn, project_id, item.source_path);
    if (!node_id) return fail(node_id.error());
    if (!*node_id) return {};
    auto deleted = db::file_mapping::delete_mappings_matching_source_path(conn, project_id, item.source_path);
    if (!deleted) {
      logging::warn("orphan mapping delete failed (non-fatal, continuing)",
                    {{"node_id", **node_id}, {"source_path", item.source_path}, {"error", deleted.error().display()}});
      return {};
    }
    result.mappings_deleted += static_cast<uint64_t>(*deleted);
    // Asked after the delete, so the mapping just removed no longer counts and a positive answer
    // means another one still needs the node.
    auto still_mapped = db::file_mapping::node_has_mapping(conn, project_id, **node_id);
    if (!still_mapped) return fail(still_mapped.error());
    if (*still_mapped) return {};
    auto node = db::context_node::get_context_node(conn, **node_id);
    if (!node) {
      logging::warn("orphan node lookup failed after mapping delete (non-fatal, continuing)",
                    {{"node_id", **node_id}, {"error", node.error().display()}});
      return {};
    }
    // Spec nodes that the sync owns stay even with no mapping left. They are recognised by name,
    // which is why the node is read before it is deleted.
    if (spec_node_sync::is_synthetic_spec_node(node->name)) return {};
    if (auto gone = db::context_node::delete_context_node(conn, **node_id); !gone) {
      logging::warn("orphan delete failed (non-fatal, continuing)",
                    {{"node_id", **node_id}, {"source_path", item.source_path}, {"error", gone.error().display()}});
      return {};
    }
    ++result.nodes_deleted;
    return {};
  }

  // Overwrites the content of a node that already exists. The item's title, scope and category
  // type are not carried over, so a node keeps what it has there; the one exception is the type
  // for superpowers paths. Blocked content is replaced by a placeholder and tried once more, and a
  // second refusal fails the apply.
  Status update_node(const IngestionItem& item, const std::string& node_id,
                                            const std::string& content, const std::optional<std::string>& stored_pattern) {
    db::context_node::ContextNodeUpdate update;
    update.content = content;
    if (is_superpowers_path(item.source_path)) update.type = "standard";
    auto updated = db::context_node::update_context_node(conn, node_id, update);
    if (!updated && updated.error().kind() == ErrorKind::ContentBlocked) {
      // Copied out before `updated` is assigned again, since that assignment discards the error
      // the message comes from.
      const std::string reason = updated.error().message();
      // Only the content is swapped in the same update object, so a type set above is kept in the
      // retry.
      update.content = blocked_placeholder(reason, item.source_path);
      updated = db::context_node::update_context_node(conn, node_id, update);
      if (!updated) return fail(updated.error());
      note_blocked(item, reason,
                   "content blocked by sanitizer during rescan-apply update; node updated to inert placeholder instead "
                   "of erroring");
    } else if (!updated) {
      return fail(updated.error());
    }
    // The lookup may have matched a mapping stored under another spelling of the path; it is then
    // rewritten to the item's own. There is no stored pattern when the node was found by title,
    // and nothing to rewrite when the two are equal.
    if (stored_pattern && *stored_pattern != item.source_path) {
      auto rewritten = db::file_mapping::rewrite_patterns_matching_source_path(conn, project_id, item.source_path);
      if (!rewritten) return fail(rewritten.error());
    }
    if (auto logged = log_version(node_id, "update"); !logged) return logged;
    ++result.nodes_updated;
    return {};
  }

  // Writes the node, then its mapping, then its version event, in that order because the last two
  // need the id the insert hands back. The counter goes up only when all of them have succeeded.
  Status create_node(const IngestionItem& item, const std::string& type, const std::string& content) {
    db::context_node::NewContextNode node{.project_id = project_id,
                                          .name = item.title,
                                          .type = type,
                                          .scope_level = item.scope_level,
                                          .scope_name = item.scope_name,
                                          .content = content};
    auto created = db::context_node::create_context_node(conn, node);
    if (!created && created.error().kind() == ErrorKind::ContentBlocked) {
      const std::string reason = created.error().message();
      const std::string placeholder = blocked_placeholder(reason, item.source_path);
      // The retry keeps the name, type and scope and changes only the content, so a second
      // refusal, whatever its cause, ends the apply.
      node.content = placeholder;
      created = db::context_node::create_context_node(conn, node);
      if (!created) return fail(created.error());
      note_blocked(item, reason,
                   "content blocked by sanitizer during apply; imported as inert placeholder node instead of being "
                   "dropped");
    } else if (!created) {
      return fail(created.error());
    }
    // An item without a path gets no mapping. A later apply can then find its node only by title,
    // which is the fallback apply_node uses for such items.
    if (!item.source_path.empty()) {
      auto mapped = db::file_mapping::create_file_mapping(conn, project_id, item.source_path, created->id);
      if (!mapped) return fail(mapped.error());
      ++result.mappings_created;
    }
    if (auto logged = log_version(created->id, "create"); !logged) return logged;
    ++result.nodes_created;
    return {};
  }

  // Decides between collecting, updating and creating. Lookups use the connection that earlier
  // items were written through, so they see rows of this same uncommitted apply.
  Status apply_node(const IngestionItem& item) {
    if (item.category == "tech_stack") {
      auto entry = nlohmann::json::parse(item.content, nullptr, false);
      // Content that is not JSON becomes an empty object, so the entry still carries the file it
      // came from. Valid JSON of another shape, such as an array, is passed on unchanged and
      // without a source.
      if (entry.is_discarded()) entry = nlohmann::json::object();
      // The key map_tech_stack_sources looks for when it maps the manifests after the commit.
      if (entry.is_object()) entry["source"] = item.source_path;
      tech_entries.push_back(std::move(entry));
      return {};
    }
    auto type = category_to_node_type(item.category);
    // The caller filters out orphaned and relationship items and tech_stack returned above, so
    // this guards against a category without a node type reaching the store.
    if (!type) return {};
    // Content that has no envelope to unwrap is used as it stands.
    const std::string content = ingest::content_unwrap::unwrap_envelope(item.content).value_or(item.content);
    std::optional<std::string> node_id;
    std::optional<std::string> stored_pattern;
    // The path decides when there is one. An item whose path has no mapping goes to create_node
    // without its title being tried, so a node that merely shares the title is not overwritten.
    if (!item.source_path.empty()) {
      auto found = db::file_mapping::find_context_node_id_and_pattern_by_source_path(conn, project_id, item.source_path);
      if (!found) return fail(found.error());
      if (*found) {
        node_id = (*found)->first;
        stored_pattern = (*found)->second;
      }
    } else {
      auto found = db::context_node::find_context_node_id_by_name(conn, project_id, item.title);
      if (!found) return fail(found.error());
      node_id = *found;
    }
    if (node_id) return update_node(item, *node_id, content, stored_pattern);
    return create_node(item, *type, content);
  }

  // Merges everything the node pass collected into the stored stack in one write. When the merge
  // answers none, the project row is not touched; otherwise every other project field is passed as
  // nullopt.
  Status write_tech_stack() {
    std::string current;
    if (auto project = db::project::get_project(conn, project_id)) current = project->tech_stack;
    auto merged = merge_tech_stack(current, tech_entries);
    if (!merged) return {};
    auto updated = db::project::update_project(conn, project_id, std::nullopt, std::nullopt, std::nullopt, *merged,
                                               std::nullopt, std::nullopt, std::nullopt);
    if (!updated) return fail(updated.error());
    return {};
  }

  // Turns one finding into an edge: {"from":"API","to":"DB","kind":"Uses"} becomes a depends_on
  // edge from API to DB. Bad JSON, missing names, an unknown kind or an absent endpoint skip the
  // item with a warning; only a failing lookup stops the apply.
  Status apply_relationship(const IngestionItem& item) {
    auto content = nlohmann::json::parse(item.content, nullptr, false);
    if (content.is_discarded()) {
      logging::warn("relationship item content not JSON, skipping", {{"item_id", item.id}, {"error", "not JSON"}});
      return {};
    }
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> kind;
    // JSON that is not an object leaves all three unset and is then reported as missing its
    // endpoints.
    if (content.is_object()) {
      from = string_member(content, "from");
      to = string_member(content, "to");
      kind = string_member(content, "kind");
    }
    if (!from || !to || from->empty() || to->empty()) {
      logging::warn("relationship missing from/to, skipping", {{"item_id", item.id}});
      return {};
    }
    // A missing kind is looked up as "", which matches no known word, so the item is skipped
    // rather than given a default relationship.
    auto relationship = relationship_kind_to_edge(kind.value_or(""));
    if (!relationship) {
      logging::warn("relationship kind not mappable to context_edge enum, skipping",
                    {{"item_id", item.id}, {"kind", kind.value_or("")}});
      return {};
    }
    auto source = db::context_node::find_any_context_node_id_by_name(conn, project_id, *from);
    if (!source) return fail(source.error());
    auto target = db::context_node::find_any_context_node_id_by_name(conn, project_id, *to);
    if (!target) return fail(target.error());
    if (!*source || !*target) {
      logging::warn("relationship endpoint(s) not found as context nodes, skipping",
                    {{"item_id", item.id}, {"from", *from}, {"to", *to}});
      return {};
    }
    // Compares the ids found, not the names given.
    if (**source == **target) {
      logging::warn("relationship is a self-edge, skipping", {{"item_id", item.id}, {"node_id", **source}});
      return {};
    }
    // Any insert error is handled as an edge that is already there: the item is skipped and not
    // counted, so a repeated relationship does not undo the rest of the import.
    if (auto edge = db::context_edge::create_context_edge(conn, **source, **target, *relationship); !edge) {
      logging::warn("relationship edge insert failed (likely duplicate), skipping",
                    {{"item_id", item.id}, {"error", edge.error().display()}});
      return {};
    }
    ++result.edges_created;
    return {};
  }

  // Runs inside the graph's transaction, so the "complete" state and the rows it vouches for land
  // together. A project without a repository connection has nothing to mark, which is not an
  // error.
  Status mark_complete() {
    auto connection = db::project_import::get_repo_connection_by_project(conn, project_id);
    if (!connection) return fail(connection.error());
    if (!*connection) return {};
    if (auto s = db::project_import::update_scan_status(conn, (*connection)->id, "complete"); !s) {
      return fail(s.error());
    }
    return {};
  }
};

void post_import_warn(std::string_view message, std::string_view project_id, const QuorvaneError& error) {
  logging::warn(message, {{"project_id", std::string(project_id)}, {"error", error.display()}});
}

// The Tech Stack node governs the manifests the stack was read from (a Python project's
// pyproject.toml, a Go module's go.mod), not only the fixed defaults the spec sync seeds: an edit
// to one of them is an edit of the stack. Each is mapped by its file name anywhere in the tree,
// as the defaults are ("**/pyproject.toml"): a rescan reads an exact path mapping as an imported
// item's own file, and would offer the stack's node for removal once that item is not listed.
// Answers how many mappings were added.
Result<std::size_t> map_tech_stack_sources(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return std::unexpected(project.error());
  auto node = db::context_node::find_context_node_id_by_name(conn, project_id, "Tech Stack");
  if (!node) return std::unexpected(node.error());
  // Without such a node there is nothing to attach the globs to, and that counts as success.
  if (!*node) return std::size_t{0};
  auto globs = db::file_mapping::globs_for_node(conn, project_id, **node);
  if (!globs) return std::unexpected(globs.error());
  std::set<std::string> mapped(globs->begin(), globs->end());
  std::size_t added = 0;
  for (const auto& entry : ingest::tech_stack_list::read_entries(project->tech_stack)) {
    const auto source = entry.find("source");
    if (source == entry.end() || !source->is_string()) continue;
    // Keeps the last part only: "services/api/pyproject.toml" gives "pyproject.toml". A source
    // ending in a slash gives an empty name and is passed over below.
    const std::string name = std::filesystem::path(source->get<std::string>()).filename().string();
    // A name the glob rule would read as a pattern is not a manifest's.
    if (name.empty() || name.find_first_of("*?[]{}") != std::string::npos) continue;
    const std::string glob = "**/" + name;
    if (mapped.contains(glob)) continue;
    if (auto created = db::file_mapping::create_file_mapping(conn, project_id, glob, **node); !created) {
      return std::unexpected(created.error());
    }
    mapped.insert(glob);
    ++added;
  }
  return added;
}

// Each step may fail without failing the apply: the graph is already committed. Answers the
// hook records seeded.
std::vector<db::hook::Hook> run_post_import_steps(db::Connection& conn, std::string_view project_id) {
  std::vector<db::hook::Hook> seeded;
  if (auto s = ingest::decisions_importer::import_decisions_from_docs(conn, project_id); !s) {
    post_import_warn("decisions_importer failed (non-fatal)", project_id, s.error());
  }
  if (auto s = ingest::project_enrichment::enrich_project_metadata(conn, project_id); !s) {
    post_import_warn("project_enrichment failed (non-fatal)", project_id, s.error());
  }
  // Stays unset when there is no repository connection or it cannot be read; hook seeding is then
  // left out and the remaining steps still run.
  std::optional<std::filesystem::path> root;
  if (auto connection = db::project_import::get_repo_connection_by_project(conn, project_id); connection && *connection) {
    root = std::filesystem::path((*connection)->path);
  }
  if (root) {
    if (auto s = ::quorvane::hook_install::hook_seeder::seed_hooks(conn, project_id, *root); !s) {
      post_import_warn("hook_seeder failed (non-fatal)", project_id, s.error());
    } else {
      seeded = std::move(*s);
    }
  }
  // The spec nodes only: the unwrap and the search index's rebuild read every node of the
  // project (seconds for a large one), so the caller makes them after letting go of the locks.
  if (auto s = spec_node_sync::sync_project_spec_nodes(conn, project_id); !s) {
    post_import_warn("spec backfill after import failed (non-fatal)", project_id, s.error());
  } else if (auto mapped = map_tech_stack_sources(conn, project_id); !mapped) {
    // Mapping is tried only after a successful sync, because it attaches the globs to a node it
    // expects to find by name.
    post_import_warn("mapping the tech stack's manifests failed (non-fatal)", project_id, mapped.error());
  }
  return seeded;
}

// The drift baseline of an applied import. The walk reads the whole repository, so it runs with
// no lock held; the main lock is taken again only to store what it found.
void capture_drift_baseline_unlocked(const app::StateHandle& state, const std::string& project_id,
                                     const std::filesystem::path& root, const ApplySteps& steps) {
  auto entries = steps.walk_drift_baseline ? steps.walk_drift_baseline(root)
                                           : quorvane::drift::baseline::walk_baseline_entries(root);
  // A failed walk returns before the lock is taken and before anything is replaced, so the stored
  // baseline is left as it was.
  if (!entries) {
    post_import_warn("drift baseline capture failed (non-fatal)", project_id, entries.error());
    return;
  }
  auto conn = state->db->lock();
  if (auto s = db::drift_baseline::replace_baseline(*conn, project_id, *entries); !s) {
    post_import_warn("drift baseline capture failed (non-fatal)", project_id, s.error());
  }
}

}  // namespace

// Matching is exact and case-sensitive: "spec" gives "spec", whereas "Spec" falls through to the
// warning and "standard". The array changes no result, since unlisted names end as "standard" too;
// listing a category there only silences the warning. A category that needs a type of its own
// wants a branch before the loop.
std::optional<std::string> category_to_node_type(std::string_view category) {
  static constexpr std::array<std::string_view, 9> kStandard = {"architecture", "doc",   "config", "schema", "structure",
                                                                "environment",  "entry_point", "route", "ci"};
  if (category == "tech_stack" || category == "relationship" || category == "orphaned") return std::nullopt;
  if (category == "spec") return "spec";
  for (auto known : kStandard) {
    if (known == category) return "standard";
  }
  logging::warn(
      "unknown ingestion category, defaulting to 'standard'. If a new category was added to the scanner, update "
      "category_to_node_type.",
      {{"category", std::string(category)}});
  return "standard";
}

// The whole lowered word must match: "Depends-On" gives depends_on, while "depends on" with a
// space gives none. The direction from source to target is the same for every synonym.
std::optional<std::string> relationship_kind_to_edge(std::string_view kind) {
  const std::string lowered = core::ascii::lower(kind);
  for (std::string_view word : {"depends_on", "depends-on", "requires", "uses", "calls", "imports", "references"}) {
    if (lowered == word) return "depends_on";
  }
  for (std::string_view word : {"conflicts_with", "conflicts-with", "conflicts", "breaks"}) {
    if (lowered == word) return "conflicts_with";
  }
  for (std::string_view word : {"supersedes", "replaces", "obsoletes"}) {
    if (lowered == word) return "supersedes";
  }
  return std::nullopt;
}

std::optional<std::string> merge_tech_stack(std::string_view current, const std::vector<nlohmann::json>& entries) {
  return ingest::tech_stack_list::merge_detected(current, entries);
}

namespace {

// The project's texts that the import may fill in (the tech stack it detected; a description and
// goal from the overview documents) are recorded in its history as the import's changes.
void log_project_changes(db::Connection& main_db, db::Connection& version_db, std::string_view project_id,
                         const db::project::Project& before) {
  // Read again here so that it covers both the tech stack written in the transaction and whatever
  // the post-import steps changed; the call must therefore follow them. If this read fails, no
  // change is recorded and the apply still succeeds.
  auto after = db::project::get_project(main_db, project_id);
  if (!after) return;
  const Actor actor{"system", "import"};
  const std::string id(project_id);
  for (const auto& [field, old_value, new_value] :
       {std::tuple{"description", &before.description, &after->description},
        std::tuple{"goal_statement", &before.goal_statement, &after->goal_statement},
        std::tuple{"tech_stack", &before.tech_stack, &after->tech_stack}}) {
    if (auto logged = followups::log_field_change(version_db, "project", id, field, *old_value, *new_value, actor);
        !logged) {
      logging::error("import apply: the project's change not recorded",
                     {{"project_id", id}, {"field", field}, {"error", logged.error().display()}});
    }
  }
}

}  // namespace

// Reads the items and the project's earlier texts first, then writes inside the two transactions.
// Every early return before the commits leaves both of them uncommitted. The order of the passes
// matters and is explained at each one.
Result<ApplyResult> apply_accepted_items(db::Connection& main_db, db::Connection& version_db, std::string_view scan_id,
                                         std::string_view project_id) {
  if (auto owned = import_scan::check_scan_project(main_db, scan_id, project_id); !owned) return fail(owned.error());
  auto accepted = db::project_import::list_ingestion_items(main_db, scan_id, std::string("accepted"));
  if (!accepted) return fail(accepted.error());
  auto edited = db::project_import::list_ingestion_items(main_db, scan_id, std::string("edited"));
  if (!edited) return fail(edited.error());
  std::vector<IngestionItem> items = std::move(*accepted);
  // Edited items go after the accepted ones, so if both name the same file, the edited text is
  // written last and stays.
  for (auto& item : *edited) items.push_back(std::move(item));

  // Taken before the first write, since log_project_changes needs the texts as they were before
  // this import.
  auto before = db::project::get_project(main_db, project_id);
  if (!before) return fail(before.error());
  auto tx = db::Transaction::begin(main_db);
  if (!tx) return fail(QuorvaneError::internal(tx.error().message()).because(tx.error()));
  // The nodes' version events are held in a transaction of their own and committed after the
  // graph: an apply that fails leaves no record of nodes it never wrote.
  auto events = db::Transaction::begin(version_db);
  if (!events) return fail(QuorvaneError::internal(events.error().message()).because(events.error()));
  ApplyRun run{main_db, version_db, std::string(project_id), {}, {}};
  // Orphans go first: if a removal and a live item name the same path, the old node is cleared and
  // the live item then makes its own. In the opposite order the freshly written node would be
  // deleted. An orphan without a path cannot be looked up and is passed over.
  for (const auto& item : items) {
    if (item.category != "orphaned" || item.source_path.empty()) continue;
    if (auto done = run.remove_orphan(item); !done) return fail(done.error());
  }
  for (const auto& item : items) {
    if (item.category == "orphaned" || item.category == "relationship") continue;
    if (auto done = run.apply_node(item); !done) return fail(done.error());
  }
  if (auto done = run.write_tech_stack(); !done) return fail(done.error());
  // Comes after the node pass because an endpoint may be a node created in this same import, which
  // an earlier lookup by name would not find.
  for (const auto& item : items) {
    if (item.category != "relationship") continue;
    if (auto done = run.apply_relationship(item); !done) return fail(done.error());
  }
  if (auto done = run.mark_complete(); !done) return fail(done.error());
  // The topology derivation the apply asks for is kept with the apply itself: a process that
  // ends before the pass has run (or while it writes) runs it at the next start.
  if (auto kept = db::topology_request::request_derivation(main_db, project_id, "apply"); !kept) {
    return fail(QuorvaneError::internal(kept.error().message()).because(kept.error()));
  }
  // The hooks' held copy of the graph takes the import's rows here, before the commit, and is
  // published as it lands: the first hook after it would otherwise apply them all itself.
  auto prepared = context_engine::graph_snapshot::prepare_held(main_db, project_id);
  // The graph commits before the events. If this fails, the function returns with the events
  // uncommitted and the prepared copy unpublished.
  if (auto committed = tx->commit(); !committed) {
    return fail(QuorvaneError::internal(committed.error().message()).because(committed.error()));
  }
  // The graph is applied; losing its record now must not report the apply failed.
  if (auto committed = events->commit(); !committed) {
    logging::error("import apply: version events not recorded",
                   {{"project_id", std::string(project_id)}, {"error", committed.error().display()}});
  }
  // Reached only after a successful commit, so the hooks are not shown rows that failed to land.
  context_engine::graph_snapshot::publish_prepared(std::move(prepared));
  run.result.seeded_hooks = run_post_import_steps(main_db, project_id);
  log_project_changes(main_db, version_db, project_id, *before);
  // The steps after the commit may touch a node or two (the spec nodes' sync): the copy
  // takes those too before the hooks find it behind.
  context_engine::graph_snapshot::refresh_held(main_db, project_id);
  // The move is spelled out because returning a member of a local object would otherwise copy it.
  return std::move(run.result);
}

// Tries three texts from the most to the least specific and returns the first that passes the
// scan. A reason of "Prompt injection: some phrase" has its colon at index 16, so the head is
// "Prompt injection"; without a colon the whole reason is kept.
std::string blocked_placeholder(std::string_view reason, std::string_view source_path) {
  const std::string head(core::ascii::trim(reason.substr(0, reason.find(':'))));
  std::string with_path = fmt::format(
      "{}{}]\n\nThe original file at `{}` triggered prompt-injection heuristics and was not imported into "
      "agent-facing context. Review the file directly on disk.",
      kPlaceholderPrefix, head, source_path);
  // The placeholder is stored through the same check that refused the content, so a text that
  // would be blocked again has to be caught here, or the caller's single retry fails the apply.
  if (!blocked(with_path)) return with_path;
  std::string without_path = fmt::format(
      "{}{}]\n\nThe original file triggered prompt-injection heuristics and was not imported into agent-facing "
      "context. Review the file's mapping for its source path.",
      kPlaceholderPrefix, head);
  // Dropping the path does not help when the head itself is what gets blocked; the fixed text
  // contains neither.
  if (!blocked(without_path)) return without_path;
  return std::string(kPlaceholderFixed);
}

Result<ApplyResult> apply_import(const app::StateHandle& state, const std::string& project_id, const std::string& scan_id,
                                 std::optional<std::string> bearer, const ApplySteps& steps) {
  // Declared outside the locked block, as is the root, so both outlive the locks and can be used
  // by the slower steps below.
  Result<ApplyResult> applied;
  std::optional<std::filesystem::path> root;
  {
    // The main lock is taken before the version lock, and both are released together at the end of
    // the block. Other code that needs both must keep this order, or two threads could each wait
    // for the other.
    auto main_db = state->db->lock();
    auto version_db = state->version_db.lock();
    applied = apply_accepted_items(*main_db, *version_db, scan_id, project_id);
    if (applied) {
      topology::DeriveRequest derive{project_id, {}, topology::DeriveTrigger::Apply};
      if (!state->derive_tx.try_send(std::move(derive))) {
        logging::warn("topology derive queue full after apply",
                      {{"error", "derive queue full or closed"}, {"project_id", project_id}});
      }
      auto connection = db::project_import::get_repo_connection_by_project(*main_db, project_id);
      if (connection && *connection) root = std::filesystem::path((*connection)->path);
    }
  }
  if (!applied) return applied;
  // Gets the database handle itself and not a held connection, so it has to stay outside the block
  // above.
  spec_node_sync::backfill_project_in_steps(*state->db, state->read_db.get(), project_id);
  if (root) capture_drift_baseline_unlocked(state, project_id, *root, steps);
  followups::refresh_session_digest(state, project_id);
  // The last use of the bearer, which is moved into the derivation.
  import_enforcement::spawn_enforcement_derivation(state, project_id, std::move(bearer), steps.enforcement);
  give_back_free_memory();
  return applied;
}

}  // namespace quorvane::workflows::import_apply
