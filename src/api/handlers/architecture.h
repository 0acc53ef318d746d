// The architecture overview of a project: one free text the user writes and agents read, stored
// as the project-level context node "__quorvane_architecture_overview" (scope name '').
//
// get_architecture_internal (path project id) and get_architecture_mcp (the project of the
// request's token) answer {"content": text, "updated_at": text or null}: "" and null while the
// project has no overview node; an inactive overview still answers. A project that does not
// exist answers 404 "project not found: {id}" on both the read and the write. update_architecture_internal writes the content (creating the node as a "spec" the
// first time, otherwise replacing only its content), indexes it for search and answers the
// overview as stored; it logs no version event and runs no snapshot check. Once its lock is
// released it refreshes the project's session digest. Blocked content answers 500 through
// ApiError::from. Spans carry the project id only, never the content.
#pragma once

#include <array>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/http.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::architecture {

struct ArchitectureResponse {
  std::string content;
  std::optional<std::string> updated_at;

  bool operator==(const ArchitectureResponse&) const = default;
};

// {"content": ..., "updated_at": ... or null}, in that order.
void to_json(nlohmann::ordered_json& out, const ArchitectureResponse& response);

struct UpdateArchitectureRequest {
  static constexpr std::string_view kRecordName = "UpdateArchitectureRequest";
  static constexpr std::array<std::string_view, 1> kFields = {"content"};

  std::string content;

  template <typename R>
  void read(R& r) {
    r.required("content", content);
  }
};

// The overview of the project as stored; the caller holds the main database's lock.
// requires: main read.
std::expected<ArchitectureResponse, errors::ApiError> load_response(db::Connection& main_db,
                                                                    std::string_view project_id);

Response get_architecture_internal(const app::StateHandle& state, Request& request);
Response get_architecture_mcp(const app::StateHandle& state, Request& request);
Response update_architecture_internal(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::architecture
