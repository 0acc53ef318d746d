/*
 * Turns agent ids, file errors and JSON documents into the shared results that agent installers
 * report. On the install side a project root is opened, relative paths are resolved to targets,
 * those targets are checked or test-parsed, and a document is rendered and written; a failure on
 * that path comes back as an InstallError, usually converted from a file error by from_file. The
 * uninstall readers instead turn a failure into a warning and an empty result, and finish_document
 * passes what is left to originals::finish. The checks must run before the first write, because
 * they only report and undo nothing. No state is kept between calls: the root, target and warning
 * list travel as arguments.
 */
#include "integrations/installer.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "core/dirs.h"
#include "core/json_file.h"
#include "integrations/originals.h"

namespace quorvane::integrations {

std::string_view agent_text_id(AgentId id) {
  switch (id) {
    case AgentId::ClaudeCode: return "claude-code";
    case AgentId::Codex: return "codex";
    case AgentId::Cursor: return "cursor";
  }
  // Reached only when id holds a value outside the three enumerators. With no default label, a
  // compiler that warns about unhandled enumerators can point here when an agent is added.
  return "claude-code";
}

std::string_view agent_variant_name(AgentId id) {
  switch (id) {
    case AgentId::ClaudeCode: return "ClaudeCode";
    case AgentId::Codex: return "Codex";
    case AgentId::Cursor: return "Cursor";
  }
  return "ClaudeCode";
}

// The comparison is exact and case-sensitive: "codex" parses, while "Codex", the variant name, is
// an error. These strings must stay in step with agent_text_id by hand, or an id written out could
// not be read back.
Result<AgentId> parse_agent_id(std::string_view text) {
  if (text == "claude-code") return AgentId::ClaudeCode;
  if (text == "codex") return AgentId::Codex;
  if (text == "cursor") return AgentId::Cursor;
  return fail(QuorvaneError::invalid(fmt::format("unknown agent id: {}", text)));
}

InstallError InstallError::io(std::filesystem::path path, std::string detail, int os_error) {
  return InstallError(Kind::Io, std::move(path), std::move(detail), os_error);
}

InstallError InstallError::serialize(std::string message) { return InstallError(Kind::Serialize, {}, std::move(message)); }

InstallError InstallError::no_project_dir(AgentId agent) {
  // The variant name travels in the detail field and the path stays empty; display puts that
  // detail into its sentence as the agent's name.
  return InstallError(Kind::NoProjectDir, {}, std::string(agent_variant_name(agent)));
}

InstallError InstallError::refused(std::filesystem::path path, std::string detail) {
  return InstallError(Kind::Refused, std::move(path), std::move(detail));
}

// Serialize has two sources: a Malformed file error converted by from_file, and a document that
// write_document or finish_document could not render. Both renderings fail before anything is
// written, so going on leaves no half-done file from that step.
bool can_go_on_past(const InstallError& error) {
  return error.kind() == InstallError::Kind::Refused || error.kind() == InstallError::Kind::Serialize;
}

// The system's error number is carried over for PermissionDenied and Io, and out_of_space depends
// on it; the other kinds get 0. A Malformed error also loses its path, so its displayed text holds
// the detail alone.
InstallError InstallError::from_file(const core::atomic_write::FileError& error) {
  using FileKind = core::atomic_write::FileError::Kind;
  switch (error.kind) {
    case FileKind::PermissionDenied:
      return InstallError(Kind::PermissionDenied, error.path, error.detail, error.error_number);
    case FileKind::Malformed: return serialize(error.detail);
    case FileKind::Refused: return refused(error.path, error.detail);
    case FileKind::RootMissing: return InstallError(Kind::RootMissing, error.path, error.detail);
    case FileKind::Io: break;
  }
  return io(error.path, error.detail, error.error_number);
}

std::string InstallError::display() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return fmt::format("permission denied writing to {}: {}", core::atomic_write::quoted_path(path_), detail_);
    case Kind::Io: return fmt::format("io error at {}: {}", core::atomic_write::quoted_path(path_), detail_);
    case Kind::Serialize: return fmt::format("serialize error: {}", detail_);
    case Kind::NoProjectDir: return fmt::format("agent {} requires a project directory", detail_);
    case Kind::Refused: return fmt::format("refusing to use {}: {}", core::atomic_write::quoted_path(path_), detail_);
    case Kind::RootMissing: return fmt::format("project root not accessible: {} ({})", path_.string(), detail_);
  }
  return detail_;
}

InstallResult<core::project_file::Root> open_root(const InstallContext& context) {
  auto root = core::project_file::Root::open(context.project_root);
  if (!root) return install_failure(InstallError::from_file(root.error()));
  return std::move(*root);
}

