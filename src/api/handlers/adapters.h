// The adapter endpoints of the user interface (/api/v1/internal): the adapter table, one
// adapter by id, and a project's adapter choice (read, and set to a row of the table).
//
// get_adapter answers 404 "adapter not found: {}" for an id outside the table (ids match
// exactly). get_adapter_config answers the stored `agent_adapter_id` and its row, the
// "generic-mcp" row for a value outside the table. update_adapter_config refuses an id outside
// the table with 400 "invalid adapter_id: {}" before it reads anything, then stores the choice
// (and nothing else besides updated_at). A missing project is 404 "project not found: {}".
#pragma once

#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::adapters {

struct UpdateAdapterConfigRequest {
  std::string adapter_id;

  template <typename R>
  void read(R& r) {
    r.required("adapter_id", adapter_id);
  }
};

Response list_adapters(const app::StateHandle& state, Request& request);
Response get_adapter(const app::StateHandle& state, Request& request);
Response get_adapter_config(const app::StateHandle& state, Request& request);
Response update_adapter_config(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::adapters
