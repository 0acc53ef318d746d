// The desktop commands the user interface invokes by name.
//
// The table is the one list of the commands the page may invoke: the eighteen of the desktop shell
// and list_subfolders, the page's own folder chooser where the desktop has no dialog. dispatch
// looks the name up among them (exactly, case-sensitively: anything else is "Command {} not
// found"), takes the command's parameters in the body's own order (wire arguments from the JSON
// object by their camelCase names, the rest from the context), runs the body and answers its JSON
// result or its one-line error text. A missing wire argument is "invalid args `{key}` for command
// `{name}`: command {name} missing required key {key}"; one of the wrong type names the JSON type
// it found; `fields` of "log_from_frontend" and `path` and `showHidden` of "list_subfolders" may be
// missing or null; extra members are ignored. A context member the command needs but the
// application did not register is "state `{key}` is not registered for command `{name}`", a fault
// of start-up rather than of the call. The table says which commands the shell would run as tasks;
// callers of dispatch (the HTTP bridge) already run off the network threads, so dispatch runs every
// body on the calling thread. It keeps no state and logs nothing itself, neither arguments nor
// results (some carry tokens).
//
// The sign-in commands belong to the sign-in subsystem and the codebase scan to project
// scanning; both are reached through the context and answer "{command} is not available in
// this build" when not wired.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "desktop/folder_commands.h"
#include "desktop/status_commands.h"
#include "shell/shell.h"
#include "shell/updater.h"

#include "app/state_handle.h"

namespace quorvane::desktop {

// The bodies of the sign-in and session-token commands.
struct SessionCommands {
  std::function<Status(const app::StateHandle&, const std::string& token)> store_session_token;
  std::function<Result<std::optional<std::string>>(const app::StateHandle&)> get_session_token;
  std::function<Status(const app::StateHandle&)> clear_session_token;
  std::function<Result<std::string>(const app::StateHandle&)> refresh_session_token;
  // Null once signed in, or the sign-in address when the sign-in goes on after the answer.
  std::function<Result<nlohmann::ordered_json>(shell::Shell&, const app::StateHandle&)> clerk_oauth_login;
};

// What the application registered for the commands. Keys in error texts: `app` (the shell with
// its dialogs, events, updater and restart), `state`, `sidecarManager`, `pending`.
struct CommandContext {
  shell::Shell* app = nullptr;
  std::shared_ptr<const shell::updater::Updater> updater;
  std::function<void()> restart;
  app::StateHandle state;
  std::shared_ptr<desktop::SidecarControl> sidecar_manager;
  std::shared_ptr<shell::updater::PendingUpdate> pending;
  desktop::ScanCodebase scan_codebase;
  SessionCommands session;
};

enum class Runs { Inline, Task };

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// The progress channel of "install_update": one JSON message at a time, in order.
using Channel = std::function<void(const nlohmann::ordered_json& message)>;

// One invocation's arguments as a body takes them (defined with the table).
class CommandCall;

struct CommandInfo {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(const CommandContext&, const CommandCall&, const Channel&);
};

// The commands in registration order: the one list of the names the page may invoke.
std::span<const CommandInfo> commands();
const CommandInfo* find_command(std::string_view name);

CommandResult dispatch(const CommandContext& context, std::string_view name, const nlohmann::json& args,
                       const Channel& channel = {});

// Whether a command's error text says that this machine lacks what the command needs (the
// desktop has no folder dialog, the build has no update address) rather than that the call
// went wrong: the page then offers what it can instead.
bool names_missing_facility(std::string_view error);

}  // namespace quorvane::desktop
