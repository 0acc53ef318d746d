// MCP over HTTP (JSON-RPC 2.0 on the Streamable HTTP transport) and the health endpoint.
//
// handle_message answers one JSON-RPC message under the protocol version `version`: initialize
// (server info, the tools capability, the version of the body's protocolVersion when supported,
// else the newest one), ping, tools/list (the eight tools with title and annotations, and from
// 2025-06-18 on their output schemas) and tools/call (the tool's route called with the
// caller's token; from 2025-06-18 on, a tool with an output schema answers the JSON record as
// structuredContent beside the same text); a notification or a response gets no answer;
// anything else a JSON-RPC error.
// mcp_app serves POST /mcp on `port`: 403 for a Host or Origin other than the loopback one on
// that port, 401 without a bearer naming a project of the discovery manifest, 400 for malformed
// JSON, an unsupported MCP-Protocol-Version or (from 2025-06-18 on) a batch, 405 for other
// methods; 200 with JSON, or 202 with no body for a notification. health_app answers GET /health
// with 200 behind the same Host check.
// How it does this, and why: NOTES.md beside this file ("MCP protocol").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "mcp_server/manifest_cache.h"
#include "mcp_server/tools.h"

namespace quorvane::mcp_server {

inline constexpr std::string_view kServerName = "quorvane-mcp-server";
inline constexpr std::string_view kServerVersion = "1.0.0";
// Newest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
// What a request without the version header speaks, as the transport prescribes.
inline constexpr std::string_view kAssumedProtocolVersion = "2025-03-26";
inline constexpr std::string_view kStructuredOutputSince = "2025-06-18";
inline constexpr std::string_view kBatchesRemovedIn = "2025-06-18";
// The largest request body parsed on a network thread.
inline constexpr std::size_t kInlineBodyBytes = 64 * 1024;

std::optional<nlohmann::json> handle_message(const nlohmann::json& message, const CallContext& context,
                                             const AppCaller& caller, std::string_view version);

api::App mcp_app(uint16_t port, std::shared_ptr<ManifestCache> manifest, AppCaller caller);
api::App health_app(uint16_t port);

}  // namespace quorvane::mcp_server