InstallResult<core::project_file::Target> target_in(const core::project_file::Root& root, std::string_view relative) {
  auto target = root.target(relative);
  if (!target) return install_failure(InstallError::from_file(target.error()));
  return std::move(*target);
}

// An empty list succeeds. The resolved targets are not handed back, so a caller that goes on to
// write has to resolve each path again.
InstallResult<void> check_targets(const core::project_file::Root& root, std::span<const std::string_view> relatives) {
  for (std::string_view relative : relatives) {
    auto target = target_in(root, relative);
    if (!target) return install_failure(target.error());
    if (auto usable = core::project_file::check(*target); !usable) return install_failure(InstallError::from_file(usable.error()));
  }
  return {};
}

InstallError unmergeable(const core::project_file::Target& target, std::string_view problem) {
  return InstallError::refused(target.path,
                               fmt::format("{}; fix the file or move it aside, then install again", problem));
}

InstallResult<void> check_mergeable(const core::project_file::Root& root, std::string_view relative, Malformed malformed,
                                    const StructureCheck& check) {
  auto target = target_in(root, relative);
  if (!target) return install_failure(target.error());
  auto text = core::project_file::read_text(*target);
  if (!text) {
    // The order of these tests matters: a refusal keeps its own wording, then bad encoding is
    // recognised by the text "UTF-8" in the reader's detail. If that wording changed, the error
    // would fall through to the plain conversion below and lose its advice to the user.
    if (text.error().kind == core::atomic_write::FileError::Kind::Refused) {
      return install_failure(InstallError::from_file(text.error()));
    }
    // Bytes that are not UTF-8 text are no JSON any agent reads; they are the user's to sort out.
    if (text.error().detail.find("UTF-8") != std::string::npos) {
      return install_failure(unmergeable(*target, "it is not UTF-8 text"));
    }
    return install_failure(InstallError::from_file(text.error()));
  }
  // An empty optional is a missing file, which merges trivially. A file that exists with no text
  // still goes on to the parser.
  if (!*text) return {};
  auto document = core::json_file::parse_config(**text);
  if (!document) {
    // Tested before the malformed mode, so a refused document ends the install even with SetAside;
    // only a plain parse failure may be set aside.
    if (document.error().kind == core::json_file::ConfigFault::Kind::Refused) {
      return install_failure(unmergeable(*target, document.error().message));
    }
    // Success without running the structure check, since there is no parsed document to give it.
    // The file itself is not moved here.
    if (malformed == Malformed::SetAside) return {};
    return install_failure(unmergeable(*target, fmt::format("it is not JSON ({})", document.error().message)));
  }
  // The check may be an empty function, and calling an empty std::function would throw.
  if (check) {
    if (auto problem = check(*document)) return install_failure(unmergeable(*target, *problem));
  }
  return {};
}

std::optional<std::string> object_problem(const nlohmann::json& document, std::initializer_list<std::string_view> members) {
  // This test has to come first: find on a JSON array simply returns end, so without it a root of
  // [] would pass as having no bad members.
  if (!document.is_object()) return std::string("its root is not a JSON object");
  for (std::string_view member : members) {
    auto found = document.find(std::string(member));
    // An absent member is fine, but a present null is not: with "hooks" required, {} passes while
    // {"hooks": null} and {"hooks": []} are reported.
    if (found != document.end() && !found->is_object()) {
      return fmt::format("its \"{}\" member is not a JSON object", member);
    }
  }
  return std::nullopt;
}

namespace {

void warn_unusable(const core::atomic_write::FileError& error, std::vector<std::string>& warnings) {
  if (error.kind == core::atomic_write::FileError::Kind::Refused) {
    warnings.push_back(fmt::format("{}; left untouched", error.display()));
  } else {
    warnings.push_back(fmt::format("could not read {}: {}", error.path.string(), error.detail));
  }
}

}  // namespace

std::optional<UninstallRead> read_for_uninstall(const core::project_file::Root& root, std::string_view relative,
                                                std::vector<std::string>& warnings) {
  auto target = root.target(relative);
  if (!target) {
    warn_unusable(target.error(), warnings);
    return std::nullopt;
  }
  auto text = core::project_file::read_text(*target);
  if (!text) {
    warn_unusable(text.error(), warnings);
    return std::nullopt;
  }
  // A missing file adds no warning, so a caller can tell it from an unusable one only by the
  // warning list.
  if (!*text) return std::nullopt;
  return UninstallRead{std::move(*target), std::move(**text)};
}

