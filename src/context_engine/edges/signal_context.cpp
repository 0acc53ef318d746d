/*
 * Gathers what the signals look at, first from the database and then from the repository folder.
 * read_signal_inputs fills everything but node_files and passes the repository path and matcher
 * along; complete_signal_context consumes that value and adds the files without a connection.
 * Whether repo_path is set decides there between walking the folder and using the pattern texts.
 */
#include "context_engine/edges/signal_context.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "repo/file_walk.h"
#include "context_engine/edges/signals/topology_bridge.h"
#include "text/unicode_text.h"
#include "db/project_import.h"
#include "db/taxonomy.h"

namespace quorvane::context_engine::edges::signal_context {

void read_signal_evidence(db::Connection& conn, std::string_view project_id, signal::SignalContext& context) {
  auto rows = signals::load_topology_edges_with_files(conn, project_id);
  // Either branch resets the other's field, so a context filled before never keeps old rows beside
  // a new error.
  if (rows) {
    context.topology_edges = std::move(*rows);
    context.topology_error.reset();
  } else {
    context.topology_edges.clear();
    context.topology_error = rows.error().message();
  }
  // The vocabulary is read once and every name expanded in memory: one query per node would
  // hold the lock for thousands of lookups on large graphs.
  auto vocabulary = db::taxonomy::Vocabulary::read(conn, project_id);
  context.synonyms.clear();
  context.synonyms.reserve(context.nodes.size());
  for (const auto& node : context.nodes) {
    // Added even when both names are empty, since synonyms are matched to nodes by position.
    auto& fields = context.synonyms.emplace_back();
    for (const std::string* field : {&node.name, &node.scope_name}) {
      if (field->empty()) continue;
      auto& out = fields.emplace_back();
      out.field = *field;
      if (vocabulary) out.synonyms = vocabulary->expand(text::unicode_text::to_lower(*field));
      else out.error = vocabulary.error().display();
    }
  }
}

Result<SignalInputs> read_signal_inputs(db::Connection& conn, std::string_view project_id) {
  SignalInputs inputs;
  auto& context = inputs.context;
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  for (auto& node : *nodes) {
    // The flag is recorded before the node may be moved into the context, because its id cannot be
    // relied on after the move.
    inputs.node_active.emplace(node.id, node.active);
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
  // The outer result tells whether the read worked, the inner one whether a connection exists;
  // having none is a normal case and leaves repo_path unset.
  if (*repo) {
    inputs.repo_path = (*repo)->path;
    if (!context.mappings_by_node.empty()) {
      auto matcher = mapping_matcher::matcher_for(conn, project_id);
      if (!matcher) return fail(matcher.error());
      inputs.matcher = std::move(*matcher);
    }
  }
  // Runs last because it expands the names of context.nodes, which must be complete by now; its
  // failures stay in the context, so there is nothing to check.
  read_signal_evidence(conn, project_id, context);
  return inputs;
}

signal::SignalContext complete_signal_context(SignalInputs inputs) {
  signal::SignalContext context = std::move(inputs.context);
  if (!inputs.repo_path) {
    // Without a repository the patterns stand in for the files they would match.
    for (const auto& [node_id, list] : context.mappings_by_node) {
      auto& files = context.node_files[node_id];
      for (const auto& mapping : list) files.insert(mapping.glob_pattern);
    }
    return context;
  }

  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is treated like one
  // that is not a folder.
  if (!std::filesystem::is_directory(*inputs.repo_path, ec) || ec) return context;
  if (context.mappings_by_node.empty() || !inputs.matcher) return context;

  // Indexing creates an empty set for each mapped node, so a node that matches nothing still has
  // an entry and the loop below only needs to look entries up.
  for (const auto& [node_id, list] : context.mappings_by_node) context.node_files[node_id];
  const auto& compiled = inputs.matcher->mappings();
  for (auto& path : repo::file_walk::walk_repo_files(*inputs.repo_path)) {
    // Each position indexes `compiled`, which names the node. If two patterns of one node match
    // the same path, the set keeps it once; if patterns of two nodes match, both get a copy.
    for (std::size_t position : inputs.matcher->matching(path)) {
      auto entry = context.node_files.find(compiled[position].context_node_id);
      if (entry != context.node_files.end()) entry->second.insert(path);
    }
  }
  return context;
}

Result<signal::SignalContext> build_signal_context(db::Connection& conn, std::string_view project_id) {
  // A failed read returns here, before the repository is walked.
  auto inputs = read_signal_inputs(conn, project_id);
  if (!inputs) return fail(inputs.error());
  return complete_signal_context(std::move(*inputs));
}

}  // namespace quorvane::context_engine::edges::signal_context
