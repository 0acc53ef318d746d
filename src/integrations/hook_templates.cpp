/*
 * Prepares the ways agents receive project context: sealed envelope files in the project, managed
 * entries merged into an agent's hooks JSON, and Cursor's rules text. write_context_envelopes
 * writes the files, and install_hooks_file adds entries whose commands refer to them by prefix and
 * event, so both need the same prefix. An install takes out the managed entries before adding new
 * ones, so repeating it replaces them. Managed entries are known by their exact command text, so a
 * change to the command forms affects whether installed entries can still be found and removed.
 */
#include "integrations/hook_templates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_write.h"
#include "core/project_file.h"
#include "core/json_file.h"
#include "integrations/envelope_seal.h"
#include "integrations/hook_command.h"
#include "integrations/originals.h"

namespace quorvane::integrations::hook_templates {

namespace {

std::string replace_all(std::string text, char from, char to) {
  std::replace(text.begin(), text.end(), from, to);
  return text;
}

// The system's number goes into the text and also along as a value: a refused access on Linux
// reads "Permission denied (os error 13)" and carries 13.
InstallError io_error(const std::filesystem::path& path, const std::error_code& ec) {
  return InstallError::io(path, fmt::format("{} (os error {})", ec.message(), ec.value()), ec.value());
}

// render_rules_block finds a row by its canonical event and builds one bullet from the other three
// fields. The views point at string literals, so they stay valid for the whole run.
struct RulesRow {
  std::string_view event;
  std::string_view moment;
  std::string_view tool;
  std::string_view purpose;
};

// The event is the key and the lookup takes the first match, so a second row for the same event
// would never be used. Tools may repeat, as quorvane_check_constraint does. The order of the rows
// does not affect the output, which follows the context's hooks.
constexpr RulesRow kRulesRows[] = {
    {"session_start", "At the start of a new agent session", "quorvane_get_project_context",
     "loads project context and the active ticket"},
    {"user_prompt_submit", "Each time the user submits a new message", "quorvane_declare_intent",
     "captures the user's stated goal for this turn"},
    {"pre_tool_use", "Before calling any other MCP or built-in tool", "quorvane_check_constraint",
     "validates the intended action against project constraints"},
    {"post_tool_use", "After a tool call completes", "quorvane_log_decision",
     "records the decision/action that just executed"},
    {"pre_compact", "Before compacting / summarizing context", "quorvane_get_active_ticket",
     "snapshots active-ticket state before context compaction"},
    {"stop", "When wrapping up a turn", "quorvane_run_drift_check", "verifies the turn stayed on-spec before yielding"},
    {"pre_shell_execution", "Before running a shell command", "quorvane_check_constraint",
     "validates the shell command against project constraints"},
};

}  // namespace

// managed_entries skips an event when this returns an empty name. Naming a further event here
// gives it an envelope command, so write_context_envelopes, remove_context_envelopes and the event
// list in is_own_command then need that event too.
std::string_view agent_event_name(std::string_view canonical_event) {
  if (canonical_event == "session_start") return "SessionStart";
  if (canonical_event == "user_prompt_submit") return "UserPromptSubmit";
  return {};
}

namespace file_writer {

std::filesystem::path hooks_dir(const std::filesystem::path& root) { return root / ".quorvane" / "hooks"; }

std::filesystem::path envelope_path(const std::filesystem::path& root, std::string_view agent,
                                    std::string_view canonical_event) {
  // Agent claude and session_start under /p give /p/.quorvane/hooks/claude-session-start.json.
  // With an empty root the same call gives the path relative to the project, the form that
  // target_in and originals are handed here.
  return hooks_dir(root) / fmt::format("{}-{}.json", agent, replace_all(std::string(canonical_event), '_', '-'));
}

InstallResult<std::string> envelope_bytes(std::string_view agent, std::string_view canonical_event,
                                          const nlohmann::json& envelope) {
  // Only the file's name is passed to the seal, so the bytes do not depend on where the project
  // lies.
  const std::string name = envelope_path({}, agent, canonical_event).filename().string();
  auto sealed = envelope_seal::sealed_bytes(name, envelope, envelope_seal::read_hook_secret());
  if (!sealed) return install_failure(InstallError::serialize(sealed.error().message()));
  return std::move(*sealed);
}

InstallResult<std::filesystem::path> write_envelope(const core::project_file::Root& root, std::string_view agent,
                                                    std::string_view canonical_event, const nlohmann::json& envelope,
                                                    std::string_view project_id) {
  const std::filesystem::path relative = envelope_path({}, agent, canonical_event);
  // The folders it makes are the application's to take away again.
  if (!project_id.empty()) {
    // The record is taken before the write creates any folder. If it cannot be taken, nothing is
    // written.
    if (auto remembered = originals::remember(project_id, root, relative.string()); !remembered) {
      return install_failure(remembered.error());
    }
  }
  auto target = target_in(root, relative.string());
  if (!target) return install_failure(target.error());
  auto sealed = envelope_bytes(agent, canonical_event, envelope);
  if (!sealed) return install_failure(sealed.error());
  const std::string& bytes = *sealed;
  // The session digest is rebuilt after every graph write, mostly to the same text: a file that
  // already holds these bytes, private, is left as it is (no new file, no change event).
  if (auto current = core::project_file::read(*target); current && *current && **current == bytes) {
    // Equal bytes are not enough: a link, or a file with a mode such as 0644, falls through to the
    // write below, which makes it private.
    struct stat info {};
    if (::lstat(target->real.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600) {
      return envelope_path(root.path(), agent, canonical_event);
    }
  }
  // The envelope is the application's own file, private like every file it owns.
  if (auto written = core::project_file::write(*target, bytes, core::project_file::Privacy::Secret); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return envelope_path(root.path(), agent, canonical_event);
}

InstallResult<bool> remove_envelope(const core::project_file::Root& root, std::string_view agent,
                                    std::string_view canonical_event) {
  auto target = target_in(root, envelope_path({}, agent, canonical_event).string());
  if (!target) return install_failure(target.error());
  auto removed = core::project_file::remove(*target);
  if (!removed) return install_failure(InstallError::from_file(removed.error()));
  return *removed;
}

InstallResult<void> prune_empty_hooks_dir(const core::project_file::Root& root) {
  auto target = target_in(root, hooks_dir({}).string());
  if (!target) return install_failure(target.error());
  const std::filesystem::path& dir = target->real;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A missing folder is already the wanted result, so pruning can be repeated.
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return install_failure(io_error(target->path, ec));
  if (it != std::filesystem::directory_iterator()) return {};
  // rmdir takes only an empty directory, so a file created since the listing is not lost; that
  // case is reported as an error. ENOENT means the folder went away in the meantime, which counts
  // as success.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return install_failure(InstallError::io(target->path, core::atomic_write::os_error_text(errno)));
  }
  return {};
}

// `written` also receives envelopes that were left as they were, so it lists the files in place
// and not just the changed ones. Paths added before a failure stay in it.
InstallResult<void> write_context_envelopes(const core::project_file::Root& root, const InstallContext& context,
                                            std::string_view agent, std::vector<std::filesystem::path>& written) {
  for (const CanonicalHook& hook : context.hooks) {
    nlohmann::json envelope;
    if (hook.event == "session_start") {
      // A digest goes to write_envelope even when a file exists, since the comparison there
      // already avoids a needless rewrite.
      if (context.session_digest) {
        envelope = instruction::render_session_start_envelope(*context.session_digest);
      } else {
        // The digest rebuild keeps an existing envelope current: a placeholder written over it
        // would only be replaced again by the same digest.
        auto target = target_in(root, envelope_path({}, agent, hook.event).string());
        if (!target) return install_failure(target.error());
        if (core::project_file::exists(*target)) {
          written.push_back(envelope_path(root.path(), agent, hook.event));
          continue;
        }
        envelope = instruction::render_session_start_envelope(instruction::kSessionStartPlaceholder);
      }
    } else if (hook.event == "user_prompt_submit") {
      // The prompt text is the same for each agent and project; only the file's name tells them
      // apart.
      envelope = instruction::render_claude_envelope();
    } else {
      continue;
    }
    auto path = write_envelope(root, agent, hook.event, envelope, context.project_id);
    if (!path) return install_failure(path.error());
    written.push_back(*path);
  }
  return {};
}

InstallResult<void> remove_context_envelopes(const core::project_file::Root& root, std::string_view agent,
                                             UninstallReport& report, std::string_view project_id) {
  // The events are fixed here because an uninstall gets no context. They must stay the same as
  // those write_context_envelopes handles, or an envelope would be left behind.
  for (std::string_view event : {"session_start", "user_prompt_submit"}) {
    auto removed = remove_envelope(root, agent, event);
    // The envelope's record goes with it (it was no file of the user's).
    if (removed && *removed && !project_id.empty()) {
      (void)originals::finish(project_id, root, envelope_path({}, agent, event).string(), "", originals::Kind::Text,
                              core::project_file::Privacy::Secret);
    }
    // A failure that can't be passed over returns at once, before the folder is pruned or swept,
    // and the report keeps what was done so far. Any other failure becomes a warning, and the next
    // event still gets its turn.
    if (!removed && !can_go_on_past(removed.error())) return install_failure(removed.error());
    if (!removed) {
      report.warnings.push_back(fmt::format("envelope removal failed: {}", removed.error().display()));
    } else if (*removed) {
      report.files_modified.push_back(envelope_path(root.path(), agent, event));
    }
  }
  // This has to follow the removals, since the folder isn't empty before them. An envelope of
  // another agent keeps the folder in place without causing an error.
  if (auto pruned = prune_empty_hooks_dir(root); !pruned) {
    if (!can_go_on_past(pruned.error())) return install_failure(pruned.error());
    report.warnings.push_back(fmt::format("prune .quorvane/hooks/ failed: {}", pruned.error().display()));
  }
  // The sweep comes last, when the envelopes and the hooks folder no longer keep the parent
  // folders filled.
  if (!project_id.empty()) return originals::sweep_folders(project_id, root);
  return {};
}

}  // namespace file_writer

namespace instruction {

// The text is stored inside the envelope files, so a changed wording reaches a project only when
// its envelope is written again.
const std::string_view kUserPromptInstruction =
    "Quorvane governs this project: the decisions and constraints injected at session start are binding for all "
    "work \u2014 analysis and recommendations included, not just code edits. Before advising on or changing anything a "
    "decision might cover, you must have checked quorvane_list_decisions this session; if you haven't yet, do it "
    "first. Orient new tasks with quorvane_declare_intent (full project map) before hand-exploring files. Fetched "
    "results already in your context stay valid \u2014 re-fetch via the Quorvane MCP (quorvane_get_project_context) "
    "only after compaction or a topic change.";

// write_context_envelopes uses this only when the context has no digest and no envelope file
// exists yet.
const std::string_view kSessionStartPlaceholder =
    "Quorvane project context is initializing. Fetch this project's specs, locked decisions, and constraints via the "
    "Quorvane MCP (quorvane_get_project_context, quorvane_list_decisions) before acting.";

namespace {
// Brace lists made of pairs that start with a string become JSON objects, so this is an object
// within an object. The event must be in the agent's spelling, SessionStart and not session_start.
nlohmann::json envelope(std::string_view event, std::string_view text) {
  return nlohmann::json{{"hookSpecificOutput", {{"additionalContext", text}, {"hookEventName", event}}}};
}
}  // namespace

nlohmann::json render_claude_envelope() { return envelope("UserPromptSubmit", kUserPromptInstruction); }

nlohmann::json render_session_start_envelope(std::string_view text) { return envelope("SessionStart", text); }

}  // namespace instruction

namespace claude {

// An unexpected shape gives false, which leaves the entry alone. The matcher is not looked at, so
// a managed entry whose matcher the user edited still counts, and the next install replaces it.
// Neither is the agent: a command in the form of any known agent is accepted.
bool entry_is_quorvane(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  // Entries tagged this way belong to the native hook emitters, which remove their own.
  if (auto tag = entry.find("_quorvane"); tag != entry.end() && tag->is_boolean() && tag->get<bool>()) return false;
  auto hooks = entry.find("hooks");
  // Exactly the one command the installer writes: a group whose command only mentions the
  // hook client, or that runs something beside it, is the user's.
  if (hooks == entry.end() || !hooks->is_array() || hooks->size() != 1) return false;
  const nlohmann::json& first = hooks->front();
  if (!first.is_object()) return false;
  auto command = first.find("command");
  if (command == first.end() || !command->is_string()) return false;
  return hook_command::is_own_command(command->get_ref<const std::string&>());
}

// The agent here is the envelope prefix, such as claude, not the client name claude-code;
// is_own_command accepts only the prefixes after the word envelope.
std::string build_envelope_command_for(std::string_view agent, std::string_view canonical_event) {
  return hook_command::envelope_command(agent, canonical_event);
}

namespace {

// entry_is_quorvane accepts a hooks array of exactly one command. A second one added here would
// produce entries that remove_from no longer finds.
nlohmann::json managed_entry(std::string command, std::string_view matcher) {
  return nlohmann::json{{"hooks", nlohmann::json::array({{{"command", std::move(command)}, {"type", "command"}}})},
                        {"matcher", matcher}};
}

}  // namespace

// Hooks session_start, user_prompt_submit and pre_compact give SessionStart, UserPromptSubmit,
// PreToolUse and PostToolUse; pre_compact has no agent name and is skipped. write_into and
// hooks_file_problem both take their list from here, so the check covers the same members the
// install writes.
std::vector<std::pair<std::string, nlohmann::json>> managed_entries(const InstallContext& context,
                                                                   const HookAgent& agent) {
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  auto client = [&](std::string_view event) {
    return hook_command::client_command(agent.client_name, event, context.project_id);
  };
  for (const CanonicalHook& hook : context.hooks) {
    const std::string_view event = agent_event_name(hook.event);
    if (event.empty()) continue;
    // The client's session start prints the session digest itself, and only when the application
    // does not refuse the session (the digest would claim rules that are not applied).
    if (hook.event == "session_start") {
      entries.emplace_back(event, managed_entry(client("session-start"), ""));
    } else {
      entries.emplace_back(event, managed_entry(build_envelope_command_for(agent.prefix, hook.event), ""));
    }
  }
  // These two don't depend on the context's hooks. A canonical pre_tool_use or post_tool_use gets
  // no entry in the loop above, so nothing is doubled.
  entries.emplace_back("PreToolUse", managed_entry(client("pre-tool-use"), agent.file_tools));
  entries.emplace_back("PostToolUse", managed_entry(client("post-tool-use"), agent.file_tools));
  return entries;
}

// `hooks` must already be a JSON object; install_hooks_file makes sure of that before it calls.
InstallResult<void> write_into(const InstallContext& context, const HookAgent& agent, nlohmann::json& hooks) {
  auto entries = managed_entries(context, agent);
  // The types of all members are checked before the first change, so a wrong one at the end of the
  // list can't leave a half-merged object.
  for (const auto& [event, entry] : entries) {
    auto member = hooks.find(event);
    if (member != hooks.end() && !member->is_array()) {
      return install_failure(InstallError::serialize(fmt::format("hooks.{} must be an array", event)));
    }
  }
  // Without this a second install would add duplicates, and run after the loop it would take the
  // new entries out again. It clears managed entries under each event, including events this
  // context no longer lists.
  remove_from(hooks);
  for (auto& [event, entry] : entries) {
    // This test must come after remove_from, which erases a member that held only managed entries.
    if (!hooks.contains(event)) hooks[event] = nlohmann::json::array();
    hooks[event].push_back(std::move(entry));
  }
  return {};
}

// Each array is rebuilt from the entries to keep, in their old order. Of user, managed, user, two
// remain, and since 2 differs from 3 the result is true. Members that are not arrays are passed
// over unchanged.
bool remove_from(nlohmann::json& hooks) {
  if (!hooks.is_object()) return false;
  bool removed = false;
  // Names are collected here and erased after the loop, because erasing a member during the
  // iteration would invalidate the iterator in use.
  std::vector<std::string> emptied;
  for (auto& [name, entries] : hooks.items()) {
    if (!entries.is_array()) continue;
    const std::size_t before = entries.size();
    nlohmann::json kept = nlohmann::json::array();
    for (auto& entry : entries) {
      // Moving hollows out the old element, which is harmless because the whole array is replaced
      // once the loop ends.
      if (!entry_is_quorvane(entry)) kept.push_back(std::move(entry));
    }
    removed = removed || kept.size() != before;
    // An array that held only the application's entries goes with them.
    if (kept.empty() && before > 0) emptied.push_back(name);
    entries = std::move(kept);
  }
  // Only arrays emptied by this call are listed. One that was empty beforehand had a `before` of 0
  // and stays in the document.
  for (const auto& name : emptied) hooks.erase(name);
  return removed;
}

std::optional<std::string> hooks_file_problem(const nlohmann::json& document, const InstallContext& context,
                                              const HookAgent& agent) {
  if (auto problem = object_problem(document, {"hooks"})) return problem;
  auto hooks = document.find("hooks");
  // A document without hooks is no obstacle, since install_hooks_file adds an empty object.
  if (hooks == document.end()) return std::nullopt;
  // This is the same test write_into makes, so a condition added to one belongs in the other.
  for (const auto& [event, entry] : managed_entries(context, agent)) {
    auto member = hooks->find(event);
    if (member != hooks->end() && !member->is_array()) {
      return fmt::format("its \"hooks.{}\" member is not a JSON array", event);
    }
  }
  return std::nullopt;
}

// The merge happens in memory, and the merged text reaches the disk only in the final
// originals::write. A failure before that leaves the file unmerged. `adjust` is called without a
// test, so it must hold a callable: an empty std::function throws.
InstallResult<bool> install_hooks_file(const core::project_file::Root& root, const InstallContext& context,
                                       const HookAgent& agent, std::string_view relative,
                                       std::vector<std::string>& warnings,
                                       const std::function<void(nlohmann::json& document)>& adjust) {
  auto target = target_in(root, relative);
  if (!target) return install_failure(target.error());
  auto document = core::json_file::read_json_or_backup(*target, warnings);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(fmt::format("{} root must be an object", relative)));
  }
  if (!document->contains("hooks")) (*document)["hooks"] = nlohmann::json::object();
  if (!(*document)["hooks"].is_object()) return install_failure(InstallError::serialize("hooks must be an object"));
  // The merge comes after this, so managed entries go into hooks as `adjust` leaves it. The type
  // check is already past, so `adjust` must keep hooks an object.
  adjust(*document);
  if (auto merged = write_into(context, agent, (*document)["hooks"]); !merged) return install_failure(merged.error());
  auto text = core::json_file::pretty_text(*document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  return originals::write(context.project_id, root, relative, *text, originals::Kind::Json,
                          core::project_file::Privacy::Shared);
}

}  // namespace claude

namespace cursor {

// For project p1 the opening marker reads quorvane-managed-start v=1 project=p1 inside an HTML
// comment. The text depends only on the project id and the hooks with their order, so an unchanged
// context renders the same block.
std::string render_rules_block(const InstallContext& context) {
  std::string out = fmt::format("{} v={} project={} -->\n", "<!-- quorvane-managed-start", 1, context.project_id);
  out += "# Quorvane integration rules\n\n";
  out += fmt::format(
      "This file is managed by the Quorvane app for project `{}`. Quorvane also installs Cursor hooks "
      "(`.cursor/hooks.json`): at the start of a session they hand you the project's context, and after each tool "
      "call the rules tied to the file it touched. Cursor reads hook context only after a tool runs, so call the "
      "tools below before you act.\n\n",
      context.project_id);
  out += "## When to call Quorvane tools\n\n";
  // Each hook gives one bullet, in the context's order; stop, for example, names
  // quorvane_run_drift_check. A hook listed twice gives two bullets.
  for (const CanonicalHook& hook : context.hooks) {
    const auto row = std::find_if(std::begin(kRulesRows), std::end(kRulesRows),
                                  [&](const RulesRow& candidate) { return candidate.event == hook.event; });
    // An event without a row still gets a general bullet, so no hook drops out of the rules
    // unnoticed. Adding a row to kRulesRows gives it a tool of its own.
    if (row != std::end(kRulesRows)) {
      out += fmt::format("- **{}** \u2014 call the `{}` MCP tool ({}).\n", row->moment, row->tool, row->purpose);
    } else {
      out += fmt::format("- **At the `{}` agent event** \u2014 consult the Quorvane app for which MCP tool to call.\n",
                         hook.event);
    }
  }
  out +=
      "\nTreat these tools as part of your standard workflow. The Quorvane app uses the resulting MCP calls to track "
      "session state, capture user intent, validate actions against project constraints, and coordinate with the IDE.\n";
  out += "<!-- quorvane-managed-end -->";
  return out;
}

// These entries carry the _quorvane tag, which the managed entries in namespace claude lack.
// is_client_entry demands the tag and claude::entry_is_quorvane refuses it, so neither test claims
// the other's entries.
std::vector<std::pair<std::string, nlohmann::json>> client_entries(std::string_view project_id) {
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  // The first pair spells out its type because the second, a bare brace list, gives the compiler
  // nothing to deduce one from.
  for (const auto& [event, client_event] : {std::pair<std::string_view, std::string_view>{"sessionStart", "session-start"},
                                           {"postToolUse", "post-tool-use"}}) {
    entries.emplace_back(event, nlohmann::json{{"_quorvane", true},
                                               {"command", hook_command::client_command("cursor", client_event, project_id)},
                                               {"type", "command"}});
  }
  return entries;
}

// The tag and the command must both match: a tag on some other command, or the client's command
// without the tag, gives false. A non-empty agent limits the match to that agent's client
// commands, while an empty one lets envelope commands through too.
bool is_client_entry(const nlohmann::json& entry, std::string_view agent) {
  if (!entry.is_object()) return false;
  auto tag = entry.find("_quorvane");
  if (tag == entry.end() || !tag->is_boolean() || !tag->get<bool>()) return false;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  return hook_command::is_own_command(command->get_ref<const std::string&>(), agent);
}

}  // namespace cursor

}  // namespace quorvane::integrations::hook_templates
