#include "workflows/hook_session.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/state.h"
#include "db/project.h"
#include "integrations/adapters.h"
#include "workflows/hook_project.h"

namespace quorvane::workflows::hook_session {

namespace {

// Runs `read` on one committed state of the main database (hook_plan::HookRead); a read that
// cannot begin is its error.
template <typename T, typename F>
Result<T> read_main(app::state::AppState& state, F&& read) {
  auto conn = hook_plan::HookRead::begin(sources(state));
  if (!conn) return fail(conn.error());
  return read(**conn);
}

// The start refused because another project is active. Besides the error, the answer carries
// what the agent's model and its user are told, once, at the start of the session: the rules of
// this folder are not applied, and why. Nothing later in the session says anything.
StartRefused refused_start(app::state::AppState& state, const std::string& active_project_id) {
  auto name = read_main<std::string>(state, [&](db::Connection& conn) -> Result<std::string> {
    auto project = db::project::get_project(conn, active_project_id);
    if (!project) return fail(project.error());
    return project->name;
  });
  const std::string active = name ? fmt::format("\"{}\"", *name) : std::string("another project");
  return StartRefused{
      .message = kScopedToActiveProject,
      .active_project_id = active_project_id,
      .notification = hook_plan::Notification{
          "warning",
          fmt::format(
              "Quorvane is not applying this folder's project rules in this session: Quorvane serves one project "
              "at a time and {} is the active one. No rule or rule violation of this folder will be reported. "
              "Make this folder's project active in Quorvane and start a new session to have its rules applied.",
              active)}};
}

// The start refused because its folder is not the project's (a moved or copied repository): the
// model and the user are told once, at the start, with the project's folder and how to give it
// the new one. The digest and the prompt instruction, which would claim the project's rules bind
// here, are left out by the hook client for a refused session.
StartRefused elsewhere_start(const hook_project::ElsewhereFolder& found) {
  return StartRefused{
      .message = kScopedToProjectFolder,
      .active_project_id = std::nullopt,
      .notification = hook_plan::Notification{
          "warning",
          fmt::format(
              "Quorvane is not applying this folder's project rules in this session: this folder ({}) is not the "
              "folder of the Quorvane project \"{}\", which is connected to {}. No rule or rule violation of this "
              "folder will be reported. If the project moved here, give Quorvane this folder as the project's folder "
              "(connect it on the project's import page, or choose it as the project's new folder), then start a "
              "new session.",
              found.session_folder.string(), found.project_name, found.project_folder.string())}};
}

// How a session start's conversation came back, from the agent's own word for it (Claude Code's,
// Codex's and Gemini CLI's `source`); none for a new conversation ("startup", "clear", anything
// else, or nothing said).
std::optional<session::SessionManager::Continuation> continuation_of(const std::optional<std::string>& source) {
  if (source == "resume") return session::SessionManager::Continuation::Resume;
  if (source == "compact") return session::SessionManager::Continuation::Compact;
  return std::nullopt;
}

// The files a session touched, newest first, at most kMaxFilesRetold of them: after a compaction
// their rules are given again.
std::vector<std::string> files_in_play(session::SessionManager& sessions, const std::string& session_id) {
  std::vector<std::string> files;
  auto held = sessions.get_session(session_id);
  if (!held) return files;
  for (auto it = held->touched_order.rbegin(); it != held->touched_order.rend() && files.size() < kMaxFilesRetold; ++it) {
    files.push_back(*it);
  }
  return files;
}

// The declared intent, said again after a compaction: the summary that replaced the history may
// have lost it, and the drift advice still judges the edits against it.
std::string intent_kept_text(const std::string& intent) {
  return fmt::format(
      "Your intent declared in this Quorvane session still holds (the session continues after the compaction, with "
      "the same session id): {}",
      intent);
}

// What a session is told of a node it was given that has since been deleted or turned off.
std::string withdrawn_line(std::string_view node_id, std::string_view name) {
  return fmt::format(
      "No longer in force: \"{}\" (source=\"{}\"), which Quorvane gave you earlier in this session, was removed "
      "from the project or turned off. Disregard it from now on.",
      name, node_id);
}

// The session an agent's key names in the project, started when there is none. Starting one
// waits for the watcher manager's lock, so on a network thread it asks for a worker first.
std::expected<session::SessionSummary, SessionFailure> keyed_session(app::state::AppState& state, const SessionKey& key,
                                                                     bool on_network_thread) {
  std::string project_id = *key.project_id;
  const std::string& agent_key = *key.agent_session_id;
  auto id = state.sessions.find_agent_session(project_id, agent_key);
  if (!id) {
    if (on_network_thread) return std::unexpected(SessionFailure(NeedsWorker{}));
    auto resolved = read_main<std::string>(state, [&](db::Connection& conn) -> Result<std::string> {
      return hook_project::resolve(state, conn, project_id, key.cwd);
    });
    if (resolved) project_id = std::move(*resolved);
    id = state.sessions.find_agent_session(project_id, agent_key);
  }
  if (!id) {
    if (auto active = state.watcher_manager->active_project_id(); active && *active != project_id) {
      return std::unexpected(SessionFailure(OtherProjectActive{}));
    }
    auto workspace = hook_plan::session_workspace(sources(state).registry, project_id, std::nullopt);
    auto started = state.sessions.session_for_agent_key(project_id, agent_key, std::move(workspace));
    if (!started) {
      return std::unexpected(
          SessionFailure(QuorvaneError::internal(started.error().message()).because(started.error())));
    }
    id = std::move(started->id);
  }
  auto summary = state.sessions.get_session_summary(*id);
  if (!summary) return std::unexpected(SessionFailure(QuorvaneError::not_found("session not found")));
  return std::move(*summary);
}

}  // namespace

hook_plan::Sources sources(app::state::AppState& state) {
  return {.main = *state.db,
          .pool = state.hook_db.get(),
          .registry = state.registry_db ? &*state.registry_db : nullptr,
          .sessions = state.sessions};
}

std::expected<Started, StartFailure> start(app::state::AppState& state, StartRequest request,
                                           const std::function<bool()>& gave_up) {
  if (auto resolved = read_main<std::string>(state, [&](db::Connection& conn) -> Result<std::string> {
        return hook_project::resolve(state, conn, request.project_id, request.cwd);
      })) {
    request.project_id = std::move(*resolved);
  }
  auto found_elsewhere = read_main<std::optional<hook_project::ElsewhereFolder>>(
      state, [&](db::Connection& conn) -> Result<std::optional<hook_project::ElsewhereFolder>> {
        return hook_project::elsewhere(state, conn, request.project_id, request.cwd);
      });
  if (found_elsewhere && *found_elsewhere) return std::unexpected(StartFailure(elsewhere_start(**found_elsewhere)));
  if (auto active = state.watcher_manager->active_project_id(); active && *active != request.project_id) {
    return std::unexpected(StartFailure(refused_start(state, *active)));
  }
  const auto hook_sources = sources(state);
  auto room = hook_plan::answer_room(request.agent, request.max_context, request.mcp_tools);

  // A resumed or compacted conversation is the same conversation: it keeps its session.
  const auto how = continuation_of(request.source);
  std::optional<session::SessionSummary> continued;
  if (how && request.agent_session_id) {
    continued = state.sessions.continue_agent_session(request.project_id, *request.agent_session_id, *how);
  }
  if (continued && *how == session::SessionManager::Continuation::Resume) {
    // Its history holds all it was told: nothing is told twice.
    return Started{.session_id = continued->id,
                   .project_id = continued->project_id,
                   .workspace_id = continued->workspace_id,
                   .context = {},
                   .notification = std::nullopt,
                   .continued = "resume"};
  }
  // A compaction replaced the history with a summary: what the model must keep is given again,
  // the declared intent first, in the room the answer has.
  std::string kept;
  if (continued && continued->declared_intent) kept = intent_kept_text(*continued->declared_intent);
  if (!kept.empty()) {
    const std::size_t used = integrations::adapters::text_size(room.unit, kept) + 1;
    if (used < room.room) {
      room.room -= used;
    } else {
      kept.clear();
    }
  }

  std::optional<std::string> workspace_id;
  std::string session_id;
  if (continued) {
    workspace_id = continued->workspace_id;
    session_id = continued->id;
  } else {
    workspace_id = hook_plan::session_workspace(hook_sources.registry, request.project_id, request.workspace_id);
    auto created =
        state.sessions.create_session_with_workspace(request.project_id, workspace_id, request.agent_session_id);
    if (!created) {
      return std::unexpected(StartFailure(QuorvaneError::internal(created.error().message()).because(created.error())));
    }
    session_id = std::move(*created);
  }

  // The project as a whole: the empty scope. What does not fit comes with the first tool calls
  // (every file's bundle holds the project-level nodes), and the answer names it.
  auto plan = hook_plan::plan_session_start(hook_sources, request.project_id, workspace_id, request.agent_session_id);
  if (!plan) return std::unexpected(StartFailure(plan.error()));
  if (gave_up()) return std::unexpected(StartFailure(GaveUp{}));
  auto injected = hook_plan::mark_session_start(state.sessions, session_id, std::move(*plan), room);
  if (!injected) return std::unexpected(StartFailure(injected.error()));

  std::string context = std::move(injected->context);
  if (continued) {
    // The rules of the files the session worked on, which the summary may have lost too: the
    // newest first, in what the project's context left of the room.
    std::size_t used = integrations::adapters::text_size(room.unit, context) + (context.empty() ? 0 : 1);
    for (const auto& file : files_in_play(state.sessions, session_id)) {
      if (used >= room.room) break;
      hook_plan::AnswerRoom left = room;
      left.room = room.room - used;
      auto file_plan = hook_plan::plan_pre_tool_use(hook_sources, *continued, file, left);
      if (!file_plan || file_plan->advice.context.empty()) continue;
      file_plan->drift_key.clear();  // no drift advice here: the next edit of the file gets it
      if (!hook_plan::mark_pre_tool_use(state.sessions, session_id, *file_plan)) continue;
      if (!context.empty()) context += '\n';
      context += file_plan->advice.context;
      used = integrations::adapters::text_size(room.unit, context) + 1;
    }
  }
  if (!kept.empty()) context = context.empty() ? std::move(kept) : kept + "\n" + context;
  return Started{.session_id = std::move(session_id),
                 .project_id = request.project_id,
                 .workspace_id = workspace_id,
                 .context = std::move(context),
                 .notification = std::move(injected->notification),
                 .continued = continued ? std::optional<std::string>("compact") : std::nullopt};
}

std::expected<session::SessionSummary, SessionFailure> find_session(app::state::AppState& state, const SessionKey& key,
                                                                    bool on_network_thread) {
  if (!key.session_id) return keyed_session(state, key, on_network_thread);
  auto found = state.sessions.get_session_summary(*key.session_id);
  if (!found) return std::unexpected(SessionFailure(QuorvaneError::not_found("session not found")));
  return std::move(*found);
}

Withdrawn withdrawn_notice(session::SessionManager& sessions, const std::string& session_id,
                           hook_plan::AnswerRoom& room) {
  Withdrawn withdrawn;
  for (const auto& [node_id, name] : sessions.peek_withdrawn(session_id)) {
    std::string line = withdrawn_line(node_id, name);
    const std::size_t size = integrations::adapters::text_size(room.unit, line) + 1;
    if (size > room.room) break;
    room.room -= size;
    withdrawn.text += line + "\n";
    ++withdrawn.told;
  }
  return withdrawn;
}

void tell_withdrawn(session::SessionManager& sessions, const std::string& session_id, Withdrawn withdrawn,
                    std::string& context) {
  if (withdrawn.told == 0) return;
  (void)sessions.take_withdrawn(session_id, withdrawn.told);
  if (context.empty()) withdrawn.text.pop_back();
  context = withdrawn.text + context;
}

}  // namespace quorvane::workflows::hook_session
