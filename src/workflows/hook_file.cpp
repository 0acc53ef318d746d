#include "workflows/hook_file.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/state.h"
#include "core/project_file.h"
#include "core/project_lock.h"
#include "db/hook.h"
#include "db/sqlite.h"
#include "hook_install/conflicts.h"
#include "hook_install/emitters/antigravity.h"
#include "hook_install/emitters/codex.h"
#include "hook_install/seed.h"
#include "integrations/agents.h"
#include "integrations/hook_command.h"
#include "integrations/leftovers.h"
#include "integrations/originals.h"
#include "integrations/undo.h"
#include "logging/log.h"
#include "workflows/agent_install.h"
#include "workflows/project_root.h"

namespace quorvane::workflows::hook_file {

namespace {

namespace emitters = quorvane::hook_install::emitters;
namespace fs = std::filesystem;
using db::hook::Hook;

template <typename T>
using Attempt = std::expected<T, Failure>;

bool names_agent(const Hook& hook, std::string_view agent) {
  return std::find(hook.install_targets.begin(), hook.install_targets.end(), agent) != hook.install_targets.end();
}

Attempt<core::project_file::Root> open_project_root(app::state::AppState& state, std::string_view project_id) {
  auto resolved = project_root::resolve_project(state, project_id);
  if (!resolved) return std::unexpected(Failure(resolved.error()));
  auto root = core::project_file::Root::open(resolved->root);
  if (!root) return std::unexpected(Failure(root.error()));
  return std::move(*root);
}

struct Selection {
  std::vector<Hook> to_render;
  std::vector<Hook> installed;  // every record naming the agent, active or not
};

Result<Selection> select_hooks(app::state::AppState& state, std::string_view project_id, std::string_view agent,
                               bool uninstall) {
  auto conn = state.db->lock();
  auto hooks = db::hook::list_hooks(*conn, project_id);
  if (!hooks) return fail(hooks.error());
  Selection selection;
  for (const auto& hook : *hooks) {
    const bool named = names_agent(hook, agent);
    if (!uninstall && hook.active && (hook.system_origin || named)) selection.to_render.push_back(hook);
    if (named) selection.installed.push_back(hook);
  }
  return selection;
}

// The file's text; empty when nothing is there. Only a regular file inside the project is
// read, without blocking (a pipe would hang the request); anything else is refused.
Attempt<std::string> read_existing(const core::project_file::Target& target) {
  auto text = core::project_file::read_text(target);
  if (!text) {
    if (text.error().kind == core::atomic_write::FileError::Kind::Refused) return std::unexpected(Failure(text.error()));
    // Bytes that are not UTF-8 text are the user's file to sort out, not a fault of ours.
    if (text.error().detail.find("UTF-8") != std::string::npos) {
      return std::unexpected(Failure(integrations::unmergeable(target, "it is not UTF-8 text")));
    }
    return std::unexpected(
        Failure(QuorvaneError::internal(fmt::format("read {}: {}", target.path.string(), text.error().detail))));
  }
  return text->value_or(std::string());
}

// A file the emitter cannot merge around is the user's to mend; anything else is ours.
QuorvaneError emit_refusal(const QuorvaneError& error) {
  const std::string text = error.display();
  for (std::string_view marker : {"parse existing", "Codex TOML", "refusing to strip", "refusing to rewrite"}) {
    if (text.find(marker) != std::string::npos) return QuorvaneError::invalid(text);
  }
  return QuorvaneError::internal(fmt::format("emit: {}", text)).because(error);
}

// Writes the emitted text; an uninstall, or a text with nothing left, hands the user back the
// file as they had it, or removes the file the application created (integrations::originals).
// An install that changes nothing writes nothing.
integrations::InstallResult<void> commit_file(const core::project_file::Root& root, std::string_view project_id,
                                              emitters::AgentId agent, const emitters::EmittedConfig& emitted,
                                              bool uninstall) {
  namespace originals = integrations::originals;
  const std::string relative = emitters::relative_target(agent).string();
  const auto kind = emitted.format == emitters::ConfigFormat::Json ? originals::Kind::Json : originals::Kind::Text;
  // Hook files hold no token: a user's file keeps its mode.
  auto done = uninstall || emitted.merged_content.empty()
                  ? originals::finish(project_id, root, relative, emitted.merged_content, kind,
                                      core::project_file::Privacy::Shared)
                  : originals::write(project_id, root, relative, emitted.merged_content, kind,
                                     core::project_file::Privacy::Shared);
  if (!done) return integrations::install_failure(done.error());
  return {};
}

// The config.toml without the records earlier versions wrote inline there: Codex now gets them
// from `.codex/hooks.json` alone.
constexpr std::string_view kCodexConfig = ".codex/config.toml";

integrations::InstallResult<void> retire_inline_codex_hooks(const core::project_file::Root& root,
                                                            std::string_view project_id, const std::string& stripped) {
  auto done = integrations::originals::finish(project_id, root, kCodexConfig, stripped,
                                              integrations::originals::Kind::Text, core::project_file::Privacy::Shared);
  if (!done) return integrations::install_failure(done.error());
  return {};
}

// The agent taken out of the records that named it. requires: the main lock, in a transaction.
Status forget_agent(db::Connection& conn, const std::vector<Hook>& installed, std::string_view agent) {
  for (const auto& hook : installed) {
    if (hook.system_origin) continue;
    std::vector<std::string> targets;
    std::copy_if(hook.install_targets.begin(), hook.install_targets.end(), std::back_inserter(targets),
                 [&](const std::string& target) { return target != agent; });
    if (auto stored = db::hook::set_install_targets(conn, hook.id, targets); !stored) return fail(stored.error());
  }
  return {};
}

// The records as they were before forget_agent. requires: the main lock, in a transaction.
Status remember_agent(db::Connection& conn, const std::vector<Hook>& installed) {
  for (const auto& hook : installed) {
    if (hook.system_origin) continue;
    if (auto stored = db::hook::set_install_targets(conn, hook.id, hook.install_targets); !stored) {
      return fail(stored.error());
    }
  }
  return {};
}

// What a write of the agent's hook file may touch: the file, the folders above it, and Codex's
// config.toml, which loses the records earlier versions wrote inline.
integrations::undo::Scope hook_file_scope(emitters::AgentId agent) {
  integrations::undo::Scope scope;
  const fs::path relative = emitters::relative_target(agent);
  scope.files.push_back(relative.string());
  if (agent == emitters::AgentId::Codex) scope.files.emplace_back(kCodexConfig);
  for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    scope.folders.push_back(folder.string());
  }
  return scope;
}

// The sentence naming the commands of the agent's own files the user has not accepted (the
// agent runs them beside the rendered records); none when there are none.
std::optional<std::string> unreviewed_hooks(app::state::AppState& state, std::string_view project_id,
                                            const core::project_file::Root& root, emitters::AgentId agent) {
  namespace seeder = quorvane::hook_install::hook_seeder;
  std::string_view name;
  switch (agent) {
    case emitters::AgentId::ClaudeCode: name = "Claude Code"; break;
    case emitters::AgentId::Codex: name = "Codex"; break;
    case emitters::AgentId::Gemini: name = "Gemini CLI"; break;
    default: return std::nullopt;
  }
  auto conn = state.db->lock();
  auto waiting = seeder::unreviewed_entries(*conn, project_id, root.real(), emitters::agent_id_name(agent));
  if (!waiting) {
    logging::warn("could not list the project's unreviewed hooks", {{"error", waiting.error().display()}});
    return std::nullopt;
  }
  return seeder::unreviewed_note(emitters::relative_target(agent).string(), name, *waiting);
}

}  // namespace

