/*
 * Handles vocabulary requests in a fixed order: parse the input, refuse blank terms, make one call
 * into the taxonomy store, then turn the result into JSON or a refusal. Each store call sits in a
 * lambda that is invoked on the spot, so the connection is released before the response is built.
 * Listing reads through CommittedRead, while create, update, delete and reset take the lock of
 * state->db.
 */
#include "api/handlers/taxonomy_api.h"

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "text/unicode_text.h"
#include "db/sqlite.h"
#include "db/taxonomy.h"
#include "db/taxonomy_seed.h"
#include "logging/log.h"

namespace quorvane::api::handlers::taxonomy_api {

namespace {

using errors::ApiError;

using support::refuse;

Response entry_response(int status, const db::taxonomy::TaxonomyEntry& entry) {
  nlohmann::ordered_json body = entry;
  return Response::json(status, body);
}

bool blank(std::string_view text) { return text::unicode_text::trim(text).empty(); }

// The first blank term among those given, as the refusal it earns.
std::optional<ApiError> blank_term(const std::optional<std::string>& canonical, const std::optional<std::string>& synonym) {
  // An absent term passes, which lets an update leave it out; create hands over plain strings,
  // which become filled optionals, so both of its terms are tested. When both are blank the
  // refusal names canonical, because it is tested first.
  if (canonical && blank(*canonical)) return ApiError::bad_request("canonical must not be empty");
  if (synonym && blank(*synonym)) return ApiError::bad_request("synonym must not be empty");
  return std::nullopt;
}

// Keeps an absent value apart from an empty one in the log: None against Some(""). The {:?} format
// quotes the text and escapes quotes and line breaks inside it.
std::string option_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : std::string("None");
}

std::string debug_form(const TaxonomyListParams& params) {
  // Doubled braces are fmt's way to print a single one. With only a domain of "db" given, the
  // result is TaxonomyListParams { project_id: None, domain: Some("db"), source: None }.
  return fmt::format("TaxonomyListParams {{ project_id: {}, domain: {}, source: {} }}", option_debug(params.project_id),
                     option_debug(params.domain), option_debug(params.source));
}

}  // namespace

Response list_taxonomy(const app::StateHandle& state, Request& request) {
  auto params = extract::query<TaxonomyListParams>(request);
  if (!params) return std::move(params.error());
  constexpr std::string_view handler = "list_taxonomy";
  logging::Span span(std::string(handler), {{"params", debug_form(*params)}});
  auto rows = [&] {
    app::state::CommittedRead conn(*state);
    return db::taxonomy::list_taxonomy(*conn, params->project_id, params->domain);
  }();
  if (!rows) return refuse(handler, ApiError::from(rows.error()));
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const auto& entry : *rows) {
    // Project and domain were already applied by the store; source is applied here, to the rows it
    // returned. The comparison neither trims nor folds case, and when no row matches the answer is
    // still 200 with an empty array.
    if (params->source && entry.source != *params->source) continue;
    body.push_back(entry);
  }
  return Response::json(200, body);
}

Response create_taxonomy_entry(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<CreateTaxonomyRequest>(request);
  if (!body) return std::move(body.error());
  constexpr std::string_view handler = "create_taxonomy_entry";
  logging::Span span{std::string(handler)};
  // Tested before the lock is taken, so a blank term never makes other users of the database wait.
  if (auto refusal = blank_term(body->canonical, body->synonym)) return refuse(handler, *refusal);
  auto stored = [&] {
    auto conn = state->db->lock();
    return db::taxonomy::create_taxonomy_entry(*conn, body->project_id, body->canonical, body->synonym, body->domain,
                                               body->source);
  }();
  if (!stored) return refuse(handler, ApiError::from(stored.error()));
  return entry_response(201, *stored);
}

Response update_taxonomy_entry(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<UpdateTaxonomyRequest>(request);
  if (!body) return std::move(body.error());
  const std::string id(request.param("id"));
  constexpr std::string_view handler = "update_taxonomy_entry";
  logging::Span span(std::string(handler), {{"id", id}, {"taxonomy_id", id}});
  // A body with none of the optional members passes this test and still reaches the store, with
  // each of them as nullopt.
  if (auto refusal = blank_term(body->canonical, body->synonym)) return refuse(handler, *refusal);
  auto stored = [&] {
    auto conn = state->db->lock();
    return db::taxonomy::update_taxonomy_entry(*conn, id, body->canonical, body->synonym, body->domain, body->active);
  }();
  if (!stored) return refuse(handler, ApiError::from(stored.error()));
  return entry_response(200, *stored);
}

Response delete_taxonomy_entry(const app::StateHandle& state, Request& request) {
  const std::string id(request.param("id"));
  constexpr std::string_view handler = "delete_taxonomy_entry";
  logging::Span span(std::string(handler), {{"id", id}, {"taxonomy_id", id}});
  auto deleted = [&] {
    auto conn = state->db->lock();
    return db::taxonomy::delete_taxonomy_entry(*conn, id);
  }();
  // Only an error changes the answer; whatever a success holds is not looked at and gives 204.
  if (!deleted) return refuse(handler, ApiError::from(deleted.error()));
  return Response::empty(204);
}

Response reset_taxonomy_defaults(const app::StateHandle& state, Request& /*request*/) {
  constexpr std::string_view handler = "reset_taxonomy_defaults";
  logging::Span span{std::string(handler)};
  auto count = [&] {
    auto conn = state->db->lock();
    return db::taxonomy_seed::reset_default_taxonomy(*conn);
  }();
  if (!count) return refuse(handler, ApiError::from(count.error()));
  // nlohmann turns a list made up of pairs that start with a string into an object, so a count of
  // 12 is sent as {"count":12} and not as nested arrays.
  return Response::json(200, nlohmann::ordered_json{{"count", *count}});
}

}  // namespace quorvane::api::handlers::taxonomy_api
