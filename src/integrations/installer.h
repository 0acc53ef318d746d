// What every agent installer shares: the agent ids, the installer table of operations, the
// context an installer is handed, its reports and its error.
//
// Agents parse from their text ids exactly ("claude-code", "codex", "cursor"); anything else is
// the error "unknown agent id: {}". JSON carries the text id, log fields and error texts the
// variant name (ClaudeCode, Codex, Cursor). Installers hold no state: each is a table of five
// plain functions. An install writes only what carries the application's markers and leaves
// the rest of every file as the user wrote it; problems it can live with become report
// warnings, anything else ends it with an InstallError (every file already written is whole;
// run_install puts the files back as they were). Before it writes anything an install checks every file it merges
// into (check_targets, check_mergeable), so a file of the user's it cannot merge into ends it
// with the project as it was, refused by name with what to do. Every file is reached through project_file: a project folder that
// is gone is RootMissing, a target the helpers will not touch (a pipe, a link out of the
// project, a read-only file, a file too large or too deep, a repeated member, unpaired
// markers) is Refused, and neither changes anything. Installers write under the project's
// lock only when their caller holds it (run_install, run_uninstall).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/project_file.h"
#include "core/error.h"

namespace quorvane::integrations {

enum class AgentId { ClaudeCode, Codex, Cursor };

std::string_view agent_text_id(AgentId id);
std::string_view agent_variant_name(AgentId id);
Result<AgentId> parse_agent_id(std::string_view text);

enum class TargetKind { McpConfig, HookConfig, Rules };

struct TargetPath {
  std::filesystem::path path;
  TargetKind kind;
};

struct CanonicalHook {
  std::string event;  // "session_start", "user_prompt_submit", ...
};

struct InstallContext {
  std::string project_id;
  std::filesystem::path project_root;
  std::string mcp_token;
  std::vector<CanonicalHook> hooks;
  uint16_t mcp_port = 0;
  // The hook client the installed hook entries run (hook_command::default_client for the
  // running application).
  std::filesystem::path hook_client;
  // The session digest as it stands, for the session-start envelope: with it the envelope is
  // written once with its real text. Without it an existing envelope is left as it is (the
  // digest rebuild keeps it current) and only a missing one gets the placeholder.
  std::optional<std::string> session_digest = std::nullopt;
  // Whether to write the user's personal approval of the project's MCP server where the agent
  // documents an uncommitted place for it (Claude Code's `.claude/settings.local.json`).
  bool approve_mcp = false;
};

// notes: what the install wrote beyond the agent's files (a personal approval) and the
// one-time steps left to the user, each a plain sentence with the exact action.
struct InstallReport {
  AgentId agent_id;
  std::vector<std::filesystem::path> files_written;
  bool gitignore_updated = false;
  std::vector<std::string> warnings;
  std::vector<std::string> notes = {};
};

struct UninstallReport {
  AgentId agent_id;
  std::vector<std::filesystem::path> files_modified;
  bool gitignore_cleaned = false;
  std::vector<std::string> warnings;
};

struct AgentDetection {
  bool detected = false;
  std::vector<std::filesystem::path> detected_paths;
  std::optional<std::string> note;
};

class InstallError {
 public:
  enum class Kind { PermissionDenied, Io, Serialize, NoProjectDir, Refused, RootMissing };

  // `os_error`: the system's error number, when it gave one.
  static InstallError io(std::filesystem::path path, std::string detail, int os_error = 0);
  static InstallError serialize(std::string message);
  static InstallError no_project_dir(AgentId agent);
  static InstallError refused(std::filesystem::path path, std::string detail);
  // Io, PermissionDenied, Refused, RootMissing as they are; a Malformed reader error becomes
  // Serialize.
  static InstallError from_file(const core::atomic_write::FileError& error);

  Kind kind() const { return kind_; }
  // A write the file system refused for want of space (ENOSPC, EDQUOT): the user's to mend.
  bool out_of_space() const { return is_out_of_space_errno(os_error_); }
  // "permission denied writing to {path}: {}", "io error at {path}: {}" (quoted path),
  // "serialize error: {}", "agent {Variant} requires a project directory",
  // "refusing to use {path}: {}" (quoted path), "project root not accessible: {path} ({})".
  std::string display() const;

 private:
  InstallError(Kind kind, std::filesystem::path path, std::string detail, int os_error = 0)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)), os_error_(os_error) {}
  Kind kind_;
  std::filesystem::path path_;
  std::string detail_;
  int os_error_ = 0;
};

template <typename T>
using InstallResult = std::expected<T, InstallError>;

inline std::unexpected<InstallError> install_failure(InstallError error) {
  return std::unexpected<InstallError>(std::move(error));
}

