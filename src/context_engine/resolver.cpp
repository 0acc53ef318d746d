#include "context_engine/resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context_engine/mapping_matcher.h"
#include "db/context_node.h"
#include "logging/log.h"

namespace quorvane::context_engine::resolver {

namespace {

using db::context_node::ContextNode;

// Collected nodes in first-seen order, and their ids.
struct Collected {
  std::vector<ContextNode> nodes;
  std::unordered_set<std::string> ids;

  void add(const ContextNode& node) {
    if (!ids.insert(node.id).second) return;
    nodes.push_back(node);
  }
};

constexpr std::string_view kNodeColumns = db::context_node::kSelectColumns;

// "?first, ?first+1, ..." for `count` parameters.
std::string placeholders(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("?{}", first + i);
  }
  return out;
}

// The groups a resolution collects besides the governing nodes: the project-level nodes, the
// feature nodes of each scope name and the domain nodes of each name's domain. Its SQL
// condition takes the project as ?1 and the names and domains from ?2 on.
struct ScopeGroups {
  std::vector<std::string> names;
  std::vector<std::string> domains;

  explicit ScopeGroups(std::vector<std::string> scope_names) : names(std::move(scope_names)) {
    for (const auto& name : names) {
      std::string domain(scope_domain(name));
      if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(std::move(domain));
    }
  }

  std::size_t parameters() const { return 1 + names.size() + domains.size(); }

  // Each alternative names the project itself, so each is served by the scope index.
  std::string condition() const {
    std::string sql = "((project_id = ?1 AND scope_level = 'project' AND scope_name = '')";
    if (!names.empty()) {
      sql += fmt::format(
          " OR (project_id = ?1 AND scope_level = 'feature' AND scope_name IN ({}))"
          " OR (project_id = ?1 AND scope_level = 'domain' AND scope_name IN ({}))",
          placeholders(2, names.size()), placeholders(2 + names.size(), domains.size()));
    }
    return sql + ")";
  }

  Status bind(db::Statement& stmt, std::string_view project_id) const {
    int index = 1;
    if (auto s = stmt.bind(index++, project_id); !s) return s;
    for (const auto& name : names) {
      if (auto s = stmt.bind(index++, name); !s) return s;
    }
    for (const auto& domain : domains) {
      if (auto s = stmt.bind(index++, domain); !s) return s;
    }
    return {};
  }
};

// For each scope name in order its feature nodes, then the domain nodes of its domain; then the
// project-level nodes; each group oldest first. All of them come from one statement.
Status collect_hierarchy_and_project(db::Connection& conn, std::string_view project_id, const ScopeGroups& groups,
                                     Collected& out) {
  auto stmt = conn.prepare(fmt::format("{} WHERE {} ORDER BY created_at, id", kNodeColumns, groups.condition()));
  if (!stmt) return fail(stmt.error());
  if (auto s = groups.bind(*stmt, project_id); !s) return s;
  std::map<std::pair<std::string, std::string>, std::vector<ContextNode>> found;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto node = db::context_node::row_to_context_node(*stmt);
    if (!node) return fail(node.error());
    auto key = std::make_pair(node->scope_level, node->scope_name);
    found[std::move(key)].push_back(std::move(*node));
  }
  auto take_group = [&](std::string_view level, std::string_view name) {
    auto group = found.find(std::make_pair(std::string(level), std::string(name)));
    if (group == found.end()) return;
    for (const auto& node : group->second) out.add(node);
  };
  for (const auto& name : groups.names) {
    take_group("feature", name);
    take_group("domain", scope_domain(name));
  }
  take_group("project", "");
  return {};
}

