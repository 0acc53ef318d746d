// The MCP server's loopback HTTP port, kept stable across runs in `mcp-http-port` of the home
// `.quorvane` folder.
//
// resolve never fails: it gives the stored port when that is at least 1024 and can be bound
// on 127.0.0.1 now (changed = false), else a fresh port from the operating system, stored when
// possible (changed = true). Without a home directory, or when the fresh port cannot be stored,
// the port is a fresh unstored one; when no loopback port can be bound at all, 0 after one
// error event "mcp.port.unavailable". The file holds the decimal port and nothing else; on
// reading, surrounding white space and one leading '+' are accepted. persist writes through
// core/atomic_write, creating the folder (the home `.quorvane` private) first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/error.h"

namespace quorvane::sidecar::mcp_port {

struct Resolution {
  uint16_t port = 0;
  bool changed = true;

  bool operator==(const Resolution&) const = default;
};

Resolution resolve();

// Fails with the Io error of allocating or storing a fresh port.
Result<Resolution> resolve_at(const std::filesystem::path& path);

std::optional<std::filesystem::path> default_port_path();

// A free loopback port (not stored), or 0 after logging why none could be had.
uint16_t allocate_or_log_zero(const std::optional<QuorvaneError>& prior_error);

Status persist(const std::filesystem::path& path, uint16_t port);

}  // namespace quorvane::sidecar::mcp_port
