// Ingests one change event into the context graph: in one main-database transaction, at most one
// new node (indexed for search), one file mapping and any number of edges are created and the
// event is marked "accepted" with the node it went into; one "create" version event per record
// follows on the version database (outside that transaction, so events of a rolled-back request
// remain).
//
// The ingested node is the new node when `new_node` is given, else `target_node_id` (possibly
// none; never checked). "__new_node__" in an edge end, or "__new_node__" or the empty text as
// the mapping's node, stands for it; used without one it fails ("new_file_mapping references
// __new_node__ but no node was created", "edge source references ...", "edge target
// references ..."). An unknown event id is "change_event not found: {}" (nothing written). Any
// failure after the check rolls back every main-database write of the request. The stores'
// own refusals pass through: an invalid type, scope level or relationship, blocked content, a
// self-edge, a foreign key or uniqueness failure. No Markdown mirror, digest, snapshot check or
// desktop event follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::ingest::ingestion {

inline constexpr std::string_view kNewNodePlaceholder = "__new_node__";

struct NewNodeRequest {
  static constexpr std::string_view kRecordName = "NewNodeRequest";
  std::string project_id;
  std::string name;
  std::string type;
  std::string scope_level;
  std::optional<std::string> scope_name;
  std::string content;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("name", name);
    r.required("type", type);
    r.required("scope_level", scope_level);
    r.optional("scope_name", scope_name);
    r.required("content", content);
  }
};

struct NewFileMappingRequest {
  static constexpr std::string_view kRecordName = "NewFileMappingRequest";
  std::string project_id;
  std::string glob_pattern;
  std::string context_node_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("glob_pattern", glob_pattern);
    r.required("context_node_id", context_node_id);
  }
};

struct NewEdgeRequest {
  static constexpr std::string_view kRecordName = "NewEdgeRequest";
  std::string source_node_id;
  std::string target_node_id;
  std::string relationship;
  template <typename R>
  void read(R& r) {
    r.required("source_node_id", source_node_id);
    r.required("target_node_id", target_node_id);
    r.required("relationship", relationship);
  }
};

struct IngestRequest {
  static constexpr std::string_view kRecordName = "IngestRequest";
  std::optional<std::string> target_node_id;
  std::optional<NewNodeRequest> new_node;
  std::optional<NewFileMappingRequest> new_file_mapping;
  std::optional<std::vector<NewEdgeRequest>> new_edges;
  template <typename R>
  void read(R& r) {
    r.optional("target_node_id", target_node_id);
    r.optional("new_node", new_node);
    r.optional("new_file_mapping", new_file_mapping);
    r.optional("new_edges", new_edges);
  }
};

// {"change_event_id", "created_node_id" (null when none), "success"}.
struct IngestResult {
  std::string change_event_id;
  std::optional<std::string> created_node_id;
  bool success = true;
};
void to_json(nlohmann::ordered_json& out, const IngestResult& result);

// requires: main lock, then version lock.
Result<IngestResult> ingest_change_event(db::Connection& main_db, db::Connection& version_db,
                                         std::string_view change_event_id, const IngestRequest& request,
                                         std::string_view actor);

// Appends the "create" event of one created record.
// requires: version lock.
Status log_version_event(db::Connection& version_db, std::string_view entity_type, std::string_view entity_id,
                         std::string_view actor);

}  // namespace quorvane::ingest::ingestion
