/*
 * Answers the page's folder requests: what the shell's picker returned, a scan run through a
 * handed-in function, and the folders inside one path. Filesystem calls here report through an
 * error_code, which becomes the one-line text the page sees. Paths leave as text through
 * path_text, and nothing is kept between calls.
 */
#include "desktop/folder_commands.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <future>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/dirs.h"
#include "desktop/status_commands.h"
#include "logging/log.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

Result<std::optional<std::string>> select_project_directory(shell::Shell& app) {
  logging::Span span("select_project_directory");
  auto chosen = app.pick_folder("");
  if (!chosen) return fail(chosen.error());
  // Two layers: a failed picker was answered above, while an empty optional inside a good result
  // is a cancel.
  if (!*chosen) {
    logging::info("project directory selection cancelled");
    return std::optional<std::string>();
  }
  std::string text = path_text(**chosen);
  logging::info("project directory selected", {{"path", text}});
  return std::optional<std::string>(std::move(text));
}

Result<nlohmann::ordered_json> novicoder_scan_codebase(const std::string& path, const ScanCodebase& scan) {
  logging::Span span("novicoder_scan_codebase", {{"path", path}});
  // The job holds its own copies of path and scan. The caller still blocks in get() until it ends.
  auto job = std::async(std::launch::async, [path, scan]() -> Result<nlohmann::ordered_json> {
    std::error_code ec;
    fs::path root = path.empty() ? fs::path() : fs::canonical(path, ec);
    // An empty path skips canonical and leaves ec clear, so the error is set by hand before the
    // check below.
    if (path.empty()) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) return fail_other(fmt::format("Invalid project path: {}", ec.message()));
    if (!scan) return fail_other("novicoder_scan_codebase is not available in this build");
    auto shaped = scan(root);
    if (!shaped) return fail_other(shaped.error().display());
    return shaped;
  });
  // get() rethrows whatever escaped the job, so a throwing scan becomes error text here.
  try {
    return job.get();
  } catch (const std::exception& e) {
    return fail_other(fmt::format("scan task panicked: {}", e.what()));
  } catch (...) {
    return fail_other("scan task panicked: unknown failure");
  }
}

void to_json(nlohmann::ordered_json& out, const FolderListing& listing) {
  out = nlohmann::ordered_json::object();
  out["path"] = listing.path;
  out["parent"] = listing.parent ? nlohmann::ordered_json(*listing.parent) : nlohmann::ordered_json(nullptr);
  out["folders"] = listing.folders;
}

Result<FolderListing> list_subfolders(const std::optional<std::string>& path, bool show_hidden) {
  fs::path asked;
  if (path && !path->empty()) {
    asked = fs::path(*path);
    if (!asked.is_absolute()) return fail_other(fmt::format("{} is not an absolute path", *path));
  } else if (auto home = core::dirs::home_dir()) {
    asked = *home;
  } else {
    return fail_other("the home folder is unknown");
  }
  std::error_code ec;
  const fs::path folder = fs::canonical(asked, ec);
  if (ec) return fail_other(fmt::format("cannot open {}: {}", path_text(asked), ec.message()));
  if (!fs::is_directory(folder, ec)) return fail_other(fmt::format("{} is not a folder", path_text(asked)));

  FolderListing listing;
  listing.path = path_text(folder);
  // The root's parent_path is the root itself, so parent stays unset there.
  if (folder != folder.root_path()) listing.parent = path_text(folder.parent_path());
  // With this option a folder the user may not read gives an empty listing, not an error.
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return fail_other(fmt::format("cannot open {}: {}", listing.path, ec.message()));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = path_text(it->path().filename());
    if (name.starts_with('.') && !show_hidden) continue;
    // A separate code keeps one entry's failure out of ec, which would end the loop; that entry is
    // just skipped.
    std::error_code kind_error;
    if (it->is_directory(kind_error)) listing.folders.push_back(name);
  }
  // A failed increment lands here, so a partial list is never answered.
  if (ec) return fail_other(fmt::format("cannot read {}: {}", listing.path, ec.message()));
  auto folded = [](const std::string& text) { return core::ascii::lower(text); };
  std::sort(listing.folders.begin(), listing.folders.end(), [&](const std::string& a, const std::string& b) {
    const std::string fa = folded(a), fb = folded(b);
    // Names equal but for case fall back to byte order, keeping the result fixed: beta, alpha,
    // Beta gives alpha, Beta, beta.
    return fa != fb ? fa < fb : a < b;
  });
  return listing;
}

}  // namespace quorvane::desktop
