// The discovery manifest: `manifest.json` in the home `.quorvane` folder, through which MCP
// server processes find the running application (its pid, API port, start time, the gateway
// address and every project's MCP bearer token).
//
// write_manifest writes the whole file through an exclusively created ".tmp??????" sibling
// set to 0600 and renamed over the target, so a reader sees the old file or the new one and
// the file is never readable by others; the home `.quorvane` folder is left at 0700.
// sync_from_state rebuilds the file from the application state: the pid and API port fresh,
// started_at and the gateway url carried over from a readable existing file, the projects
// from the main database (which it locks itself: callers must not hold that lock). Before the
// API address is known it writes nothing and succeeds. remove_manifest removes the file only
// while it names this process (another instance may have written it since); it never fails, it
// logs.
// Tokens never reach a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::app::state {
struct AppState;
}

namespace quorvane::manifest {

inline constexpr uint32_t kSchemaVersion = 2;
inline constexpr std::string_view kManifestFileName = "manifest.json";

// The agent a project is set up for, named as in the file.
enum class AdapterHint { ClaudeCode, Cursor, Codex, GenericMcp };

std::string_view adapter_hint_text(AdapterHint hint);
// Exact, case-sensitive: "claude-code", "cursor", "codex", "generic-mcp"; anything else none.
std::optional<AdapterHint> adapter_hint_from_text(std::string_view text);

struct ManifestApp {
  uint32_t pid = 0;
  uint16_t port = 0;
  std::chrono::sys_seconds started_at{};

  bool operator==(const ManifestApp&) const = default;
};

struct ManifestGateway {
  std::string url;

  bool operator==(const ManifestGateway&) const = default;
};

struct ManifestProject {
  std::string id;
  std::string token;
  std::optional<std::string> workspace_id;
  std::optional<AdapterHint> adapter_hint;

  bool operator==(const ManifestProject&) const = default;
};

struct Manifest {
  uint32_t schema_version = kSchemaVersion;
  ManifestApp app;
  ManifestGateway gateway;
  std::vector<ManifestProject> projects;

  bool operator==(const Manifest&) const = default;
};

class ManifestError {
 public:
  enum class Kind { Io, Serialize, HomeUnresolvable, DbLockPoisoned };

  static ManifestError io(std::filesystem::path path, std::string os_error);
  static ManifestError serialize(std::string message);
  static ManifestError home_unresolvable();
  static ManifestError db_lock_poisoned(std::string database);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // "io error at \"{path}\": {os error}", "serialize error: {}", "home directory
  // unresolvable" or "db lock poisoned: {}".
  std::string display() const;

 private:
  ManifestError(Kind kind, std::filesystem::path path, std::string detail)
      : kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

  Kind kind_;
  std::filesystem::path path_;
  std::string detail_;
};

using ManifestStatus = std::expected<void, ManifestError>;

// home/.quorvane/manifest.json; none without a home directory. Creates nothing.
std::optional<std::filesystem::path> default_manifest_path();

// The file's text: two-space indentation, members in record order, absent optional project
// members written as null, no line end after the closing brace.
std::string to_text(const Manifest& manifest);

// Reads a manifest's text. Fails (with a reason) on anything but one object holding the four
// members with their required members and types, on a duplicate member at any depth, and on
// an unknown adapter hint; unknown members are ignored. started_at may carry any UTC offset.
std::expected<Manifest, std::string> parse(std::string_view text);

// RFC 3339 with whole seconds and "Z", e.g. 2026-03-01T09:15:02Z.
std::string format_started_at(std::chrono::sys_seconds time);
// Any RFC 3339 date-time, converted to UTC and truncated to whole seconds.
std::optional<std::chrono::sys_seconds> parse_started_at(std::string_view text);

// The first manifest of a run: this pid, the API port, now as started_at, the gateway url from
// the environment and no projects.
Manifest first_manifest(uint16_t api_port);

// The gateway url as the environment gives it, else the built-in address.
std::string resolved_gateway_url();

ManifestStatus write_manifest(const std::filesystem::path& path, const Manifest& manifest);

void remove_manifest(const std::filesystem::path& path);

ManifestStatus sync_from_state(app::state::AppState& state);

}  // namespace quorvane::manifest
