/*
 * Merges the "quorvane" server entry into an agent's JSON MCP file, tells whether the application
 * owns that entry, and takes it out again. Ownership rests on the marker object:
 * document_has_marker is asked before a "quorvane" server is replaced, reported as a problem or
 * removed. An install that must respect git enters at install_untracked_entry, which checks the
 * file's structure, then the ignore line, then calls install_entry to edit the parsed document and
 * hand the text to originals::write. remove_entry changes only the document in memory, so its
 * caller has to write the result.
 */
#include "integrations/mcp_json.h"

#include <fmt/format.h>

#include "core/json_file.h"
#include "integrations/gitignore.h"
#include "integrations/originals.h"

namespace quorvane::integrations::mcp_json {

// The time is taken afresh on each call, so two markers for the same project differ; install_entry
// calls this only when something else changed. The version here must match the one install_entry
// compares with.
nlohmann::json marker_object(std::string_view project_id) {
  return nlohmann::json{{"installed_at", utc_now_rfc3339()}, {"project_id", project_id}, {"version", 1}};
}

// A marker key whose value is not an object does not count, and the search then goes on to
// "mcpServers".
bool document_has_marker(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  if (auto top = document.find(kMarkerKey); top != document.end() && top->is_object()) return true;
  auto servers = document.find("mcpServers");
  if (servers == document.end() || !servers->is_object()) return false;
  auto inner = servers->find(kMarkerKey);
  return inner != servers->end() && inner->is_object();
}

std::optional<nlohmann::json> read_if_usable(const std::filesystem::path& root, std::string_view relative) {
  auto opened = core::project_file::Root::open(root);
  if (!opened) return std::nullopt;
  auto target = opened->target(relative);
  if (!target) return std::nullopt;
  auto text = core::project_file::read_text(*target);
  // Two cases end here: the read failed, or it succeeded and found no file.
  if (!text || !*text) return std::nullopt;
  auto document = core::json_file::parse_config(**text);
  if (!document) return std::nullopt;
  return std::move(*document);
}

bool file_has_marker(const std::filesystem::path& root, std::string_view relative) {
  auto document = read_if_usable(root, relative);
  return document && document_has_marker(*document);
}

InstallResult<void> install_entry(const core::project_file::Root& root, std::string_view relative,
                                  std::string_view project_id, nlohmann::json server_entry,
                                  std::vector<std::string>& warnings) {
  auto target = target_in(root, relative);
  if (!target) return install_failure(target.error());
  auto document = core::json_file::read_json_or_backup(*target, warnings);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(fmt::format("{} root must be an object", relative)));
  }
  if (!document->contains("mcpServers")) (*document)["mcpServers"] = nlohmann::json::object();
  nlohmann::json& servers = (*document)["mcpServers"];
  if (!servers.is_object()) return install_failure(InstallError::serialize("mcpServers must be an object"));
  // This has to run before the inner marker is erased below: in a file marked only inside
  // "mcpServers", that marker is the sole proof that the entry may be replaced.
  if (servers.contains("quorvane") && !document_has_marker(*document)) {
    return install_failure(InstallError::refused(
        target->path, "mcpServers holds a server named \"quorvane\" that the application did not write; rename or "
                      "remove it first"));
  }
  // An entry that already says the same keeps its marker, install time included: an install
  // that changes nothing writes nothing.
  const auto old_marker = document->find(kMarkerKey);
  // A marker inside "mcpServers" makes this false even when all else matches, so the marker is
  // written anew at the top level. It is worked out before the edits below, which would change
  // what it compares.
  const bool unchanged = old_marker != document->end() && old_marker->is_object() &&
                         old_marker->value("project_id", "") == project_id && old_marker->value("version", 0) == 1 &&
                         servers.contains("quorvane") && servers["quorvane"] == server_entry &&
                         !servers.contains(kMarkerKey);
  servers.erase(std::string(kMarkerKey));
  servers["quorvane"] = std::move(server_entry);
  if (!unchanged) (*document)[std::string(kMarkerKey)] = marker_object(project_id);
  auto text = core::json_file::pretty_text(*document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  // A repeated install with the same id and entry arrives here with its old marker, so the write
  // finds the same JSON content and leaves the file alone. A fresh "installed_at" would make the
  // two differ every time.
  auto written = originals::write(project_id, root, relative, *text, originals::Kind::Json, core::project_file::Privacy::Secret);
  if (!written) return install_failure(written.error());
  return {};
}

InstallResult<bool> install_untracked_entry(const core::project_file::Root& root, std::string_view relative,
                                            std::string_view project_id, nlohmann::json server_entry,
                                            std::vector<std::string>& warnings, bool& gitignore_updated) {
  // A file the entry cannot go into fails before anything, its ignore line included, is written.
  if (auto target = root.target(relative)) {
    // A missing, unreadable or malformed file passes this check; install_entry deals with those
    // cases itself.
    if (auto text = core::project_file::read_text(*target); text && *text) {
      if (auto document = core::json_file::parse_config(**text)) {
        if (!document->is_object()) {
          return install_failure(InstallError::serialize(fmt::format("{} root must be an object", relative)));
        }
        if (auto servers = document->find("mcpServers"); servers != document->end() && !servers->is_object()) {
          return install_failure(InstallError::serialize("mcpServers must be an object"));
        }
      }
    }
  }
  auto allowed = gitignore::keep_token_file_out_of_git(root, relative, project_id, warnings, gitignore_updated);
  if (!allowed) return std::unexpected(allowed.error());
  // False is a refusal and not an error: the entry was not written, and the install can go on
  // without it.
  if (!*allowed) return false;
  if (auto written = install_entry(root, relative, project_id, std::move(server_entry), warnings); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

std::optional<std::string> entry_problem(const nlohmann::json& document) {
  if (auto problem = object_problem(document, {"mcpServers"})) return problem;
  auto servers = document.find("mcpServers");
  // Without the marker the server counts as the user's, the same test by which install_entry
  // refuses.
  if (servers != document.end() && servers->contains("quorvane") && !document_has_marker(document)) {
    return std::string("mcpServers holds a server named \"quorvane\" that the application did not write; rename or "
                       "remove it first");
  }
  return std::nullopt;
}

bool remove_entry(nlohmann::json& document) {
  // The marker must be checked before it is erased. Without one nothing is touched, so a user's
  // own "quorvane" server stays.
  if (!document_has_marker(document)) return false;
  document.erase(std::string(kMarkerKey));
  if (auto servers = document.find("mcpServers"); servers != document.end() && servers->is_object()) {
    servers->erase("quorvane");
    servers->erase(std::string(kMarkerKey));
  }
  return true;
}

}  // namespace quorvane::integrations::mcp_json
