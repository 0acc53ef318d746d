#include "startup/migration.h"

#include "core/home_dir.h"
#include "core/text_file.h"

namespace quorvane::migration {

std::optional<std::filesystem::path> default_marker_path() {
  auto dir = home_dir::home_quorvane_path();
  if (!dir) return std::nullopt;
  return *dir / kMarkerName;
}

bool migration_needed(const std::filesystem::path& path, std::string_view version) {
  auto content = text_file::read_text(path);
  if (!content) return true;
  return text_file::trim_whitespace(*content) != version;
}

Status mark_migrated(const std::filesystem::path& path, std::string_view version) {
  if (auto prepared = home_dir::prepare_parent_dir(path); !prepared) return prepared;
  return text_file::write_atomic(path, version);
}

}  // namespace quorvane::migration
