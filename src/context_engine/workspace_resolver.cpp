/*
 * Extends the bundle the resolver returns for a project with rows of the registry database, in two
 * passes: workspace rows first, then rows shared over governance links. Both passes turn a row
 * into a ContextNode and hand it to one gate, which drops repeated ids, types without a list and
 * blocked content before it wraps and appends. The passes share a set of known ids seeded from the
 * project's own nodes, so when an id repeats, the earlier source wins. A separate query tells
 * whether a session that names no workspace has rows to gain from this.
 */
#include "context_engine/workspace_resolver.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "context_engine/resolver.h"
#include "text/sanitizer.h"
#include "db/context_node.h"
#include "logging/log.h"

namespace quorvane::context_engine::workspace_resolver {

namespace {

using context_bundle::ContextBundle;
using db::context_node::ContextNode;

// Rows of one registry query as text columns (NULL as empty); a failure reads as no rows.
template <typename... Args>
std::vector<std::vector<std::string>> read_rows(db::Connection& conn, std::string_view sql, int columns,
                                                const Args&... args) {
  std::vector<std::vector<std::string>> rows;
  auto stmt = conn.prepare(sql);
  if (!stmt || !stmt->bind_all(args...)) return {};
  while (true) {
    auto row = stmt->step();
    // A step that fails halfway also discards the rows already read, so a caller gets the whole
    // result or nothing, not a cut-off list.
    if (!row) return {};
    if (!*row) break;
    std::vector<std::string> values;
    // `columns` has to cover every index the caller uses, since callers read row[0] onwards
    // without checking the size.
    for (int i = 0; i < columns; ++i) {
      auto value = stmt->optional_text(i);
      if (!value) return {};
      values.push_back(value->value_or(""));
    }
    rows.push_back(std::move(values));
  }
  return rows;
}

// The pointer leads into `bundle` itself; null means the type has no list, and the caller drops
// the node.
std::vector<ContextNode>* list_for(ContextBundle& bundle, std::string_view type) {
  if (type == "rule") return &bundle.rules;
  if (type == "spec") return &bundle.specs;
  if (type == "standard") return &bundle.standards;
  return nullptr;
}

// Scans, wraps and appends one outside node; the id is recorded only when it is appended.
void add_outside(ContextBundle& bundle, std::unordered_set<std::string>& known, ContextNode node) {
  if (known.contains(node.id)) return;
  auto* list = list_for(bundle, node.type);
  if (!list) return;
  // The scan runs on the bare content, before the envelope is added. A blocked id stays unknown,
  // so if a workspace node "a" is blocked, a share "a" met later is still tried with its own text.
  if (text::sanitizer::scan_for_injection(node.content).kind == text::sanitizer::SanitizerVerdict::Kind::Blocked) {
    logging::warn("outside context node blocked by the injection scan", {{"node_id", node.id}});
    return;
  }
  known.insert(node.id);
  node.content = resolver::envelope(node.id, node.type, node.content);
  list->push_back(std::move(node));
}

// Neither registry query selects a scope level or an active flag, so both are fixed here.
ContextNode outside_node(std::string id, std::string project_id, std::string name, std::string type,
                         std::string content, std::string created_at, std::string updated_at) {
  ContextNode node;
  node.id = std::move(id);
  node.project_id = std::move(project_id);
  node.name = std::move(name);
  node.type = std::move(type);
  node.scope_level = "project";
  node.content = std::move(content);
  node.active = true;
  node.created_at = std::move(created_at);
  node.updated_at = std::move(updated_at);
  return node;
}

// A share follows its source: name, type and content are the source node's as they are now, so
// an edit reaches linked agents at once, and a source deleted or deactivated is no longer handed
// out. The copy stored at attach time only names the share in lists.
std::optional<ContextNode> complete_share(db::Connection& main, ContextNode share) {
  auto source = db::context_node::get_by_id_scoped(main, share.project_id, share.id);
  // A failed read, a missing node, an inactive one and an empty one all end the same way: the
  // share is left out and the rest go on.
  if (!source || !*source || !(*source)->active || (*source)->content.empty()) return std::nullopt;
  share.name = (*source)->name;
  // The current type picks the list: a share stored as "spec" whose source is now a "rule" lands
  // in the rules.
  share.type = (*source)->type;
  share.content = (*source)->content;
  return share;
}

}  // namespace

Result<ContextBundle> resolve_with_workspace(db::Connection& main, db::Connection& registry,
                                             std::string_view project_id, std::string_view workspace_id,
                                             std::string_view scope) {
  auto bundle = resolver::resolve_context_bundle(main, project_id, scope);
  if (!bundle) return bundle;
  std::unordered_set<std::string> known;
  for (const auto* list : {&bundle->rules, &bundle->specs, &bundle->standards}) {
    for (const auto& node : *list) known.insert(node.id);
  }

  for (auto& row : read_rows(registry,
                             "SELECT id, kind, scope_label, content, created_at, updated_at "
                             "FROM workspace_context_node WHERE workspace_id = ?1 ORDER BY created_at",
                             6, workspace_id)) {
    // The columns are not in parameter order: scope_label (row[2]) becomes the name and kind
    // (row[1]) the type.
    add_outside(*bundle, known,
                outside_node(std::move(row[0]), "", std::move(row[2]), std::move(row[1]), std::move(row[3]),
                             std::move(row[4]), std::move(row[5])));
  }

  const auto links = read_rows(registry,
                               "SELECT id, coupling_level FROM project_link "
                               "WHERE source_project_id = ?1 OR target_project_id = ?1 ORDER BY created_at",
                               2, project_id);
  for (const auto& link : links) {
    if (link[1] != "governance") continue;
    for (auto& row : read_rows(registry,
                               "SELECT context_node_id, source_project_id, node_name, node_type, content "
                               "FROM project_link_shared_node WHERE link_id = ?1",
                               5, link[0])) {
      // Tested before row[0] is moved from, and it spares a lookup in the main database for an id
      // already held.
      if (known.contains(row[0])) continue;
      auto share = complete_share(main, outside_node(std::move(row[0]), std::move(row[1]), std::move(row[2]),
                                                     std::move(row[3]), std::move(row[4]), "", ""));
      if (share) add_outside(*bundle, known, std::move(*share));
    }
  }
  return bundle;
}

Result<std::optional<std::string>> implied_workspace(db::Connection& registry, std::string_view project_id) {
  // A project without a workspace gives no row, even when its governance links carry shares.
  // EXISTS asks only for rows, not whether their nodes would pass the scan.
  return registry.query_optional_text(
      "SELECT r.workspace_id FROM project_registry r WHERE r.id = ?1 AND r.workspace_id IS NOT NULL AND ("
      " EXISTS (SELECT 1 FROM workspace_context_node w WHERE w.workspace_id = r.workspace_id)"
      " OR EXISTS (SELECT 1 FROM project_link l JOIN project_link_shared_node s ON s.link_id = l.id"
      "  WHERE l.coupling_level = 'governance' AND (l.source_project_id = ?1 OR l.target_project_id = ?1)))",
      project_id);
}

}  // namespace quorvane::context_engine::workspace_resolver
