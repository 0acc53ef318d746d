#include "integrations/gitignore.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json_file.h"
#include "core/lines.h"

namespace quorvane::integrations::gitignore {

InstallResult<bool> add_line_with_marker(const std::filesystem::path& path, std::string_view entry) {
  auto read = json_file::read_text_if_exists(path);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  std::string text = read->value_or("");
  for (std::string_view line : lines::split_lines(text)) {
    if (lines::trim(line) == entry) return false;
  }
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += kMarkerLine;
  text += '\n';
  text += entry;
  text += '\n';
  if (auto written = atomic_write::atomic_write(path, text); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return true;
}

InstallResult<bool> remove_marked_line(const std::filesystem::path& path, std::string_view entry) {
  auto read = json_file::read_text_if_exists(path);
  if (!read) return install_failure(InstallError::from_file(read.error()));
  if (!*read) return false;
  const auto all = lines::split_lines(**read);
  std::vector<bool> drop(all.size(), false);
  bool changed = false;
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (lines::trim(all[i]) == entry && lines::trim(all[i - 1]) == kMarkerLine && !drop[i - 1]) {
      drop[i] = drop[i - 1] = true;
      changed = true;
    }
  }
  if (!changed) return false;
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!drop[i]) kept.push_back(all[i]);
  }
  if (auto written = atomic_write::atomic_write(path, lines::join_lines(kept, true)); !written) {
    return install_failure(InstallError::from_file(written.error()));
  }
  return true;
}

void remove_marked_lines(const std::filesystem::path& root, std::span<const std::string_view> entries,
                         UninstallReport& report) {
  for (std::string_view entry : entries) {
    auto removed = remove_marked_line(root / ".gitignore", entry);
    if (!removed) {
      report.warnings.push_back(fmt::format(".gitignore cleanup for {} failed: {}", entry, removed.error().display()));
    } else if (*removed) {
      report.gitignore_cleaned = true;
    }
  }
}

}  // namespace quorvane::integrations::gitignore