// The installer interface: one table per agent.
struct AgentInstaller {
  AgentId (*id)();
  std::vector<TargetPath> (*target_paths)(const std::filesystem::path& root);
  InstallResult<InstallReport> (*install)(const InstallContext& context);
  InstallResult<UninstallReport> (*uninstall)(const InstallContext& context);
  AgentDetection (*detect)(const std::filesystem::path& root);
};

// The project folder of the context; RootMissing when it is gone.
InstallResult<core::project_file::Root> open_root(const InstallContext& context);

// A target under the root; a Refused or Io error when it cannot be used.
InstallResult<core::project_file::Target> target_in(const core::project_file::Root& root, std::string_view relative);

// Checks, before anything is written, every file an install will replace (core::project_file::check):
// the first refusal ends the install with the project as it was.
InstallResult<void> check_targets(const core::project_file::Root& root, std::span<const std::string_view> relatives);

// Whether an install or uninstall goes on past a problem with a warning: a file it will not
// touch (Refused) or cannot parse (Serialize). A failed write or removal is no such problem: it
// ends the operation, and what the operation changed is put back.
bool can_go_on_past(const InstallError& error);

// A file of the user's that an install cannot merge into, as a Refused error that names it and
// says what to do: "refusing to use {path}: {problem}; fix the file or move it aside, then install
// again".
InstallError unmergeable(const core::project_file::Target& target, std::string_view problem);

// How an install treats a JSON file that does not parse: set aside as a backup and taken as
// empty (the agents' shared configuration files), or refused (a file the user keeps for
// themselves).
enum class Malformed { SetAside, Refuse };

// The document an install will merge into, read before anything is written: none when the file
// is missing, or does not parse and will be set aside. A file the install cannot use (not UTF-8,
// a repeated member, nested too deep, or with Malformed::Refuse not JSON) is unmergeable;
// `check` names a structure problem the install cannot merge around ("its root is not an
// object", ...), which is unmergeable as well. Nothing is changed.
using StructureCheck = std::function<std::optional<std::string>(const nlohmann::json& document)>;
InstallResult<void> check_mergeable(const core::project_file::Root& root, std::string_view relative, Malformed malformed,
                                    const StructureCheck& check);

// The structure problem of a document whose root must be an object, and each named member of
// that object, when present, an object: "its root is not a JSON object", "its \"{member}\" member
// is not a JSON object".
std::optional<std::string> object_problem(const nlohmann::json& document, std::initializer_list<std::string_view> members = {});

// A target's text read for an uninstall.
struct UninstallRead {
  core::project_file::Target target;
  std::string text;
};

// An uninstall never fails on what it reads: none when the file is missing, or when it cannot
// be used, which adds the warning "could not read {path}: {reason}" or, for a target the
// helpers refuse, "{refusal}; left untouched".
std::optional<UninstallRead> read_for_uninstall(const core::project_file::Root& root, std::string_view relative,
                                                std::vector<std::string>& warnings);

// The same for a JSON file: text that is not JSON adds "{path} unparseable; left untouched",
// a refused document (a repeated member, nesting too deep) "{refusal}; left untouched".
struct UninstallDocument {
  core::project_file::Target target;
  nlohmann::json document;
};
std::optional<UninstallDocument> read_json_for_uninstall(const core::project_file::Root& root, std::string_view relative,
                                                         std::vector<std::string>& warnings);

// Pretty JSON (sorted keys) through core::project_file::write.
InstallResult<void> write_document(const core::project_file::Target& target, const nlohmann::json& document,
                                   core::project_file::Privacy privacy);

// An uninstall's write of what is left of a JSON file: the user's own bytes back when it says
// what they had, the file gone when the application created it and nothing is left
// (originals::finish); true when the file changed.
// `strip` takes the application's entries out of a document (as the uninstall did to this
// one): the file's first state stripped the same way tells a teammate's committed entries,
// which stay, from this install's (originals::finish).
InstallResult<bool> finish_document(std::string_view project_id, const core::project_file::Root& root,
                                    std::string_view relative, const nlohmann::json& document,
                                    const std::function<void(nlohmann::json&)>& strip = {});

// Keys in the order the reports define; paths as strings.
void to_json(nlohmann::ordered_json& out, const InstallReport& report);
void to_json(nlohmann::ordered_json& out, const UninstallReport& report);
void to_json(nlohmann::ordered_json& out, const AgentDetection& detection);

// The current UTC time, RFC 3339 with whole seconds and "Z".
std::string utc_now_rfc3339();

// `relative` under `root` and under the user's home folder (when known), in that order, for
// every entry whose metadata can be read.
std::vector<std::filesystem::path> existing_paths(const std::filesystem::path& root, std::string_view relative);

// An agent's detection by its folder: detected exactly while existing_paths finds `relative`.
AgentDetection detect_by_paths(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorvane::integrations
