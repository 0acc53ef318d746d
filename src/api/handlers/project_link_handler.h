// The project link endpoints.
//
// User interface (/api/v1/internal): list a workspace's links (oldest first), create one (201;
// defaults "awareness", "bi", "user"; the values are stored as sent, the table refusing what is
// outside its sets, an unknown workspace or an unregistered project with 500 "database error:
// ..."), change a link's coupling level and direction (absent or null keeps a value) and delete
// it (204, its shared nodes with it).
//
// Agents (/api/v1/mcp), behind the membership check of the path's workspace: list every link of
// their workspace, and create a link whose source is the calling project and whose target is a
// member of the same workspace (403 "link source must be the calling project", 403 "target
// project {t} is not a member of workspace {w}"). An agent's link is always marked "agent",
// whatever the body says, and may only be of coupling level "awareness" (absent means that):
// a deeper level opens the target's records to the caller, which only the user may grant, so
// any other level is refused with 403 "an agent may only create awareness links". The checks
// and the insert run under one hold of the registry lock.
//
// Every route answers 503 "registry not available" without a registry database, once its body
// has been read. No version event, no follow-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api/errors.h"
#include "api/http.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::project_link_handler {

inline constexpr std::string_view kAgentCouplingLevel = "awareness";
inline constexpr std::string_view kAgentCouplingRefusal = "an agent may only create awareness links";

struct CreateLinkRequest {
  static constexpr std::string_view kRecordName = "CreateLinkRequest";
  std::string source_project_id;
  std::string target_project_id;
  std::optional<std::string> coupling_level;
  std::optional<std::string> direction;
  std::optional<std::string> created_by;

  template <typename R>
  void read(R& r) {
    r.required("source_project_id", source_project_id);
    r.required("target_project_id", target_project_id);
    r.optional("coupling_level", coupling_level);
    r.optional("direction", direction);
    r.optional("created_by", created_by);
  }
};

struct UpdateLinkRequest {
  static constexpr std::string_view kRecordName = "UpdateLinkRequest";
  std::optional<std::string> coupling_level;
  std::optional<std::string> direction;

  template <typename R>
  void read(R& r) {
    r.optional("coupling_level", coupling_level);
    r.optional("direction", direction);
  }
};

namespace project_link_validation {

// The source must be the caller (compared byte for byte, no read); the target must have a
// registry entry naming exactly the workspace (a failed read counts as not a member).
// requires: registry lock.
std::expected<void, errors::ApiError> validate_link_registry(db::Connection& registry, std::string_view caller_id,
                                                             std::string_view workspace_id,
                                                             std::string_view source_project_id,
                                                             std::string_view target_project_id);

}  // namespace project_link_validation

Response list_links(const app::StateHandle& state, Request& request);
Response create_link(const app::StateHandle& state, Request& request);
Response update_link(const app::StateHandle& state, Request& request);
Response delete_link(const app::StateHandle& state, Request& request);
Response list_links_mcp(const app::StateHandle& state, Request& request);
Response create_link_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::project_link_handler
