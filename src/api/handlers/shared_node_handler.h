// The shared-node endpoints: the user interface attaches a context node to a link, lists a
// link's shared nodes and detaches one (/api/v1/internal); an agent lists the shared nodes of
// any link of its own workspace (/api/v1/mcp).
//
// Attaching reads the node from the main database inside `source_project_id` (404 "context node
// {n} not found in project {p}" when that project holds no such node) and stores its name, type
// and content with the share, so agents are handed the node itself and never an empty rule;
// the main database is released before the registry is locked. It answers 201 with the share's
// three ids as sent; a node already attached keeps its first row. A link that does not exist or
// a source project without a registry entry is refused by the table (500 "database error: ...").
// Detaching answers 204 whether or not anything was attached. Lists are in ascending node id
// order. The agent list reads the caller's registry entry (404 without one), then the link (404
// "project link not found: {id}"), and admits members of the link's workspace only (403 "project
// {p} is not a member of the workspace owning link {l}"). Every route answers 503 "registry not
// available" without a registry database, once its body has been read.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::shared_node_handler {

struct AttachRequest {
  static constexpr std::string_view kRecordName = "AttachRequest";
  std::string context_node_id;
  std::string source_project_id;

  template <typename R>
  void read(R& r) {
    r.required("context_node_id", context_node_id);
    r.required("source_project_id", source_project_id);
  }
};

Response attach_node(const app::StateHandle& state, Request& request);
Response list_nodes(const app::StateHandle& state, Request& request);
Response detach_node(const app::StateHandle& state, Request& request);
Response list_nodes_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::shared_node_handler
