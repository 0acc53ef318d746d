// A project's hook records rendered into one coding agent's own hook file, or taken out of it.
//
// apply renders the project's records into the agent's file (an uninstall renders none and
// takes the agent out of the records that named it), replacing the file atomically unless there
// are warnings or it is a dry run; a file the user owns is never lost. The outcome is what was
// emitted (after a write of nothing, or an uninstall, the file's text as it now is, empty when
// it was removed), the warnings (each kConflictPrefix and a user entry running one of the
// commands) and, for an install, the notes for the user.
//
// Refusals: an unknown agent id (invalid "unknown agent_id '{}'"); the project's resolution as it
// is; a file error of the root or the target (core::atomic_write::FileError: a root gone, a
// refused target, or another failure); a target that is not UTF-8 text, or whose write, record
// or commit failed (integrations::InstallError, or the store's QuorvaneError); invalid for a
// target the emitter cannot merge around or Codex's inline block whose markers do not pair up;
// internal "read {path}: {reason}" and "emit: {}" (out of space when its cause is).
// requires: no database lock.
// How it does this, and why: NOTES.md beside this file ("Agent hook files").
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/atomic_write.h"
#include "core/error.h"
#include "hook_install/emitters.h"
#include "integrations/installer.h"

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::workflows::hook_file {

inline constexpr std::string_view kConflictPrefix = "user-authored entry collides with Quorvane command: ";

struct Outcome {
  hook_install::emitters::AgentId agent;
  hook_install::emitters::EmittedConfig emitted;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

using Failure = std::variant<QuorvaneError, core::atomic_write::FileError, integrations::InstallError>;

std::expected<Outcome, Failure> apply(app::state::AppState& state, std::string_view project_id,
                                      std::string_view agent_id, bool dry_run, bool uninstall);

}  // namespace quorvane::workflows::hook_file
