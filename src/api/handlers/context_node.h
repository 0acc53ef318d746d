// The context-node endpoints of the user interface (/api/v1/internal) and the desktop form of
// context resolution.
//
// create_context_node checks the name (1..255 bytes) and content (at most 50000 bytes), stores
// the node, indexes it for search and logs one "create" version event: 201 with the node.
// update_context_node checks the members given, reads the node (404 "context_node not found:
// {id}"), applies the members given (phase_id and task_id: absent keeps, null clears, a text
// sets), re-indexes, logs one "update" event per changed name, type, scope_level, scope_name,
// content and active ("true"/"false"), runs the automatic snapshot check: 200 with the node.
// delete_context_node answers 204 and logs one "delete" event; the node's edges, mappings and
// search row go with it. Every write refreshes the project's session digest after its locks are
// released; a failed version event answers 500 "version log failed: {}" (the write stays, the
// digest is skipped). list_context_nodes pages a project's nodes newest first (cursor
// "<created_at>|<id>", a bare created_at still works); resolve_context answers the context
// bundle of a scope. The store's refusals map through ApiError::from: a bad type or scope level
// 400, blocked content, an unknown project, phase or task 500. Spans carry ids only.
//
// read_record_body is the body reader these handlers and their neighbours share: the plain
// JSON body reader, which also takes the record as an array of its values in field order and
// names the record when the body is neither ("invalid type: ..., expected struct <Name>").
#pragma once

#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/extract.h"
#include "api/http.h"

namespace quorvane::api::handlers::context_node {

struct CreateContextNodeRequest {
  static constexpr std::string_view kRecordName = "CreateContextNodeRequest";
  static constexpr std::array<std::string_view, 8> kFields = {"project_id", "name",    "type",     "scope_level",
                                                              "scope_name", "content", "phase_id", "task_id"};

  std::string project_id;
  std::string name;
  std::string type;
  std::string scope_level;
  std::optional<std::string> scope_name;
  std::string content;
  std::optional<std::string> phase_id;
  std::optional<std::string> task_id;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("name", name);
    r.required("type", type);
    r.required("scope_level", scope_level);
    r.optional("scope_name", scope_name);
    r.required("content", content);
    r.optional("phase_id", phase_id);
    r.optional("task_id", task_id);
  }
};

// Every member optional; null counts as absent except for the two links, where it clears.
struct UpdateContextNodeRequest {
  static constexpr std::string_view kRecordName = "UpdateContextNodeRequest";
  static constexpr std::array<std::string_view, 8> kFields = {"name",    "type",   "scope_level", "scope_name",
                                                              "content", "active", "phase_id",    "task_id"};

  std::optional<std::string> name;
  std::optional<std::string> type;
  std::optional<std::string> scope_level;
  std::optional<std::string> scope_name;
  std::optional<std::string> content;
  std::optional<bool> active;
  extract::Patch<std::string> phase_id;
  extract::Patch<std::string> task_id;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("type", type);
    r.optional("scope_level", scope_level);
    r.optional("scope_name", scope_name);
    r.optional("content", content);
    r.optional("active", active);
    r.optional("phase_id", phase_id);
    r.optional("task_id", task_id);
  }
};

struct ResolveContextQuery {
  std::string project_id;
  std::string scope;
  // Read by the agents' context-pointers route; the desktop resolve ignores them.
  std::optional<std::string> map_kind;
  std::optional<std::string> map_scope_level;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("scope", scope);
    r.optional("map_kind", map_kind);
    r.optional("map_scope_level", map_scope_level);
  }
};

// The body as a JSON object with the record's members: an object as it is, an array of exactly
// one value per field named in field order; otherwise the reason of the 422 refusal.
std::expected<nlohmann::json, std::string> record_object(const nlohmann::json& body, std::string_view record_name,
                                                         std::span<const std::string_view> fields);

// The body read into T (T names kRecordName and kFields), or the request layer's refusal.
template <typename T>
extract::Extracted<T> read_record_body(const Request& request) {
  auto value = extract::json_value(request);
  if (!value) return std::unexpected(std::move(value.error()));
  auto refuse = [](const std::string& reason) {
    return std::unexpected(extract::refusal(422, std::string(extract::kJsonDataPrefix) + reason));
  };
  auto object = record_object(*value, T::kRecordName, T::kFields);
  if (!object) return refuse(object.error());
  T out{};
  if (auto error = extract::from_json_value(*object, out, std::string())) return refuse(*error);
  return out;
}

Response create_context_node(const app::StateHandle& state, Request& request);
Response get_context_node(const app::StateHandle& state, Request& request);
Response update_context_node(const app::StateHandle& state, Request& request);
Response delete_context_node(const app::StateHandle& state, Request& request);
Response list_context_nodes(const app::StateHandle& state, Request& request);
Response resolve_context(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::context_node
