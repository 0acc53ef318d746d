#include "desktop/command_table.h"

#include <array>

#include <fmt/format.h>

#include "desktop/update_commands.h"
#include "services/ipc.h"

namespace quorvane::desktop {

namespace {

constexpr std::array<CommandInfo, 18> kCommands = {{
    {"select_project_directory", Runs::Task},
    {"novicoder_scan_codebase", Runs::Task},
    {"set_project_path", Runs::Inline},
    {"stop_sidecar", Runs::Inline},
    {"store_session_token", Runs::Inline},
    {"get_session_token", Runs::Inline},
    {"clear_session_token", Runs::Inline},
    {"refresh_session_token", Runs::Task},
    {"clerk_oauth_login", Runs::Task},
    {"log_from_frontend", Runs::Inline},
    {"export_diagnostic_logs", Runs::Task},
    {"get_health_status", Runs::Inline},
    {"set_active_project", Runs::Task},
    {"clear_active_project", Runs::Task},
    {"get_local_api_token", Runs::Inline},
    {"get_api_base", Runs::Inline},
    {"check_for_update", Runs::Task},
    {"install_update", Runs::Task},
}};

// A parameter that could not be taken; the call ends before the body runs.
struct Refusal {
  std::string text;
};

template <typename T>
using Taken = std::expected<T, Refusal>;

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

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

  std::optional<nlohmann::json> optional_json(std::string_view key) const {
    auto value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    return *value;
  }

  template <typename T>
  Taken<T*> managed(T* value, std::string_view key) const {
    if (!value) return std::unexpected(Refusal{fmt::format("state `{}` is not registered for command `{}`", key, command_)});
    return value;
  }

 private:
  const nlohmann::json* member(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Refusal missing(std::string_view key) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command_,
                               command_, key)};
  }
  Refusal wrong_type(std::string_view key, const nlohmann::json& value, std::string_view expected) const {
    return Refusal{fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected {}", key, command_,
                               value.type_name(), expected)};
  }

  std::string_view command_;
  const nlohmann::json& args_;
};

CommandResult error_text(const QuorvaneError& error) { return std::unexpected(error.display()); }

CommandResult done(const Status& status) {
  if (!status) return error_text(status.error());
  return nlohmann::ordered_json(nullptr);
}

template <typename T>
CommandResult answer(const Result<T>& result) {
  if (!result) return error_text(result.error());
  return nlohmann::ordered_json(*result);
}

template <typename T>
CommandResult answer(const Result<std::optional<T>>& result) {
  if (!result) return error_text(result.error());
  if (!*result) return nlohmann::ordered_json(nullptr);
  return nlohmann::ordered_json(**result);
}

CommandResult not_available(std::string_view name) {
  return std::unexpected(fmt::format("{} is not available in this build", name));
}