// The "depends_on" neighbours of every node collected so far, either direction, one hop, in the
// order of the walked nodes and then of each one's edges (oldest first). A neighbour of another
// project stays out: a bundle carries one project's nodes (outside knowledge arrives only
// through the workspace resolution, scanned).
//
// One statement: the walked set is named again by its groups and the governing ids (so no list
// of every collected id is sent) and built once; the edges are looked up from each walked node
// (CROSS JOIN fixes that order), each edge coming once per walked end with the node at its
// other end, and that node only when it is not walked itself.
Status collect_dependency_hop(db::Connection& conn, std::string_view project_id, const ScopeGroups& groups,
                              const std::vector<std::string>& governing, Collected& out) {
  std::string walked = fmt::format("SELECT id FROM context_node WHERE {}", groups.condition());
  if (!governing.empty()) {
    walked += fmt::format(" UNION SELECT id FROM context_node WHERE id IN ({})",
                          placeholders(groups.parameters() + 1, governing.size()));
  }
  auto stmt = conn.prepare(fmt::format(
      "WITH walked(id) AS MATERIALIZED ({}), "
      "hop(walked_id, other_id, created_at, edge_id) AS ("
      "SELECT w.id, e.target_node_id, e.created_at, e.id FROM walked w "
      "CROSS JOIN context_edge e ON e.source_node_id = w.id WHERE e.relationship = 'depends_on' "
      "UNION ALL "
      "SELECT w.id, e.source_node_id, e.created_at, e.id FROM walked w "
      "CROSS JOIN context_edge e ON e.target_node_id = w.id WHERE e.relationship = 'depends_on') "
      "SELECT n.id, n.project_id, n.name, n.type, n.scope_level, n.scope_name, n.content, n.active, n.phase_id, "
      "n.task_id, n.created_at, n.updated_at, hop.walked_id, hop.other_id FROM hop "
      "LEFT JOIN context_node n ON n.id = hop.other_id AND hop.other_id NOT IN walked "
      "ORDER BY hop.created_at, hop.edge_id",
      walked));
  if (!stmt) return fail(stmt.error());
  if (auto s = groups.bind(*stmt, project_id); !s) return s;
  int index = static_cast<int>(groups.parameters());
  for (const auto& id : governing) {
    if (auto s = stmt->bind(++index, id); !s) return s;
  }

  struct Step {
    std::string other;
    std::optional<ContextNode> node;  // absent when walked, gone or unreadable
  };
  std::unordered_map<std::string, std::vector<Step>> steps;  // walked id -> its edges' other ends
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto walked_id = stmt->text(12);
    auto other_id = stmt->text(13);
    if (!walked_id) return fail(walked_id.error());
    if (!other_id) return fail(other_id.error());
    Step step{std::move(*other_id), std::nullopt};
    if (!stmt->is_null(0)) {
      // A neighbour that cannot be read is passed over, as a missing one is.
      if (auto node = db::context_node::row_to_context_node(*stmt)) step.node = std::move(*node);
    }
    steps[std::move(*walked_id)].push_back(std::move(step));
  }

  std::vector<std::string> walked_ids;
  walked_ids.reserve(out.nodes.size());
  for (const auto& node : out.nodes) walked_ids.push_back(node.id);
  for (const auto& id : walked_ids) {
    auto found = steps.find(id);
    if (found == steps.end()) continue;
    for (const auto& step : found->second) {
      if (out.ids.contains(step.other)) continue;
      if (!step.node || step.node->project_id != project_id) continue;
      out.add(*step.node);
    }
  }
  return {};
}

ContextBundle group_active(std::vector<ContextNode> nodes) {
  ContextBundle bundle;
  std::size_t kept = 0;
  for (auto& node : nodes) {
    if (!node.active) continue;
    ++kept;
    context_bundle::add_by_type(bundle, std::move(node));
  }
  logging::info("context resolution complete", {{"nodes_collected", static_cast<int64_t>(kept)}});
  return bundle;
}

}  // namespace

std::string envelope(std::string_view id, std::string_view type, std::string_view content) {
  // Built in one allocation: a hook answer wraps every node it hands over, up to a few hundred.
  constexpr std::string_view kOpen = "<quorvane_user_context source=\"";
  constexpr std::string_view kType = "\" type=\"";
  constexpr std::string_view kOpenEnd = "\">\n";
  std::string out;
  out.reserve(kOpen.size() + id.size() + kType.size() + type.size() + kOpenEnd.size() + content.size() +
              kEnvelopeEnd.size());
  out.append(kOpen).append(id).append(kType).append(type).append(kOpenEnd).append(content).append(kEnvelopeEnd);
  return out;
}

std::string_view scope_domain(std::string_view scope_name) {
  return scope_name.substr(0, scope_name.find('-'));
}

Result<ResolutionReads> read_resolution(db::Connection& conn, std::string_view project_id, std::string_view scope) {
  logging::debug("context resolution started", {{"scope", std::string(scope)}});
  Collected collected;
  std::vector<std::string> names;
  std::vector<std::string> governing_ids;  // the active governing nodes, walked by the hop
  if (scope.starts_with(kFileScopePrefix)) {
    auto governing = mapping_matcher::governing_nodes(conn, project_id, scope.substr(kFileScopePrefix.size()));
    if (!governing) return fail(governing.error());
    std::set<std::string> scope_names;
    for (const auto& node : *governing) {
      if (!node.scope_name.empty()) scope_names.insert(node.scope_name);
      if (!node.active) continue;
      governing_ids.push_back(node.id);
      collected.add(node);
    }
    names.assign(scope_names.begin(), scope_names.end());
  } else {
    names.emplace_back(scope);
  }
  const ScopeGroups groups(std::move(names));
  if (auto status = collect_hierarchy_and_project(conn, project_id, groups, collected); !status) {
    return fail(status.error());
  }
  if (auto status = collect_dependency_hop(conn, project_id, groups, governing_ids, collected); !status) {
    return fail(status.error());
  }
  return ResolutionReads{std::move(collected.nodes)};
}

ContextBundle raw_bundle_from(ResolutionReads reads) { return group_active(std::move(reads.collected)); }

ContextBundle bundle_from(ResolutionReads reads) {
  ContextBundle bundle = group_active(std::move(reads.collected));
  for (auto* list : {&bundle.rules, &bundle.specs, &bundle.standards}) {
    for (auto& node : *list) node.content = envelope(node.id, node.type, node.content);
  }
  return bundle;
}

Result<ContextBundle> collect_raw_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope) {
  auto reads = read_resolution(conn, project_id, scope);
  if (!reads) return fail(reads.error());
  return raw_bundle_from(std::move(*reads));
}

Result<ContextBundle> resolve_context_bundle(db::Connection& conn, std::string_view project_id,
                                             std::string_view scope) {
  auto reads = read_resolution(conn, project_id, scope);
  if (!reads) return fail(reads.error());
  return bundle_from(std::move(*reads));
}

}  // namespace quorvane::context_engine::resolver
