#include "integrations/mcp_json.h"

#include <fmt/format.h>

#include "core/json_file.h"

namespace quorvane::integrations::mcp_json {

nlohmann::json marker_object(std::string_view project_id) {
  return nlohmann::json{{"installed_at", utc_now_rfc3339()}, {"project_id", project_id}, {"version", 1}};
}

bool document_has_marker(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  if (auto top = document.find(kMarkerKey); top != document.end() && top->is_object()) return true;
  auto servers = document.find("mcpServers");
  if (servers == document.end() || !servers->is_object()) return false;
  auto inner = servers->find(kMarkerKey);
  return inner != servers->end() && inner->is_object();
}

bool file_has_marker(const std::filesystem::path& path) {
  auto text = json_file::read_text_if_exists(path);
  if (!text || !*text) return false;
  nlohmann::json document = nlohmann::json::parse(**text, nullptr, false);
  return !document.is_discarded() && document_has_marker(document);
}

InstallResult<void> install_entry(const std::filesystem::path& path, std::string_view display_name,
                                  std::string_view project_id, nlohmann::json server_entry,
                                  std::vector<std::string>& warnings) {
  auto document = json_file::read_json_or_backup(path, warnings);
  if (!document) return install_failure(InstallError::from_file(document.error()));
  if (!document->is_object()) {
    return install_failure(InstallError::serialize(fmt::format("{} root must be an object", display_name)));
  }
  if (!document->contains("mcpServers")) (*document)["mcpServers"] = nlohmann::json::object();
  nlohmann::json& servers = (*document)["mcpServers"];
  if (!servers.is_object()) return install_failure(InstallError::serialize("mcpServers must be an object"));
  servers.erase(std::string(kMarkerKey));
  servers["quorvane"] = std::move(server_entry);
  (*document)[std::string(kMarkerKey)] = marker_object(project_id);
  return write_document(path, *document);
}

bool remove_entry(nlohmann::json& document) {
  if (!document.is_object()) return false;
  bool removed = document.erase(std::string(kMarkerKey)) > 0;
  if (auto servers = document.find("mcpServers"); servers != document.end() && servers->is_object()) {
    removed = servers->erase("quorvane") > 0 || removed;
    removed = servers->erase(std::string(kMarkerKey)) > 0 || removed;
  }
  return removed;
}

std::optional<nlohmann::json> read_for_uninstall(const std::filesystem::path& path, std::vector<std::string>& warnings) {
  auto text = json_file::read_text_if_exists(path);
  if (!text) {
    warnings.push_back(fmt::format("could not read {}: {}", path.string(), text.error().detail));
    return std::nullopt;
  }
  if (!*text) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(**text, nullptr, false);
  if (document.is_discarded()) {
    warnings.push_back(fmt::format("{} unparseable; left untouched", path.string()));
    return std::nullopt;
  }
  return document;
}

InstallResult<void> write_document(const std::filesystem::path& path, const nlohmann::json& document) {
  auto text = json_file::pretty_text(document);
  if (!text) return install_failure(InstallError::serialize(text.error().message()));
  if (auto written = atomic_write::atomic_write(path, *text); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return {};
}

}  // namespace quorvane::integrations::mcp_json
