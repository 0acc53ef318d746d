// The discovery manifest as the MCP server sees it: the application's API port and every
// project's token, read again whenever the file changes (it is replaced by a rename, so its
// identity, size or modification time differ).
//
// find answers the project whose token the caller presented, with the API port, comparing
// tokens in constant time; none when the token is unknown, or the manifest is missing or
// unreadable. Safe from any thread. Tokens never reach the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace quorvane::mcp_server {

struct ProjectAccess {
  std::string project_id;
  std::string token;
  uint16_t app_port = 0;
};

class ManifestCache {
 public:
  explicit ManifestCache(std::filesystem::path path) : path_(std::move(path)) {}

  std::optional<manifest::Manifest> current();
  std::optional<ProjectAccess> find(std::string_view token);

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const Identity&) const = default;
  };

  const std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<Identity> seen_;
  std::optional<manifest::Manifest> manifest_;
};

}  // namespace quorvane::mcp_server
