/*
 * Answers full-text searches by running them against the last committed database state and
 * returning the hits as a JSON array. Both handlers parse the query, open a log span, refuse an
 * empty `q`, search through read_committed and hand the result to one shared answer step. They
 * differ in reach: one searches without a project, the other passes the project id from the
 * request's scope.
 */
#include "api/handlers/search.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "db/search.h"
#include "logging/log.h"

namespace quorvane::api::handlers::search {

namespace {

using errors::ApiError;

using support::refuse;

// Starting from an array makes a search without hits answer [] rather than null; hits keep the
// order they came in.
Response answer(std::string_view handler, const Result<std::vector<db::search::SearchResult>>& hits) {
  if (!hits) return refuse(handler, ApiError::from(hits.error()));
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& hit : *hits) body.push_back(hit);
  return Response::json(200, body);
}

// An absent entity_type prints as "", so in the log it looks the same as an empty one.
std::string debug_form(const SearchQuery& query) {
  return fmt::format("SearchQuery {{ q: {:?}, entity_type: {:?}, offset: {} }}", query.q,
                     query.entity_type.value_or(""), query.offset);
}

// The offset is unsigned 32-bit, so widening it to int64_t can neither overflow nor turn negative.
db::search::SearchPage page_of(const SearchQuery& query) {
  return {.entity_type = query.entity_type, .offset = static_cast<int64_t>(query.offset)};
}

constexpr std::string_view kEmptyQuery = "query parameter 'q' is required";

}  // namespace

Response search_specs(const app::StateHandle& state, Request& request) {
  auto query = extract::query<SearchQuery>(request);
  if (!query) return std::move(query.error());
  constexpr std::string_view handler = "search_specs";
  logging::Span span(std::string(handler), {{"params", debug_form(*query)}});
  if (query->q.empty()) return refuse(handler, ApiError::bad_request(std::string(kEmptyQuery)));
  auto hits = app::state::read_committed(*state, [&](db::Connection& conn) { return db::search::search(conn, query->q, page_of(*query)); });
  return answer(handler, hits);
}

Response search_specs_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<SearchQuery>(request);
  if (!query) return std::move(query.error());
  constexpr std::string_view handler = "search_specs_mcp";
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  if (!scope) {
    // Only a request that skipped the project-token guard has no scope; it searches nothing.
    logging::Span span{std::string(handler)};
    // This comes before the check of `q`, so a request lacking both scope and search text gets the
    // unauthorized answer.
    return refuse(handler, ApiError::unauthorized("missing project scope"));
  }
  logging::Span span(std::string(handler), {{"project_id", scope->project_id}, {"params", debug_form(*query)}});
  if (query->q.empty()) return refuse(handler, ApiError::bad_request(std::string(kEmptyQuery)));
  auto hits = app::state::read_committed(
      *state, [&](db::Connection& conn) { return db::search::search_scoped(conn, scope->project_id, query->q, page_of(*query)); });
  return answer(handler, hits);
}

}  // namespace quorvane::api::handlers::search
