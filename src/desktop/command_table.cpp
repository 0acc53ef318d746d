/*
 * Maps the command names a page may invoke to the functions that carry them out. dispatch looks
 * the name up in a fixed table, wraps the JSON arguments in a CommandCall and runs the command's
 * body. A body first takes its parameters and the facilities it needs from the context, ending
 * with a text error at the first one it cannot take, then calls the desktop, session or workflow
 * function. Results come back as ordered JSON, with null standing for success without a value, and
 * errors as plain text.
 */
#include "desktop/command_table.h"

#include <array>

#include <fmt/format.h>

#include "desktop/update_commands.h"
#include "shell/dialogs.h"
#include "workflows/ipc.h"

namespace quorvane::desktop {

// The invocation as a command's body takes its parameters from it.
class CommandCall {
 public:
  // A parameter that could not be taken; the call ends before the body runs.
  struct Refusal {
    // The complete message; TAKE returns it unchanged as the command's error.
    std::string text;
  };
  template <typename T>
  using Taken = std::expected<T, Refusal>;

  // Copies nothing: both the name and the arguments must outlive this object. dispatch meets that
  // by building it as a temporary for a single body call.
  CommandCall(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // Strict about type: a null or a number is refused as a wrong type, not treated as missing,
  // while an empty string is accepted.
  Taken<std::string> text(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(missing(key));
    if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
    return value->get<std::string>();
  }

  // Present and not null; the value itself is not read.
  Taken<bool> present(std::string_view key) const {
    auto value = member(key);
    if (!value) return std::unexpected(missing(key));
    if (value->is_null()) return std::unexpected(wrong_type(key, *value, "a channel"));
    return true;
  }

  // Absent or null give none.
  Taken<std::optional<std::string>> optional_text(std::string_view key) const {
    auto value = member(key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return std::unexpected(wrong_type(key, *value, "a string"));
    return std::optional<std::string>(value->get<std::string>());
  }

  // Absent or null give false.
  Taken<bool> flag(std::string_view key) const {
    auto value = member(key);
    if (!value || value->is_null()) return false;
    if (!value->is_boolean()) return std::unexpected(wrong_type(key, *value, "a boolean"));
    return value->get<bool>();
  }

  // Cannot refuse: any JSON type is accepted and copied out as it is, so the receiver has to cope
  // with its shape.
  std::optional<nlohmann::json> optional_json(std::string_view key) const {
    auto value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    return *value;
  }

  // Checks a facility of the application, not an argument from the page. `key` serves only to name
  // it in the message; a null pointer ends the command before the body can dereference it.
  template <typename T>
  Taken<T*> managed(T* value, std::string_view key) const {
    if (!value) return std::unexpected(Refusal{fmt::format("state `{}` is not registered for command `{}`", key, command_)});
    return value;
  }

 private:
  // The pointer leads into args_ and is not owned. Arguments that are not an object, null for
  // instance, behave like an object with no keys: required parameters are reported missing and
  // optional ones take their defaults.
  const nlohmann::json* member(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  // For key "path" of `set_project_path` this reads: invalid args `path` for command
  // `set_project_path`: command set_project_path missing required key path.
  Refusal missing(std::string_view key) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                               command_, key)};
  }
  // Names the JSON type and leaves the value out, so a token of the wrong type is not echoed. The
  // number 5 given for a text gives "invalid type: number, expected a string".
  Refusal wrong_type(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                               value.type_name(), expected)};
  }

  std::string_view command_;
  const nlohmann::json& args_;
};

