/*
 * Reads and replaces a project's architecture overview, kept as one context node that is found by
 * its reserved name. The two read handlers differ in where the project id comes from, the path or
 * the token's scope, and then share read_overview. The write stores the text, indexes it and reads
 * it back under one hold of the lock, and refreshes the session digest after that. Reads and the
 * write both build their answer with load_response, so they agree on its form.
 */
#include "api/handlers/architecture.h"

#include <utility>

#include "api/handlers/context_node.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/context_node.h"
#include "db/project.h"
#include "db/search.h"
#include "logging/log.h"
#include "workflows/followups.h"

namespace quorvane::api::handlers::architecture {

namespace {

namespace store = db::context_node;
using errors::ApiError;

using support::refuse;

// A project that does not exist has no overview to read or write: 404, never an empty one or a
// constraint failure.
std::expected<void, ApiError> require_project(db::Connection& conn, const std::string& project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return std::unexpected(ApiError::from(project.error()));
  return {};
}

Response read_overview(const app::StateHandle& state, std::string_view handler, const std::string& project_id) {
  // Declared outside the block so that the read connection is released before the answer is built.
  std::expected<ArchitectureResponse, ApiError> loaded;
  {
    app::state::CommittedRead conn(*state);
    if (auto known = require_project(*conn, project_id); !known) return refuse(handler, known.error());
    loaded = load_response(*conn, project_id);
  }
  if (!loaded) return refuse(handler, loaded.error());
  return Response::json(200, nlohmann::ordered_json(*loaded));
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ArchitectureResponse& response) {
  out = nlohmann::ordered_json::object();
  out["content"] = response.content;
  // A missing time is written as null, not left out, so the key is present even when there is no
  // overview node.
  out["updated_at"] = response.updated_at ? nlohmann::ordered_json(*response.updated_at) : nullptr;
}

std::expected<ArchitectureResponse, errors::ApiError> load_response(db::Connection& main_db,
                                                                    std::string_view project_id) {
  auto id = store::find_context_node_id_by_name(main_db, project_id, store::kArchitectureOverviewName);
  if (!id) return std::unexpected(ApiError::from(id.error()));
  // The lookup gives an optional inside an expected: the test above catches a failed query, this
  // one a project without an overview node, which is an empty answer and not an error.
  if (!*id) return ArchitectureResponse{};
  auto node = store::get_context_node(main_db, **id);
  if (!node) return std::unexpected(ApiError::from(node.error()));
  return ArchitectureResponse{node->content, node->updated_at};
}

Response get_architecture_internal(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("id"));
  logging::Span span("get_architecture_internal", {{"project_id", project_id}});
  return read_overview(state, "get_architecture_internal", project_id);
}

Response get_architecture_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  // The scope pointer is null when the request carries none. The id is then empty, which lets the
  // span open first so that the refusal is logged inside it.
  const std::string project_id = scope ? scope->project_id : std::string();
  logging::Span span("get_architecture_mcp", {{"project_id", project_id}});
  if (!scope) return refuse("get_architecture_mcp", ApiError::unauthorized("missing project scope"));
  return read_overview(state, "get_architecture_mcp", project_id);
}

Response update_architecture_internal(const app::StateHandle& state, Request& request) {
  const std::string project_id(request.param("id"));
  // Read before the lock is taken, so a malformed body never reaches the database.
  auto body = context_node::read_record_body<UpdateArchitectureRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span("update_architecture_internal", {{"project_id", project_id}});

  std::expected<ArchitectureResponse, ApiError> loaded;
  {
    // One hold covers the project check, the write, the index and the read-back, so no other
    // holder of this lock can change the overview between them.
    auto conn = state->db->lock();
    if (auto known = require_project(*conn, project_id); !known) {
      return refuse("update_architecture_internal", known.error());
    }
    auto stored = store::upsert_architecture_overview(*conn, project_id, body->content);
    // This return leaves the function from inside the block, so neither the index nor the digest
    // refresh runs after a failed write.
    if (!stored) return refuse("update_architecture_internal", ApiError::from(stored.error()));
    // A missed search row is repaired by the next reindex; it never fails the write.
    (void)db::search::index_entity(*conn, "context_node", stored->id, stored->name, stored->content);
    // Read back instead of built from the body, because updated_at is known only from the stored
    // node.
    loaded = load_response(*conn, project_id);
  }
  // The overview is written, so the digest follows it even when the read-back failed.
  workflows::followups::refresh_session_digest(state, project_id);
  // An error at this point does not mean that the write failed: the new text is already stored.
  if (!loaded) return refuse("update_architecture_internal", loaded.error());
  return Response::json(200, nlohmann::ordered_json(*loaded));
}

}  // namespace quorvane::api::handlers::architecture
