/*
 * Writes an accepted change event into the main database and records each created row on the
 * version database. ingest_change_event checks that the event exists, opens a main-database
 * transaction and hands over to write_records, which creates the node, then the mapping, then the
 * edges, and marks the event last. The ingested node id runs through all these steps: placeholders
 * resolve to it, the event row stores it and the result returns it. Errors travel back as failed
 * results, and the commit is reached only when every step succeeded.
 */
#include "ingest/ingestion.h"

#include <fmt/format.h>

#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/search.h"
#include "db/version.h"
#include "logging/log.h"

namespace quorvane::ingest::ingestion {

namespace {

// The placeholder resolved to the ingested node.
Result<std::string> resolve_end(const std::string& given, const std::optional<std::string>& ingested,
                                std::string_view which) {
  // Any other text, even an empty one, goes on unchanged as a node id; unlike the mapping below,
  // an edge end does not treat empty text as the placeholder.
  if (given != kNewNodePlaceholder) return given;
  if (!ingested) {
    return fail(QuorvaneError::internal(fmt::format("edge {} references __new_node__ but no node was created", which)));
  }
  return *ingested;
}

// Runs inside the caller's transaction and stops at the first failure, leaving the rollback to the
// caller. The order matters: the node must exist before a mapping or an edge can refer to its id.
Result<std::optional<std::string>> write_records(db::Connection& main_db, db::Connection& version_db,
                                                 std::string_view change_event_id, const IngestRequest& request,
                                                 std::string_view actor) {
  // Starts from the target and is overwritten when a node is created, so with both given the new
  // node wins and the placeholder means that one.
  std::optional<std::string> ingested = request.target_node_id;
  if (request.new_node) {
    const auto& asked = *request.new_node;
    // An absent scope name is passed as empty text.
    db::context_node::NewContextNode node{asked.project_id, asked.name, asked.type, asked.scope_level,
                                          asked.scope_name ? std::string_view(*asked.scope_name) : std::string_view(),
                                          asked.content};
    auto created = db::context_node::create_context_node(main_db, node);
    if (!created) return fail(created.error());
    // A search index that cannot take the node does not stop the ingestion.
    (void)db::search::index_entity(main_db, "context_node", created->id, created->name, created->content);
    if (auto logged = log_version_event(version_db, "context_node", created->id, actor); !logged) {
      return fail(logged.error());
    }
    logging::debug("node created", {{"node_id", created->id}});
    ingested = created->id;
  }

  if (request.new_file_mapping) {
    const auto& asked = *request.new_file_mapping;
    std::string node_id = asked.context_node_id;
    // A concrete id is used as given, even when a new node was created in the same request.
    if (node_id.empty() || node_id == kNewNodePlaceholder) {
      if (!ingested) {
        return fail(QuorvaneError::internal("new_file_mapping references __new_node__ but no node was created"));
      }
      node_id = *ingested;
    }
    auto mapping = db::file_mapping::create_file_mapping(main_db, asked.project_id, asked.glob_pattern, node_id);
    if (!mapping) return fail(mapping.error());
    if (auto logged = log_version_event(version_db, "file_mapping", mapping->id, actor); !logged) {
      return fail(logged.error());
    }
  }

  if (request.new_edges) {
    // Both ends may name the placeholder; they then resolve to the same id.
    for (const auto& edge : *request.new_edges) {
      auto source = resolve_end(edge.source_node_id, ingested, "source");
      if (!source) return fail(source.error());
      auto target = resolve_end(edge.target_node_id, ingested, "target");
      if (!target) return fail(target.error());
      auto created = db::context_edge::create_context_edge(main_db, *source, *target, edge.relationship);
      if (!created) return fail(created.error());
      if (auto logged = log_version_event(version_db, "context_edge", created->id, actor); !logged) {
        return fail(logged.error());
      }
    }
  }

  // Comes last because the id to store is known only once the node step is done.
  if (auto marked = main_db.execute(
          "UPDATE change_event SET user_action = 'accepted', ingested_node_id = ?1, "
          "reviewed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?2",
          ingested, change_event_id);
      !marked) {
    return fail(marked.error());
  }
  return ingested;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const IngestResult& result) {
  out = nlohmann::ordered_json::object();
  out["change_event_id"] = result.change_event_id;
  // The key is present even without a node, as null. It also carries target_node_id when the
  // request created no node.
  out["created_node_id"] =
      result.created_node_id ? nlohmann::ordered_json(*result.created_node_id) : nlohmann::ordered_json(nullptr);
  out["success"] = result.success;
}

// Only success or failure is passed on; what the log call returns on success is dropped.
Status log_version_event(db::Connection& version_db, std::string_view entity_type, std::string_view entity_id,
                         std::string_view actor) {
  auto logged = db::version::log_event(version_db, entity_type, entity_id, "create", std::nullopt, std::nullopt,
                                       std::nullopt, actor, std::nullopt, std::nullopt);
  if (!logged) return fail(logged.error());
  return {};
}

Result<IngestResult> ingest_change_event(db::Connection& main_db, db::Connection& version_db,
                                         std::string_view change_event_id, const IngestRequest& request,
                                         std::string_view actor) {
  logging::info("ingestion started", {{"change_event_id", change_event_id}});
  // An UPDATE that matches no row is not an error in SQLite, so without this check an unknown id
  // would create records and still report success.
  auto count = main_db.query_int64("SELECT COUNT(*) FROM change_event WHERE id = ?1", change_event_id);
  if (!count) return fail(count.error());
  if (*count == 0) return fail(QuorvaneError::not_found(fmt::format("change_event not found: {}", change_event_id)));

  auto tx = db::Transaction::begin(main_db);
  if (!tx) return fail(tx.error());
  // A failure here returns before commit, which undoes the main-database writes. Version events
  // are already written by then, so they also outlast a failed commit.
  auto ingested = write_records(main_db, version_db, change_event_id, request, actor);
  if (!ingested) return fail(ingested.error());
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  logging::info("ingestion complete", {{"change_event_id", change_event_id}});
  return IngestResult{std::string(change_event_id), std::move(*ingested), true};
}

}  // namespace quorvane::ingest::ingestion
