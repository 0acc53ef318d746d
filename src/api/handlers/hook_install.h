// Installing a project's hook records into one coding agent's own hook file, and taking them
// out again: POST /hooks/install and /hooks/uninstall (internal routes), `?dry_run=true|false`.
//
// run renders the project's hook records into the agent's file (or takes them out), replacing
// it atomically unless there are warnings or it is a dry run; a file the user owns is never
// lost. workflows::hook_file::apply does the work; run answers it. Refusals: 400 "unknown
// agent_id '{}'", 404 "project not found: {}", 404 "project root not accessible: {path}
// ({reason})", 400 "refusing to use {path}: {reason}" (and for a target that does not parse,
// pair its markers or is not UTF-8 text), 500 "read {path}: {reason}", 500 "emit: {}", 500 for
// a failed write, 507 for a disk with no room.
// How it does this, and why: NOTES.md beside this file ("Hook install routes").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::hook_install {

struct InstallRequest {
  std::string agent_id;
  std::string project_id;

  template <typename R>
  void read(R& r) {
    r.required("agent_id", agent_id);
    r.required("project_id", project_id);
  }
};

struct InstallParams {
  std::optional<bool> dry_run;

  template <typename R>
  void read(R& r) {
    r.optional("dry_run", dry_run);
  }

  // "InstallParams { dry_run: false }"
  std::string debug() const;
};

Response run(const app::StateHandle& state, std::string_view project_id, std::string_view agent_id, bool dry_run,
             bool uninstall);

Response install(const app::StateHandle& state, Request& request);
Response uninstall(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::hook_install
