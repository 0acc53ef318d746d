#include "api/middleware/project_token.h"

#include "app/state.h"
#include "logging/log.h"
#include "logging/refusals.h"

namespace quorvane::api::middleware::project_token {

namespace {

constexpr std::string_view kHeader = "X-Quorvane-Project-Token";
constexpr std::string_view kTarget = "quorvane::api::middleware::project_token";

bool usable(std::string_view value) {
  if (value.empty()) return false;
  for (unsigned char byte : value) {
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

Response refusal(const char* code) { return Response::json(401, nlohmann::json{{"error", code}}); }

// The id of the project holding the token; none when no project does or the lookup fails.
// Read on a read-only connection, so an agent's call never queues behind the main database's lock.
std::optional<std::string> project_holding(const app::StateHandle& state, const std::string& token) {
  if (!state || !state->db) return std::nullopt;
  auto id = app::state::read_committed(*state, [&](db::Connection& conn) {
    return conn.query_optional_text("SELECT id FROM project WHERE mcp_token = ?1", token);
  });
  if (!id) return std::nullopt;
  return std::move(*id);
}

}  // namespace

Response require_project_token(const app::StateHandle& state, Request& request, const Next& next) {
  auto value = request.headers.get(kHeader);
  if (!value || !usable(*value)) {
    // Anyone on the machine can send these: bounded, and collapsed with their repeats.
    logging::refusal(kTarget, logging::Level::Warn, "missing X-Quorvane-Project-Token",
                     {{"event", "mcp.auth.missing_token"}, {"route", logging::request_text(request.path)}});
    return refusal("missing_project_token");
  }
  std::string token(*value);
  auto project_id = project_holding(state, token);
  if (!project_id) {
    // Token material never reaches the log, not even a prefix of it.
    logging::refusal(kTarget, logging::Level::Warn, "token did not match any project",
                     {{"event", "mcp.auth.invalid_token"}, {"route", logging::request_text(request.path)}});
    return refusal("invalid_project_token");
  }
  logging::debug("mcp.auth.ok",
                 {{"event", "mcp.auth.ok"}, {"project_id", *project_id}, {"route", logging::request_text(request.path)}});
  request.set_extension(ProjectScope{*project_id});
  return next(request);
}

}  // namespace quorvane::api::middleware::project_token