#define TAKE(var, expr)                                              \
  auto var##_taken = (expr);                                         \
  if (!var##_taken) return std::unexpected(var##_taken.error().text); \
  auto& var = *var##_taken

CommandResult run(const CommandContext& c, std::string_view name, const Args& a, const Channel& channel) {
  auto* state_ptr = c.state ? &c.state : nullptr;
  if (name == "select_project_directory") {
    TAKE(app, a.managed(c.app, "app"));
    return answer(ipc::select_project_directory(*app));
  }
  if (name == "novicoder_scan_codebase") {
    TAKE(path, a.text("path"));
    return answer(ipc::novicoder_scan_codebase(path, c.scan_codebase));
  }
  if (name == "set_project_path") {
    TAKE(project_id, a.text("projectId"));
    TAKE(path, a.text("path"));
    return done(ipc::set_project_path(project_id, path));
  }
  if (name == "stop_sidecar") {
    TAKE(sidecar, a.managed(c.sidecar_manager.get(), "sidecarManager"));
    return done(ipc::stop_sidecar(*sidecar));
  }
  if (name == "store_session_token") {
    TAKE(state, a.managed(state_ptr, "state"));
    TAKE(token, a.text("token"));
    if (!c.session.store_session_token) return not_available(name);
    return done(c.session.store_session_token(*state, token));
  }
  if (name == "get_session_token") {
    TAKE(state, a.managed(state_ptr, "state"));
    if (!c.session.get_session_token) return not_available(name);
    return answer(c.session.get_session_token(*state));
  }
  if (name == "clear_session_token") {
    TAKE(state, a.managed(state_ptr, "state"));
    if (!c.session.clear_session_token) return not_available(name);
    return done(c.session.clear_session_token(*state));
  }
  if (name == "refresh_session_token") {
    TAKE(state, a.managed(state_ptr, "state"));
    if (!c.session.refresh_session_token) return not_available(name);
    return answer(c.session.refresh_session_token(*state));
  }
  if (name == "clerk_oauth_login") {
    TAKE(app, a.managed(c.app, "app"));
    TAKE(state, a.managed(state_ptr, "state"));
    if (!c.session.clerk_oauth_login) return not_available(name);
    return done(c.session.clerk_oauth_login(*app, *state));
  }
  if (name == "log_from_frontend") {
    TAKE(level, a.text("level"));
    TAKE(target, a.text("target"));
    TAKE(message, a.text("message"));
    ipc::log_from_frontend(level, target, message, a.optional_json("fields"));
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "export_diagnostic_logs") {
    TAKE(app, a.managed(c.app, "app"));
    return answer(logging::export_::export_diagnostic_logs(*app));
  }
  if (name == "get_health_status") {
    TAKE(state, a.managed(state_ptr, "state"));
    TAKE(sidecar, a.managed(c.sidecar_manager.get(), "sidecarManager"));
    return nlohmann::ordered_json(ipc::get_health_status(*state, *sidecar));
  }
  if (name == "set_active_project") {
    TAKE(app, a.managed(c.app, "app"));
    TAKE(state, a.managed(state_ptr, "state"));
    TAKE(project_id, a.text("projectId"));
    ipc::Emit emit = [app](std::string_view event, const nlohmann::ordered_json& payload) {
      return app->emit(event, payload);
    };
    return done(ipc::set_active_project(*state, project_id, emit));
  }
  if (name == "clear_active_project") {
    TAKE(state, a.managed(state_ptr, "state"));
    ipc::clear_active_project(*state);
    return nlohmann::ordered_json(nullptr);
  }
  if (name == "get_local_api_token") {
    TAKE(state, a.managed(state_ptr, "state"));
    return nlohmann::ordered_json(ipc::get_local_api_token(*state));
  }
  if (name == "get_api_base") {
    TAKE(state, a.managed(state_ptr, "state"));
    return answer(ipc::get_api_base(*state));
  }
  if (name == "check_for_update") {
    TAKE(updater, a.managed(c.updater.get(), "app"));
    TAKE(pending, a.managed(c.pending.get(), "pending"));
    return answer(updater::check_for_update(*updater, *pending));
  }
  if (name == "install_update") {
    TAKE(updater, a.managed(c.updater.get(), "app"));
    TAKE(pending, a.managed(c.pending.get(), "pending"));
    TAKE(channel_given, a.present("onEvent"));
    (void)channel_given;
    auto send = [&channel](const updater::DownloadEvent& event) {
      if (channel) channel(nlohmann::ordered_json(event));
    };
    return done(updater::install_update(*updater, *pending, send, c.restart));
  }
  return std::unexpected(fmt::format("Command {} not found", name));
}

#undef TAKE

}  // namespace

std::span<const CommandInfo> commands() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

CommandResult dispatch(const CommandContext& context, std::string_view name, const nlohmann::json& args,
                       const Channel& channel) {
  if (!find_command(name)) return std::unexpected(fmt::format("Command {} not found", name));
  return run(context, name, Args(name, args), channel);
}

}  // namespace quorvane::desktop
