// An agent's install and uninstall in a project, as the agents routes run them.
//
// install resolves the project (its root and token), places the per-user hook client, and then
// writes the agent's files and the project's adapter (`agent_adapter_id`) as one change: the
// main database is locked and a transaction opened with the adapter written before any file is,
// the installer runs (integrations::run_install, all or nothing), and the commit is the
// install's last step before its undo record goes, so a failure of any step (the files, the
// adapter, the commit) leaves the files and the database as they were. After that it names the
// repository's own hook commands of Claude Code's or Codex's file the user has not accepted (a
// warning in the report), rewrites the discovery manifest and rebuilds the session digest; those
// failures are only logged. uninstall resolves the project, runs the uninstall (all or nothing,
// port 0) and rewrites the manifest; the adapter stays. Each install, and each uninstall that
// removed something, is one "update" event of the project in its history, actor "user", field
// "agent_install" (the agent's id the new value) or "agent_uninstall" (the old value); an event
// that cannot be stored is logged, the files stay.
//
// A failure is the installer's (InstallError: its kind says what it means to the caller) or the
// database's (QuorvaneError, resolve_project's included).
// requires: no database lock.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"
#include "core/project_file.h"
#include "db/sqlite.h"
#include "integrations/installer.h"
#include "integrations/undo.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::agent_install {

using Failure = std::variant<integrations::InstallError, QuorvaneError>;

std::expected<integrations::InstallReport, Failure> install(app::state::AppState& state, integrations::AgentId agent,
                                                            const std::string& project_id, bool approve_mcp);

std::expected<integrations::UninstallReport, Failure> uninstall(app::state::AppState& state, integrations::AgentId agent,
                                                                const std::string& project_id);

// Agent files and records in the main database written as one change, for a writer that makes
// both itself (the native hook install): a transaction is opened on `main`, `files` runs with the
// files' state recorded (integrations::undo::run over `scope`), then `records` on `main`, and the
// commit is the change's last step before the undo record goes; a failure of either, or of the
// commit, puts the files back and leaves the records as they were. When only the undo record's
// removal fails, after the commit, the files are put back and `unrecord` (in a transaction of its
// own) puts the records back. The install above does the same with the adapter.
// requires: the main lock (`main`), then the project's lock, both held from before the caller
// read what it writes.
using FilesStep = std::function<integrations::InstallResult<void>()>;
using RecordsStep = std::function<Status(db::Connection& main)>;
std::expected<void, Failure> write_files_and_records(db::Connection& main, std::string_view project_id,
                                                     const core::project_file::Root& root,
                                                     const integrations::undo::Scope& scope, const FilesStep& files,
                                                     const RecordsStep& records, const RecordsStep& unrecord);

}  // namespace quorvane::workflows::agent_install
