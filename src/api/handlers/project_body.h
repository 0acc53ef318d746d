// Reading the project endpoints' requests into their records.
//
// A refused request never reaches the handler's logic; the refusal is the plain-text answer of
// the request-reading layer: 415 without a JSON content type, 400 for a body that is not JSON,
// 422 for JSON that does not fit the record (not an object, a required member missing, a member
// of the wrong type, a member of the record given twice), 400 for a query that does not fit.
// Members the record does not name are ignored; null counts as an absent optional member.
#pragma once

#include <expected>

#include "api/handlers/project.h"
#include "api/http.h"
#include "api/pagination.h"

namespace quorvane::api::handlers::body {

std::expected<pagination::PaginationParams, Response> read_pagination(const Request& request);
std::expected<project::CreateProjectRequest, Response> read_create_project(const Request& request);
std::expected<project::UpdateProjectRequest, Response> read_update_project(const Request& request);
// The body {"report_hook_enabled": <boolean>}.
std::expected<bool, Response> read_report_hook_enabled(const Request& request);

}  // namespace quorvane::api::handlers::body