namespace {

CommandResult error_text(const QuorvaneError& error) { return std::unexpected(error.display()); }

// For commands that succeed without a value: the page receives null.
CommandResult done(const Status& status) {
  if (!status) return error_text(status.error());
  return nlohmann::ordered_json(nullptr);
}

// T needs a JSON conversion, either built into nlohmann::json or a to_json found beside the type.
template <typename T>
CommandResult answer(const Result<T>& result) {
  if (!result) return error_text(result.error());
  return nlohmann::ordered_json(*result);
}

// Overload resolution prefers this more specialized form when the result holds an optional. It
// separates three cases: an error gives text, an empty optional gives null, and a value is
// converted.
template <typename T>
CommandResult answer(const Result<std::optional<T>>& result) {
  if (!result) return error_text(result.error());
  if (!*result) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(**result);
}

// Used when a session function in the context is empty. The bodies test for that after taking
// their parameters, so a bad argument is reported ahead of a missing function.
CommandResult not_available(std::string_view name) {
  return std::unexpected(fmt::format("{} is not available in this build", name));
}

// Declares `var` as a reference into a local expected, or returns the refusal from the enclosing
// function. It expands to several statements, so it cannot be the unbraced body of an if, and each
// name can be taken once per scope. The order of TAKE lines in a body decides which problem is
// reported when several apply.
#define TAKE(var, expr)                                              \
  auto var##_taken = (expr);                                         \
  if (!var##_taken) return std::unexpected(var##_taken.error().text); \
  auto& var = *var##_taken

// ---- The bodies, one per command -------------------------------------------------------------

const app::StateHandle* command_state_of(const CommandContext& c) { return c.state ? &c.state : nullptr; }

CommandResult run_select_project_directory(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(app, a.managed(c.app, "app"));
  return answer(desktop::select_project_directory(*app));
}

CommandResult run_novicoder_scan_codebase(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(path, a.text("path"));
  return answer(desktop::novicoder_scan_codebase(path, c.scan_codebase));
}

// Both texts are taken before the state, so a call without "path" is told so even when no state is
// registered.
CommandResult run_set_project_path(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(project_id, a.text("projectId"));
  TAKE(path, a.text("path"));
  TAKE(state, a.managed(command_state_of(c), "state"));
  return answer(desktop::set_project_path(*state, project_id, path));
}

CommandResult run_stop_sidecar(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(sidecar, a.managed(c.sidecar_manager.get(), "sidecarManager"));
  return done(desktop::stop_sidecar(*sidecar));
}

// Here the state comes before the token: with both absent, the error names the state.
CommandResult run_store_session_token(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  TAKE(token, a.text("token"));
  if (!c.session.store_session_token) return not_available("store_session_token");
  return done(c.session.store_session_token(*state, token));
}

CommandResult run_get_session_token(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  if (!c.session.get_session_token) return not_available("get_session_token");
  return answer(c.session.get_session_token(*state));
}

CommandResult run_clear_session_token(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  if (!c.session.clear_session_token) return not_available("clear_session_token");
  return done(c.session.clear_session_token(*state));
}

CommandResult run_refresh_session_token(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  if (!c.session.refresh_session_token) return not_available("refresh_session_token");
  return answer(c.session.refresh_session_token(*state));
}

CommandResult run_clerk_oauth_login(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(app, a.managed(c.app, "app"));
  TAKE(state, a.managed(command_state_of(c), "state"));
  if (!c.session.clerk_oauth_login) return not_available("clerk_oauth_login");
  return answer(c.session.clerk_oauth_login(*app, *state));
}

// Uses nothing from the context, so the page can log even when no state or app is registered.
// "fields" is optional and passed on in whatever shape it came.
CommandResult run_log_from_frontend(const CommandContext&, const CommandCall& a, const Channel&) {
  TAKE(level, a.text("level"));
  TAKE(target, a.text("target"));
  TAKE(message, a.text("message"));
  desktop::log_from_frontend(level, target, message, a.optional_json("fields"));
  return nlohmann::ordered_json(nullptr);
}

CommandResult run_export_diagnostic_logs(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(app, a.managed(c.app, "app"));
  return answer(desktop::export_diagnostic_logs(*app));
}

CommandResult run_get_health_status(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  TAKE(sidecar, a.managed(c.sidecar_manager.get(), "sidecarManager"));
  // The status is not a Result, so it is converted directly; past the two checks above, this
  // command has no error of its own to return.
  return nlohmann::ordered_json(desktop::get_health_status(*state, *sidecar));
}

CommandResult run_set_active_project(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(app, a.managed(c.app, "app"));
  TAKE(state, a.managed(command_state_of(c), "state"));
  TAKE(project_id, a.text("projectId"));
  // `app` is a reference to a local pointer; capturing it by value copies the pointer, so the
  // callback does not depend on this function's locals. It does still need the app itself to be
  // alive when it is called.
  workflows::ipc::Emit emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
    return app->emit(event, payload);
  };
  return done(workflows::ipc::set_active_project(*state, project_id, emit));
}

CommandResult run_clear_active_project(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  workflows::ipc::clear_active_project(*state);
  return nlohmann::ordered_json(nullptr);
}

CommandResult run_get_local_api_token(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  return nlohmann::ordered_json(desktop::get_local_api_token(*state));
}

CommandResult run_get_api_base(const CommandContext& c, const CommandCall& a, const Channel&) {
  TAKE(state, a.managed(command_state_of(c), "state"));
  return answer(desktop::get_api_base(*state));
}

CommandResult run_check_for_update(const CommandContext& c, const CommandCall& a, const Channel&) {
  // The key only labels the refusal: a missing updater is reported as state `app`.
  TAKE(updater, a.managed(c.updater.get(), "app"));
  TAKE(pending, a.managed(c.pending.get(), "pending"));
  return answer(desktop::check_for_update(*updater, *pending));
}

CommandResult run_install_update(const CommandContext& c, const CommandCall& a, const Channel& channel) {
  TAKE(updater, a.managed(c.updater.get(), "app"));
  TAKE(pending, a.managed(c.pending.get(), "pending"));
  // "onEvent" must be there and not null, but its value is not used. Events travel through the
  // `channel` that dispatch was given.
  TAKE(channel_given, a.present("onEvent"));
  (void)channel_given;
  // Captures the channel by reference, so `send` is valid only while this call runs. With an empty
  // channel the progress events are dropped and the installation still goes ahead.
  auto send = [&channel](const shell::updater::DownloadEvent& event) {
    if (channel) channel(nlohmann::ordered_json(event));
  };
  return done(desktop::install_update(*updater, *pending, send, c.restart));
}

CommandResult run_list_subfolders(const CommandContext&, const CommandCall& a, const Channel&) {
  // An absent or null path is passed on as an empty optional, leaving the starting folder to
  // list_subfolders; an empty string is passed on as a given path.
  TAKE(path, a.optional_text("path"));
  TAKE(show_hidden, a.flag("showHidden"));
  return answer(desktop::list_subfolders(path, show_hidden));
}

#undef TAKE

// Every command the page may invoke, in registration order: the one list of their names.
constexpr std::array<CommandInfo, 19> kCommands = {{
    {"select_project_directory", Runs::Task, &run_select_project_directory},
    {"novicoder_scan_codebase", Runs::Task, &run_novicoder_scan_codebase},
    {"set_project_path", Runs::Inline, &run_set_project_path},
    {"stop_sidecar", Runs::Inline, &run_stop_sidecar},
    {"store_session_token", Runs::Inline, &run_store_session_token},
    {"get_session_token", Runs::Inline, &run_get_session_token},
    {"clear_session_token", Runs::Inline, &run_clear_session_token},
    {"refresh_session_token", Runs::Task, &run_refresh_session_token},
    {"clerk_oauth_login", Runs::Task, &run_clerk_oauth_login},
    {"log_from_frontend", Runs::Inline, &run_log_from_frontend},
    {"export_diagnostic_logs", Runs::Task, &run_export_diagnostic_logs},
    {"get_health_status", Runs::Inline, &run_get_health_status},
    {"set_active_project", Runs::Task, &run_set_active_project},
    {"clear_active_project", Runs::Task, &run_clear_active_project},
    {"get_local_api_token", Runs::Inline, &run_get_local_api_token},
    {"get_api_base", Runs::Inline, &run_get_api_base},
    {"check_for_update", Runs::Task, &run_check_for_update},
    {"install_update", Runs::Task, &run_install_update},
    {"list_subfolders", Runs::Inline, &run_list_subfolders},
}};

}  // namespace

// The table has static storage, so the span, and the pointers find_command returns, stay valid for
// the whole run.
std::span<const CommandInfo> commands() { return kCommands; }

// Exact, case-sensitive match by a linear scan; null means the name is not in the table.
const CommandInfo* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// The body runs right here on the calling thread. The entry's Runs value is not consulted, so a
// caller that wants Task commands run elsewhere has to look it up with find_command and arrange
// that before calling.
CommandResult dispatch(const CommandContext& context, std::string_view name, const nlohmann::json& args,
                       const Channel& channel) {
  const CommandInfo* command = find_command(name);
  if (!command) return std::unexpected(fmt::format("Command {} not found", name));
  return command->body(context, CommandCall(command->name, args), channel);
}

// Errors reach the caller as text only, so the two cases are recognized by comparing the whole
// string. The folder dialog's message is first put through display(), as error_text does for
// errors, while the update message is compared as it stands. Text added around either one stops
// the match.
bool names_missing_facility(std::string_view error) {
  return error == QuorvaneError::shell(std::string(shell::kNoFolderDialog)).display() ||
         error == desktop::kUpdateChecksNotConfigured;
}

}  // namespace quorvane::desktop