std::optional<UninstallDocument> read_json_for_uninstall(const core::project_file::Root& root, std::string_view relative,
                                                         std::vector<std::string>& warnings) {
  auto read = read_for_uninstall(root, relative, warnings);
  if (!read) return std::nullopt;
  auto document = core::json_file::parse_config(read->text);
  if (!document) {
    if (document.error().kind == core::json_file::ConfigFault::Kind::Refused) {
      // Wrapped in a FileError so that the warning reads the same as the one warn_unusable gives
      // for a refused target.
      warnings.push_back(fmt::format(
          "{}; left untouched", core::atomic_write::FileError::refused(read->target.path, document.error().message).display()));
    } else {
      warnings.push_back(fmt::format("{} unparseable; left untouched", read->target.path.string()));
    }
    return std::nullopt;
  }
  return UninstallDocument{std::move(read->target), std::move(*document)};
}

InstallResult<void> write_document(const core::project_file::Target& target, const nlohmann::json& document,
                                   core::project_file::Privacy privacy) {
  // Rendering comes before the write, so a document that cannot be rendered leaves the target as
  // it was.
  auto text = core::json_file::pretty_text(document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  if (auto written = core::project_file::write(target, *text, privacy); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

InstallResult<bool> finish_document(std::string_view project_id, const core::project_file::Root& root,
                                    std::string_view relative, const nlohmann::json& document,
                                    const std::function<void(nlohmann::json&)>& strip) {
  auto text = core::json_file::pretty_text(document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  originals::Strip strip_text;
  if (strip) {
    // Captures strip by reference, so this function is valid only during the call to finish below
    // and must not be stored. An empty result means the original could not be parsed or rendered
    // again.
    strip_text = [&strip](std::string_view original) -> std::optional<std::string> {
      auto parsed = core::json_file::parse_config(original);
      if (!parsed) return std::nullopt;
      strip(*parsed);
      // Rendered by the same function as the remaining document, so spacing does not count as a
      // difference: an original {"a":1} on one line and a remaining document with the same member
      // give identical text.
      auto stripped = core::json_file::pretty_text(*parsed);
      if (!stripped) return std::nullopt;
      return std::move(*stripped);
    };
  }
  return originals::finish(project_id, root, relative, *text, originals::Kind::Json, core::project_file::Privacy::Shared,
                           strip_text);
}

namespace {

nlohmann::ordered_json path_list(const std::vector<std::filesystem::path>& paths) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& path : paths) out.push_back(path.string());
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const InstallReport& report) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the keys in the output.
  out = nlohmann::ordered_json::object();
  out["agent_id"] = agent_text_id(report.agent_id);
  out["files_written"] = path_list(report.files_written);
  out["gitignore_updated"] = report.gitignore_updated;
  out["warnings"] = report.warnings;
  out["notes"] = report.notes;
}

void to_json(nlohmann::ordered_json& out, const UninstallReport& report) {
  out = nlohmann::ordered_json::object();
  out["agent_id"] = agent_text_id(report.agent_id);
  out["files_modified"] = path_list(report.files_modified);
  out["gitignore_cleaned"] = report.gitignore_cleaned;
  out["warnings"] = report.warnings;
}

void to_json(nlohmann::ordered_json& out, const AgentDetection& detection) {
  out = nlohmann::ordered_json::object();
  out["detected"] = detection.detected;
  out["detected_paths"] = path_list(detection.detected_paths);
  // The key is written even without a note, with the value null, so readers find the same three
  // keys each time.
  out["note"] = detection.note ? nlohmann::ordered_json(*detection.note) : nlohmann::ordered_json(nullptr);
}

std::string utc_now_rfc3339() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // A four-digit year gives 20 characters plus the terminating null, which fits with room to
  // spare.
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// If root is itself the home folder, an existing entry is listed twice. An absolute relative path
// would replace both bases, because of how the path operator / works.
std::vector<std::filesystem::path> existing_paths(const std::filesystem::path& root, std::string_view relative) {
  std::vector<std::filesystem::path> found;
  auto check = [&](const std::filesystem::path& candidate) {
    struct stat info {};
    // stat follows links, so a link whose destination is gone counts as absent, as does an entry
    // that cannot be reached for lack of permission.
    if (::stat(candidate.c_str(), &info) == 0) found.push_back(candidate);
  };
  check(root / relative);
  if (auto home = core::dirs::home_dir()) check(*home / relative);
  return found;
}

AgentDetection detect_by_paths(const std::filesystem::path& root, std::string_view relative) {
  AgentDetection detection;
  detection.detected_paths = existing_paths(root, relative);
  detection.detected = !detection.detected_paths.empty();
  return detection;
}

}  // namespace quorvane::integrations