std::expected<Outcome, Failure> apply(app::state::AppState& state, std::string_view project_id,
                                      std::string_view agent_id, bool dry_run, bool uninstall) {
  auto agent = emitters::agent_id_from_str(agent_id);
  if (!agent) return std::unexpected(Failure(QuorvaneError::invalid(fmt::format("unknown agent_id '{}'", agent_id))));
  const std::string_view agent_name = emitters::agent_id_name(*agent);

  auto root = open_project_root(state, project_id);
  if (!root) return std::unexpected(std::move(root.error()));

  auto selection = select_hooks(state, project_id, agent_name, uninstall);
  if (!selection) return std::unexpected(Failure(selection.error()));

  // Reading, merging and writing the file happen with no other writer of the project between,
  // and the file and the records that name the agent change as one: the main database is locked
  // first, then the project.
  std::optional<db::SharedConnection::Guard> main;
  if (!dry_run) main.emplace(state.db->lock());
  auto held = core::project_lock::lock(project_id);
  if (!dry_run) {
    integrations::leftovers::sweep(*root, {});
    // What an earlier change that did not finish left comes back before the file is read.
    (void)integrations::undo::recover(project_id);
  }
  auto target = root->target(emitters::relative_target(*agent));
  if (!target) return std::unexpected(Failure(target.error()));
  auto existing = read_existing(*target);
  if (!existing) return std::unexpected(std::move(existing.error()));

  // Gemini gets the hook client's entries with every install; Cursor with its records, and while
  // the Cursor agent is installed (its installer keeps the same entries).
  bool client_hooks = false;
  if (*agent == emitters::AgentId::Gemini) client_hooks = !uninstall;
  if (*agent == emitters::AgentId::Cursor) {
    client_hooks = !selection->to_render.empty() || integrations::has_cursor_marker(root->real());
  }
  if (client_hooks && !dry_run) {
    if (auto placed = integrations::hook_command::place_user_client(integrations::hook_command::default_client());
        !placed) {
      logging::warn("could not place the hook command in ~/.quorvane/bin", {{"error", placed.error().display()}});
    }
  }
  const emitters::EmitContext context{std::string(project_id), root->real(),
                                      integrations::hook_command::default_client(), client_hooks};
  auto emitted = emitters::dispatch(*agent, selection->to_render, *existing, context);
  if (!emitted) return std::unexpected(Failure(emit_refusal(emitted.error())));

  Outcome outcome{.agent = *agent, .emitted = std::move(*emitted), .warnings = {}, .notes = {}};
  if (!uninstall && outcome.emitted.format == emitters::ConfigFormat::Json) {
    std::vector<std::string> commands;
    // Compared as they are written, the hook client's path in place of its variable.
    for (const auto& hook : selection->to_render) commands.push_back(emitters::resolve_action(hook.action, context));
    for (auto& conflict : quorvane::hook_install::conflicts::detect_command_conflicts(*existing, commands)) {
      outcome.warnings.push_back(fmt::format("{}{}", kConflictPrefix, conflict));
    }
  }

  // The records earlier versions wrote inline into Codex's config.toml go with this write; markers
  // there that do not pair up refuse the request before anything is written.
  std::optional<std::string> inline_codex;
  if (*agent == emitters::AgentId::Codex) {
    if (auto config = root->target(kCodexConfig)) {
      if (auto text = core::project_file::read_text(*config); text && *text) {
        auto stripped = emitters::codex::strip_inline_block(**text);
        if (!stripped) return std::unexpected(Failure(QuorvaneError::invalid(stripped.error().message())));
        inline_codex = std::move(*stripped);
      }
    }
  }

  // Nothing to render into AGENTS.md and no block there: the user's file stays byte for byte
  // (the emitter's text would only normalise its last line end).
  const bool untouched_agents_md = !uninstall && *agent == emitters::AgentId::Antigravity &&
                                   !emitters::any_active(selection->to_render) &&
                                   existing->find(emitters::antigravity::kStartMarker) == std::string::npos;
  const bool commit = outcome.warnings.empty() && !dry_run && !untouched_agents_md &&
                      (!selection->to_render.empty() || client_hooks || core::project_file::exists(*target));
  if (commit) {
    auto written = agent_install::write_files_and_records(
        **main, project_id, *root, hook_file_scope(*agent),
        [&]() -> integrations::InstallResult<void> {
          if (auto done = commit_file(*root, project_id, *agent, outcome.emitted, uninstall); !done) return done;
          if (inline_codex) {
            if (auto retired = retire_inline_codex_hooks(*root, project_id, *inline_codex); !retired) return retired;
          }
          if (uninstall) return integrations::originals::sweep_folders(project_id, *root);
          return {};
        },
        [&](db::Connection& conn) -> Status {
          if (!uninstall) return {};
          return forget_agent(conn, selection->installed, agent_name);
        },
        [&](db::Connection& conn) -> Status {
          if (!uninstall) return {};
          return remember_agent(conn, selection->installed);
        });
    if (!written) {
      if (auto* error = std::get_if<integrations::InstallError>(&written.error())) {
        return std::unexpected(Failure(std::move(*error)));
      }
      return std::unexpected(Failure(std::get<QuorvaneError>(std::move(written.error()))));
    }
    // What was done: the file's text as it now is, empty when it was removed (an uninstall hands
    // back the user's bytes, or deletes a file the application created).
    if (uninstall || outcome.emitted.merged_content.empty()) {
      auto now = core::project_file::read_text(*target);
      outcome.emitted.merged_content = now && *now ? std::move(**now) : std::string();
    }
  }
  // The main database is read again below, with neither lock held.
  held.unlock();
  main.reset();
  if (!uninstall) {
    if (auto note = unreviewed_hooks(state, project_id, *root, *agent)) outcome.notes.push_back(std::move(*note));
    // Gemini CLI reads a project's hook settings only from the folder it starts in.
    if (*agent == emitters::AgentId::Gemini) {
      outcome.notes.push_back(
          fmt::format("Start Gemini CLI in the project's root ({}): it reads the project's hook settings only "
                      "from the folder it starts in, so a session started in a sub-folder gets no Quorvane "
                      "context and no rule checks",
                      root->path().string()));
    }
  }
  return outcome;
}

}  // namespace quorvane::workflows::hook_file
