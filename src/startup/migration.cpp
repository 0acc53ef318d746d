/*
 * Decides by one small text file whether the boot migration runs again, comparing its content with
 * the running version and rewriting it afterwards.
 */
#include "startup/migration.h"

#include "core/atomic_write.h"
#include "core/home_dir.h"
#include "core/text_file.h"

namespace quorvane::startup::migration {

std::optional<std::filesystem::path> default_marker_path() {
  auto dir = core::home_dir::home_quorvane_path();
  if (!dir) return std::nullopt;
  return *dir / kMarkerName;
}

bool migration_needed(const std::filesystem::path& path, std::string_view version) {
  auto content = core::text_file::read_text(path);
  if (!content) return true;
  // Equality, not order: "0.1.43\n" matches "0.1.43", while an older or a newer version both count
  // as needed.
  return core::text_file::trim_whitespace(*content) != version;
}

Status mark_migrated(const std::filesystem::path& path, std::string_view version) {
  if (auto prepared = core::home_dir::prepare_parent_dir(path); !prepared) return prepared;
  // The parent folder was prepared above, so the write need not create it.
  auto written = core::atomic_write::atomic_write(path, version, {.mode = std::nullopt, .create_parents = false});
  if (!written) return fail(QuorvaneError::io(written.error().display()));
  return {};
}

}  // namespace quorvane::startup::migration
