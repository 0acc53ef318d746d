// The agent endpoints of the user interface (/api/v1/internal): list the three coding agents
// for the active project, and install, uninstall or reinstall one of them in a project.
//
// list answers Claude Code, Codex and Cursor in that order, each with its detection and
// whether its marker is present in the active project's root (no active project: not
// detected, "Open a project to detect {name}", not installed); it never fails. install checks
// the agent id ("unknown agent: {}", 404) and runs workflows::agent_install::install: the
// agent's files and the project's adapter as one change (a failure of either leaves both as they
// were), then the manifest and the session digest; it answers the install report. uninstall
// runs the installer's uninstall with port 0 (all or nothing) and rewrites the manifest; the
// adapter stays. reinstall is
// install under its own name. Log spans carry the agent id and the project id only. An
// installer's failure answers 404 "project root not accessible: {root} ({reason})" when the
// project's folder is gone (nothing is created in its place), 400 when a file in the project
// is refused (a pipe, a link out of the project, a read-only file, ...; left untouched), else
// 500. Installers run under the project's lock, so two writers never interleave.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::agents {

// approve_mcp (install and reinstall only; default false): also write the user's personal
// approval of the project's MCP server where the agent documents an uncommitted place for it.
struct InstallRequest {
  std::string project_id;
  std::optional<bool> approve_mcp;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.optional("approve_mcp", approve_mcp);
  }
};

Response list(const app::StateHandle& state, Request& request);
Response install(const app::StateHandle& state, Request& request);
Response uninstall(const app::StateHandle& state, Request& request);
Response reinstall(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::agents
