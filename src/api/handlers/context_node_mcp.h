// The agents' context routes under /api/v1/mcp, each confined to the project of the caller's
// token (ProjectScope):
//   GET /context-resolve            the bundle of a scope, contents as stored
//                                   (workflows::context_resolve);
//   GET /context-pointers           the project map and suggested starting points for an intent;
//   GET /project/context-nodes      the project's nodes a page at a time, newest first;
//   GET /spec/node/:id              one node, whole or as an outline, sections or a chunk;
//   GET /spec/node/:id/neighbors    its inbound and outbound edges and the code it governs
//                                   (db::governs), with each stored pattern that can never
//                                   work in governs.invalid_patterns: {"pattern", "reason"}.
// A query naming another project answers 403 "project token does not match requested project"
// before anything is read; a node of another project answers 404 "context node {} not found",
// like one that does not exist. Nothing is written. Each handler holds the main-database lock
// from its first read until its answer value is built, except the neighbours route, which
// releases it once it has read and then compiles and matches the node's patterns; each logs
// ids only.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/http.h"
#include "context_engine/resolver_map.h"
#include "context_engine/resolver_pointers.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::context_node_mcp {

struct ResolveContextMcpQuery {
  std::optional<std::string> project_id;
  std::string scope;

  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
    r.required("scope", scope);
  }
};

struct GetNodeQuery {
  std::optional<std::string> sections;  // section ids separated by ","
  std::optional<uint64_t> chunk;
  std::optional<bool> full;

  template <typename R>
  void read(R& r) {
    r.optional("sections", sections);
    r.optional("chunk", chunk);
    r.optional("full", full);
  }
  // e.g. GetNodeQuery { sections: Some("a,b"), chunk: None, full: None }, for log spans.
  std::string debug() const;
};

// The node with its content replaced by the chosen view, and how the view was cut.
struct SpecNodeResponse {
  db::context_node::ContextNode node;
  bool truncated = false;
  std::optional<nlohmann::ordered_json> outline;  // list of outline sections
  std::optional<std::vector<std::string>> sections_returned;
  std::optional<uint64_t> chunk;
  std::optional<uint64_t> chunk_count;
};

// The node's twelve keys, "truncated", then the optional keys that are present.
nlohmann::ordered_json to_json(const SpecNodeResponse& response);

// The view for this query: whole (at most 8192 bytes, or full=true), a chunk (no level-1 or
// level-2 heading), the outline with the preamble (at most 8192 characters), or the sections
// asked for. Refusals: sections with full=true, a chunk out of range, an unknown section id.
std::expected<SpecNodeResponse, errors::ApiError> build_spec_node_response(db::context_node::ContextNode node,
                                                                           const GetNodeQuery& query);

// The answer of the context-pointers route: {"project_map": ..., "suggested_starts": [...]}.
struct DeclareIntentPayload {
  context_engine::resolver_map::ProjectMap project_map;
  std::vector<context_engine::resolver_pointers::NodeRef> suggested_starts;
};

nlohmann::ordered_json to_json(const DeclareIntentPayload& payload);

// The pointers for the intent, then the map; the first failed read becomes the error.
// requires: main read.
std::expected<DeclareIntentPayload, errors::ApiError> build_declare_intent_payload(
    db::Connection& conn, std::string_view project_id, std::string_view intent,
    const context_engine::resolver_map::MapFilter& filter);

Response resolve_context_mcp(const app::StateHandle& state, Request& request);
Response resolve_context_pointers_mcp(const app::StateHandle& state, Request& request);
Response list_context_nodes_mcp(const app::StateHandle& state, Request& request);
Response get_context_node_mcp(const app::StateHandle& state, Request& request);
Response get_context_node_neighbors_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::context_node_mcp
