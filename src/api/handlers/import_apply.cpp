/*
 * Turns an apply request into one call of apply_import and writes the result as JSON. apply_items
 * hands default steps to apply_items_with, where the whole flow runs: body, bearer, apply, then
 * either a logged refusal or a 200 built by to_json. No state is kept between requests.
 */
#include "api/handlers/import_apply.h"

#include "api/errors.h"
#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/handlers/handler_support.h"
#include "db/hook.h"
#include "logging/log.h"

namespace quorvane::api::handlers::project_import {

// ordered_json keeps keys in insertion order, so the order of these assignments is the order a
// client sees.
nlohmann::ordered_json to_json(const workflows::import_apply::ApplyResult& result) {
  nlohmann::ordered_json out;
  out["nodes_created"] = result.nodes_created;
  out["nodes_updated"] = result.nodes_updated;
  out["nodes_deleted"] = result.nodes_deleted;
  out["edges_created"] = result.edges_created;
  out["mappings_created"] = result.mappings_created;
  out["mappings_deleted"] = result.mappings_deleted;
  out["nodes_skipped"] = result.nodes_skipped;
  out["skipped_reasons"] = result.skipped_reasons;
  // Created before the loop so that an apply which seeded no hooks answers an empty array;
  // otherwise the key would be missing.
  out["seeded_hooks"] = nlohmann::ordered_json::array();
  for (const auto& hook : result.seeded_hooks) {
    nlohmann::ordered_json record;
    db::hook::to_json(record, hook);
    out["seeded_hooks"].push_back(std::move(record));
  }
  return out;
}

Response apply_items(const app::StateHandle& state, Request& request) { return apply_items_with(state, request, {}); }

Response apply_items_with(const app::StateHandle& state, Request& request,
                          const workflows::import_apply::ApplySteps& steps) {
  constexpr std::string_view kHandler = "apply_items";
  auto body = extract::json_body<ApplyItemsRequest>(request);
  // The error is already a complete Response, so it goes out as it is, before the span opens.
  if (!body) return std::move(body.error());
  logging::Span span{std::string(kHandler)};
  auto applied = workflows::import_apply::apply_import(state, body->project_id, body->scan_id,
                                                       common::extract_bearer(request.headers), steps);
  if (!applied) return support::refuse(kHandler, errors::ApiError::from(applied.error()));
  return Response::json(200, to_json(*applied));
}

}  // namespace quorvane::api::handlers::project_import
