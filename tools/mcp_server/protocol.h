// MCP over HTTP (JSON-RPC 2.0 on the Streamable HTTP transport) and the health endpoint.
//
// handle_message answers one JSON-RPC message under the protocol version `version`: initialize
// (server info, the tools capability, the version of the body's protocolVersion when supported,
// else the newest one), ping, tools/list (the eight tools with title and annotations, and from
// 2025-06-18 on their output schemas) and tools/call (the tool's route called with the
// caller's token; from 2025-06-18 on, a tool with an output schema answers the JSON record as
// structuredContent beside the same text); a notification or a response gets no answer;
// anything else a JSON-RPC error.
// mcp_app serves POST /mcp on `port`: the Host must be 127.0.0.1 or localhost on that port
// (else 403); an Origin, when sent, must be http://127.0.0.1:<port> or http://localhost:<port>
// (else 403 with a JSON-RPC error: a page of another origin reaching a loopback server is a DNS
// rebinding); "X-Quorvane-Agent", when sent, names the calling agent and goes on to the
// application with each tool's call; "Authorization: Bearer <token>" must name a project of the discovery manifest
// (else 401); a request answers 200 with JSON, a notification 202 with no body; malformed
// JSON, or JSON nested deeper than core::strict_json::kMaxDepth, 400 with a parse error; other
// methods 405. The protocol version of a request is its "MCP-Protocol-Version" header
// (unsupported: 400), kAssumedProtocolVersion without one; initialize's header is not read,
// its body negotiates. A JSON-RPC batch is taken under the versions before 2025-06-18 (each
// element answered in an array, 202 with no body when none needs an answer; initialize in a
// batch an error) and refused with 400 from 2025-06-18 on. health_app answers GET /health
// with 200 behind the same Host check. Both may run on a network thread: there a tool call
// waits for the application at most kNetworkThreadWait, and one not answered by then asks for
// a worker (Response::run_on_worker) with the call left in flight in the request (an
// extension holding its HandOver), which the worker's run finishes rather than send again.
// A body larger than kInlineBodyBytes is not even parsed there: it asks for a worker first.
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
