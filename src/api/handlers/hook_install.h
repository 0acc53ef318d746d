// Installing a project's hook records into one coding agent's own hook file, and taking them
// out again: POST /hooks/install and /hooks/uninstall (internal routes), `?dry_run=true|false`.
//
// run finds the project's root (oldest repository connection, else registry entry; canonical,
// so links are resolved), takes the records to render (install: the active ones that name the
// agent in install_targets or are system-originated; uninstall: none), reads the agent's file
// as it is, lets the agent's emitter compute the whole new text and, for an install into a
// JSON file, looks for user entries running one of the commands. Without warnings and without
// a dry run, and when there is something to render or the file exists, the text replaces the
// file atomically (an empty text deletes it); an uninstall then removes the agent from the
// install targets of the records that named it (system-originated ones keep theirs), in one
// transaction. The answer carries, in this order: dry_run, agent_id, file_path, format,
// merged_content (after an uninstall, or a write of nothing: the file as it now is, empty when
// it was removed), warnings, commit_viable, best_effort, notes (an install's: the commands of the
// agent's own file the user has not accepted, hook_seeder::unreviewed_note). A file the user owns is never lost: a
// target that does not parse, whose markers do not pair up, or whose root or "hooks" member
// is not an object is answered 400 and left as it is; so is a target that project_file
// refuses (a pipe, a link out of the project, a read-only file, more than 4 MiB) or that is not
// UTF-8 text. An uninstall that takes nothing out writes nothing. The file is
// read, merged and written under the project's lock. Refusals: 400 "unknown agent_id '{}'",
// 404 "project not found: {}", 404 "project root not accessible: {path} ({reason})", 400
// "refusing to use {path}: {reason}", 500 "read {path}: {reason}", 500 "emit: {}", 500 for a
// failed write. The span carries the query's debug form only.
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

inline constexpr std::string_view kConflictPrefix = "user-authored entry collides with Quorvane command: ";

Response run(const app::StateHandle& state, std::string_view project_id, std::string_view agent_id, bool dry_run,
             bool uninstall);

Response install(const app::StateHandle& state, Request& request);
Response uninstall(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::hook_install
