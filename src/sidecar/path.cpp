#include "sidecar/path.h"

#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::sidecar::path {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kTargetTriples = {
    "x86_64-pc-windows-msvc", "x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu", "x86_64-apple-darwin",
    "aarch64-apple-darwin"};

std::string target_specific_name(std::string_view triple) {
  if (triple == "x86_64-pc-windows-msvc") return fmt::format("{}-{}.exe", kSidecarName, triple);
  return fmt::format("{}-{}", kSidecarName, triple);
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

QuorvaneError io_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return QuorvaneError::io(fmt::format("{} {}: {}", what, path.string(), ec.message()));
}

}  // namespace

std::vector<fs::path> candidate_paths(const std::optional<fs::path>& exe_path, const std::optional<fs::path>& resource_dir) {
  std::optional<fs::path> exe_dir;
  if (exe_path && exe_path->has_parent_path()) exe_dir = exe_path->parent_path();
  std::vector<fs::path> out;
  if (exe_dir) {
    out.push_back(*exe_dir / kSidecarName);
    out.push_back(*exe_dir / kBinariesDir / kSidecarName);
  }
  if (resource_dir) {
    out.push_back(*resource_dir / kSidecarName);
    out.push_back(*resource_dir / kBinariesDir / kSidecarName);
  }
  if (exe_dir) {
    for (std::string_view triple : kTargetTriples) out.push_back(*exe_dir / kBinariesDir / target_specific_name(triple));
  }
  return out;
}

std::expected<fs::path, SidecarPathError> pick_first_existing(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    if (metadata_readable(path)) return path;
  }
  return std::unexpected(SidecarPathError{paths});
}

Result<fs::path> current_exe() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(io_error("could not read", "/proc/self/exe", ec));
  return exe;
}

std::expected<fs::path, SidecarPathError> resolve_sidecar_path(const std::optional<fs::path>& resource_dir) {
  auto exe = current_exe();
  return pick_first_existing(candidate_paths(exe ? std::optional<fs::path>(*exe) : std::nullopt, resource_dir));
}

namespace {

// Copies folder/name into folder/binaries/name when that copy is missing, differs in size, or
// is older; answers whether it copied.
Result<bool> stage_into_binaries(const fs::path& folder, std::string_view name) {
  const fs::path source = folder / name;
  if (!metadata_readable(source)) return false;
  const fs::path dir = folder / kBinariesDir;
  const fs::path destination = dir / name;

  std::error_code ec;
  const auto source_size = fs::file_size(source, ec);
  if (ec) return false;
  bool copy = false;
  const auto destination_size = fs::file_size(destination, ec);
  if (ec) {
    copy = true;
  } else if (source_size != destination_size) {
    copy = true;
  } else {
    std::error_code source_ec, destination_ec;
    const auto source_time = fs::last_write_time(source, source_ec);
    const auto destination_time = fs::last_write_time(destination, destination_ec);
    copy = !source_ec && !destination_ec && source_time > destination_time;
  }
  if (!copy) return false;

  fs::create_directories(dir, ec);
  if (ec) return fail(io_error("could not create", dir, ec));
  // Copied under a temporary name and renamed, so a start never finds half a program (and a
  // running copy is replaced, not overwritten in place). The name is this process's own: two
  // applications starting at once (two users of one installation) each rename a whole copy.
  const fs::path partial = dir / fmt::format(".{}.staging-{}", name, ::getpid());
  fs::remove(partial, ec);
  if (!fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec) || ec) {
    fs::remove(partial, ec);
    return fail(io_error("could not copy to", partial, ec));
  }
  fs::permissions(partial, fs::status(source).permissions(), fs::perm_options::replace, ec);
  if (!ec) fs::rename(partial, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail(io_error("could not stage", destination, ec));
  }
  return true;
}

}  // namespace

Result<bool> ensure_sidecar_in_bundle_dir() {
  auto exe = current_exe();
  if (!exe) return fail(exe.error());
  if (!exe->has_parent_path()) return false;
  return ensure_sidecar_in_bundle_dir_at(exe->parent_path());
}

Result<bool> ensure_sidecar_in_bundle_dir_at(const fs::path& folder) { return stage_into_binaries(folder, kSidecarName); }

Result<bool> ensure_hook_client_in_bundle_dir() {
  auto exe = current_exe();
  if (!exe) return fail(exe.error());
  if (!exe->has_parent_path()) return false;
  return ensure_hook_client_in_bundle_dir_at(exe->parent_path());
}

Result<bool> ensure_hook_client_in_bundle_dir_at(const fs::path& folder) {
  return stage_into_binaries(folder, kHookClientName);
}

fs::path hook_client_path_at(const fs::path& folder) {
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  return (ec ? folder : absolute).lexically_normal() / kBinariesDir / kHookClientName;
}

Result<fs::path> hook_client_path() {
  auto exe = current_exe();
  if (!exe) return fail(exe.error());
  return hook_client_path_at(exe->parent_path());
}

}  // namespace quorvane::sidecar::path
