// The import's apply route: reads the request and answers what workflows::import_apply did.
//
// apply_items, POST /import/apply: ApplyItemsRequest → 200 with the ApplyResult
// (import_apply::apply_import, with the request's bearer for the enforcement derivation); its
// refusals answer through ApiError::from (a scan of another project 400, a store's failure as
// mapped, a failed transaction step 500 with the database's text).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "app/state.h"
#include "workflows/import_apply.h"

namespace quorvane::api::handlers::project_import {

struct ApplyItemsRequest {
  static constexpr std::string_view kRecordName = "ApplyItemsRequest";
  std::string project_id;
  std::string scan_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("scan_id", scan_id);
  }
};

nlohmann::ordered_json to_json(const workflows::import_apply::ApplyResult& result);

Response apply_items(const app::StateHandle& state, Request& request);
// apply_items with the apply's steps replaced, for tests.
Response apply_items_with(const app::StateHandle& state, Request& request,
                          const workflows::import_apply::ApplySteps& steps);

}  // namespace quorvane::api::handlers::project_import
