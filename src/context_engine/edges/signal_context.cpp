#include "context_engine/edges/signal_context.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "context_engine/edges/file_walk.h"
#include "context_engine/mapping_matcher.h"
#include "db/project_import.h"

namespace quorvane::context_engine::edges::signal_context {

Result<signal::SignalContext> build_signal_context(db::Connection& conn, std::string_view project_id) {
  signal::SignalContext context;
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  for (auto& node : *nodes) {
    if (node.active) context.nodes.push_back(std::move(node));
  }

  auto mappings = db::file_mapping::list_file_mappings(conn, project_id);
  if (!mappings) return fail(mappings.error());
  for (auto& mapping : *mappings) {
    const std::string node_id = mapping.context_node_id;
    context.mappings_by_node[node_id].push_back(std::move(mapping));
  }

  auto repo = db::project_import::get_repo_connection_by_project(conn, project_id);
  if (!repo) return fail(repo.error());
  if (!*repo) {
    // Without a repository the patterns stand in for the files they would match.
    for (const auto& [node_id, list] : context.mappings_by_node) {
      auto& files = context.node_files[node_id];
      for (const auto& mapping : list) files.insert(mapping.glob_pattern);
    }
    return context;
  }

  std::error_code ec;
  if (!std::filesystem::is_directory((*repo)->path, ec) || ec) return context;
  if (context.mappings_by_node.empty()) return context;

  auto matcher = mapping_matcher::matcher_for(conn, project_id);
  if (!matcher) return fail(matcher.error());
  for (const auto& [node_id, list] : context.mappings_by_node) context.node_files[node_id];
  const auto& compiled = (*matcher)->mappings();
  for (auto& path : file_walk::walk_repo_files((*repo)->path)) {
    for (std::size_t position : (*matcher)->matching(path)) {
      auto entry = context.node_files.find(compiled[position].context_node_id);
      if (entry != context.node_files.end()) entry->second.insert(path);
    }
  }
  return context;
}

}  // namespace quorvane::context_engine::edges::signal_context
