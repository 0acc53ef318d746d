// The optional account check in front of the project read, update and delete endpoints.
//
// A request naming an account in "X-Quorvane-Account" reaches only projects that the registry
// records under that account; a request without the header (or whose value has a byte outside
// tab and visible ASCII) is not restricted and the registry is not touched. The value counts as
// it stands, the empty text included. The registry is the state's connection, else one opened
// for this check. Answers: 403 "Access denied to this project"; 500 "ownership check: {}" when
// the query fails; 500 with the error's own text when no registry can be located or opened.
// The check holds the registry only for its one query and logs nothing itself.
#pragma once

#include <expected>
#include <string_view>

#include "api/errors.h"
#include "api/http.h"

namespace quorvane::api::handlers::project::project_ownership {

inline constexpr std::string_view kAccountHeader = "X-Quorvane-Account";

std::expected<void, errors::ApiError> check_ownership(app::AppState& state, std::string_view project_id,
                                                      const Headers& headers);

}  // namespace quorvane::api::handlers::project::project_ownership
