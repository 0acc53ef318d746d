#include "desktop/folder_commands.h"

#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "desktop/status_commands.h"
#include "logging/log.h"

namespace quorvane::ipc {

namespace fs = std::filesystem;

Result<std::optional<std::string>> select_project_directory(shell::Shell& app) {
  logging::Span span("select_project_directory");
  auto chosen = app.pick_folder("");
  if (!chosen) return fail(chosen.error());
  if (!*chosen) return std::optional<std::string>();
  std::string text = path_text(**chosen);
  logging::info("project directory selected", {{"path", text}});
  return std::optional<std::string>(std::move(text));
}

Result<nlohmann::ordered_json> novicoder_scan_codebase(const std::string& path, const ScanCodebase& scan) {
  logging::Span span("novicoder_scan_codebase", {{"path", path}});
  auto job = std::async(std::launch::async, [path, scan]() -> Result<nlohmann::ordered_json> {
    std::error_code ec;
    fs::path root = path.empty() ? fs::path() : fs::canonical(path, ec);
    if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return fail_other(fmt::format("Invalid project path: {}", ec.message()));
    if (!scan) return fail_other("novicoder_scan_codebase is not available in this build");
    auto shaped = scan(root);
    if (!shaped) return fail_other(shaped.error().display());
    return shaped;
  });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return fail_other(fmt::format("scan task panicked: {}", e.what()));
  } catch (...) {
    return fail_other("scan task panicked: unknown failure");
  }
}

}  // namespace quorvane::ipc
