// The workspace context node endpoints: the user interface lists, creates, changes and deletes a
// workspace's rules, specs and standards (/api/v1/internal); an agent lists the nodes of its own
// workspace behind the membership check (/api/v1/mcp).
//
// Create defaults: kind "rule", empty scope label and rationale; content is required (empty text
// is accepted). Update: absent or null keeps a value, any given text (empty included) replaces
// it. Content is scanned for prompt injection on create and update: blocked content is refused
// with 500 "Content rejected: {reason}" and nothing is written. A kind outside "rule", "spec",
// "standard" or a workspace that does not exist is refused by the table (500 "database error:
// ..."). Lists are oldest first, whole. Every route answers 503 "registry not available" without
// a registry database, once its body has been read. No version event, no follow-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::workspace_context_node_handler {

struct CreateRequest {
  static constexpr std::string_view kRecordName = "CreateRequest";
  std::optional<std::string> kind;
  std::optional<std::string> scope_label;
  std::string content;
  std::optional<std::string> rationale;

  template <typename R>
  void read(R& r) {
    r.optional("kind", kind);
    r.optional("scope_label", scope_label);
    r.required("content", content);
    r.optional("rationale", rationale);
  }
};

struct UpdateRequest {
  static constexpr std::string_view kRecordName = "UpdateRequest";
  std::optional<std::string> kind;
  std::optional<std::string> scope_label;
  std::optional<std::string> content;
  std::optional<std::string> rationale;

  template <typename R>
  void read(R& r) {
    r.optional("kind", kind);
    r.optional("scope_label", scope_label);
    r.optional("content", content);
    r.optional("rationale", rationale);
  }
};

Response list_nodes(const app::StateHandle& state, Request& request);
Response create_node(const app::StateHandle& state, Request& request);
Response update_node(const app::StateHandle& state, Request& request);
Response delete_node(const app::StateHandle& state, Request& request);
Response list_nodes_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::workspace_context_node_handler
