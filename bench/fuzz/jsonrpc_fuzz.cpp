// Fuzz target for the MCP server's JSON-RPC message handling (mcp_server::handle_message), with
// the application stood in by a caller that answers every route with a fixed reply. Property:
// whatever the message, the handler answers (or stays silent for a notification) without
// crashing, and any answer is a JSON-RPC 2.0 object.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mcp_server/protocol.h"

using namespace quorvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_sink([](const logging::Record&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return 0;
  const mcp_server::CallContext context{"p1", "token", 4321, std::nullopt};
  const mcp_server::AppCaller caller = [&](const mcp_server::AppCall& call, const mcp_server::CallContext&) {
    // The reply varies with the input, so the handler's reading of answers is fuzzed too.
    const int status = call.path.size() % 2 == 0 ? 200 : 404;
    return Result<sidecar::http_client::HttpResponse>(sidecar::http_client::HttpResponse{status, text});
  };
  // Both the versions with structured tool results and those without.
  const std::string_view version = size % 3 == 0 ? mcp_server::kAssumedProtocolVersion : mcp_server::kStructuredOutputSince;
  auto answer = mcp_server::handle_message(message, context, caller, version);
  if (answer && (!answer->is_object() || answer->value("jsonrpc", "") != "2.0")) __builtin_trap();
  return 0;
}
