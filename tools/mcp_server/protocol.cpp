#include "mcp_server/protocol.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "api/router.h"
#include "core/strict_json.h"
#include "logging/log.h"

namespace quorvane::mcp_server {

using nlohmann::json;

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

json rpc_error(const json& id, int code, std::string_view message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json rpc_result(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }

bool supported_version(std::string_view version) {
  return std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), version) != std::end(kProtocolVersions);
}

// Versions are dates, so they compare as text.
bool at_least(std::string_view version, std::string_view since) { return version >= since; }

json initialize_result(const json& params) {
  std::string version(kProtocolVersions[0]);
  if (params.is_object() && params.contains("protocolVersion") && params["protocolVersion"].is_string() &&
      supported_version(params["protocolVersion"].get<std::string>())) {
    version = params["protocolVersion"];
  }
  return {{"protocolVersion", version},
          {"capabilities", {{"tools", {{"listChanged", false}}}}},
          {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

json tools_list(std::string_view version) {
  json tools = json::array();
  for (const auto& spec : tool_specs()) {
    json tool = {{"name", spec.name},
                 {"title", spec.title},
                 {"description", spec.description},
                 {"inputSchema", spec.input_schema},
                 {"annotations", spec.annotations}};
    if (at_least(version, kStructuredOutputSince) && !spec.output_schema.is_null()) tool["outputSchema"] = spec.output_schema;
    tools.push_back(std::move(tool));
  }
  return {{"tools", tools}};
}

json tools_call(const json& id, const json& params, const CallContext& context, const AppCaller& caller,
                std::string_view version) {
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    return rpc_error(id, kInvalidParams, "tools/call needs the tool's name");
  }
  const std::string name = params["name"];
  const json arguments = params.contains("arguments") ? params["arguments"] : json::object();
  auto call = build_call(name, arguments, context.project_id);
  if (!call) return rpc_error(id, kInvalidParams, call.error());
  // A call resumed on a worker was logged when it began.
  const bool resumed = context.hand_over && context.hand_over->in_flight;
  if (!resumed) logging::info("tool called", {{"tool", name}, {"project_id", context.project_id}});
  auto answer = caller(*call, context);
  // Left in flight: a worker finishes the call, and this answer is never sent.
  if (context.hand_over && context.hand_over->in_flight) return json();
  ToolOutcome outcome = outcome_of(name, *call, answer);
  // Where the client reads structured results, a tool that declares its output answers the
  // record itself beside the same JSON as text, which older clients read.
  json structured;
  const ToolSpec* spec = find_tool(name);
  if (!outcome.is_error && at_least(version, kStructuredOutputSince) && spec && !spec->output_schema.is_null()) {
    auto parsed = core::strict_json::parse_untrusted(outcome.text);
    if (parsed && parsed->is_object()) {
      structured = std::move(*parsed);
    } else {
      outcome = {true, fmt::format("Quorvane answered {} with something other than a JSON object.", call->route)};
    }
  }
  if (outcome.is_error) logging::warn("tool failed", {{"tool", name}, {"project_id", context.project_id}});
  json result = {{"content", json::array({{{"type", "text"}, {"text", outcome.text}}})}, {"isError", outcome.is_error}};
  if (!structured.is_null()) result["structuredContent"] = std::move(structured);
  return rpc_result(id, std::move(result));
}

// Whether a batch holds a call that waits for the application.
bool calls_a_tool(const json& batch) {
  return std::any_of(batch.begin(), batch.end(), [](const json& element) {
    return element.is_object() && element.value("method", json()) == "tools/call";
  });
}

// The answers of a batch's elements, in their order; notifications and responses get none.
// initialize never comes in a batch: nothing else is possible before it has been answered.
json batch_answers(const json& batch, const CallContext& context, const AppCaller& caller, std::string_view version) {
  json answers = json::array();
  for (const json& element : batch) {
    if (element.is_object() && element.value("method", json()) == "initialize" && element.contains("id")) {
      const json& element_id = element["id"];
      answers.push_back(rpc_error(element_id.is_string() || element_id.is_number_integer() ? element_id : json(nullptr),
                                  kInvalidRequest, "initialize must not be part of a batch"));
      continue;
    }
    if (auto answer = handle_message(element, context, caller, version)) answers.push_back(std::move(*answer));
  }
  return answers;
}

api::Response json_answer(int status, const json& body) { return api::Response::json(status, body); }

// The token of "Authorization: Bearer <token>" (scheme without regard to case), or none.
std::optional<std::string> bearer_token(const api::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  constexpr std::string_view scheme = "bearer ";
  if (text.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != scheme[i]) return std::nullopt;
  }
  text.remove_prefix(scheme.size());
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

api::Response unauthorized(std::string_view reason) {
  api::Response response = json_answer(401, json{{"error", reason}});
  response.headers.set("WWW-Authenticate", "Bearer");
  return response;
}

// A request a browser page sends carries its Origin; one from any page but this server's own
// origin is what a DNS-rebinding attack looks like. Clients outside a browser send none.
bool origin_admitted(const api::Headers& headers, uint16_t port) {
  auto origin = headers.get("origin");
  if (!origin) return true;
  std::string lower(*origin);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == fmt::format("http://127.0.0.1:{}", port) || lower == fmt::format("http://localhost:{}", port);
}

api::Response serve_mcp(api::Request& request, ManifestCache& manifest, const AppCaller& caller) {
  auto token = bearer_token(request.headers);
  if (!token) return unauthorized("missing bearer token");
  auto access = manifest.find(*token);
  if (!access) return unauthorized("unknown project token");

  if (request.method != "POST") {
    api::Response response = api::Response::text(405, "Method Not Allowed: this server answers POST only");
    response.headers.set("Allow", "POST");
    return response;
  }
  if (request.body_over_limit) return api::Response::text(413, "Payload Too Large");
  // Parsing a body costs about a millisecond per 100 KB; one near the size limit would hold the
  // network thread's other connections (other sessions' pings and small calls) for tens of
  // milliseconds, so a worker parses it.
  if (request.on_network_thread && request.body.size() > kInlineBodyBytes) return api::Response::run_on_worker();
  // Anything the server later does with the message (copying params, writing an answer) walks
  // it recursively, so nesting is bounded before that.
  auto parsed = core::strict_json::parse_untrusted(request.body);
  if (!parsed) {
    const bool too_deep = parsed.error().starts_with("nesting deeper");
    return json_answer(400, rpc_error(nullptr, kParseError,
                                      too_deep ? fmt::format("Parse error: {}", parsed.error()) : "Parse error"));
  }
  json message = std::move(*parsed);
  // The version comes from initialize's body, which negotiates it; every later request names the
  // negotiated one in its header, and one that names none is taken to speak kAssumedProtocolVersion.
  const bool initialize = message.is_object() && message.value("method", json()) == "initialize";
  std::string version(kAssumedProtocolVersion);
  if (auto header = request.headers.get("mcp-protocol-version"); header && !initialize) {
    if (!supported_version(*header)) {
      return json_answer(400, rpc_error(nullptr, kInvalidRequest, fmt::format("Unsupported protocol version: {}", *header)));
    }
    version = std::string(*header);
  }
  CallContext context{access->project_id, access->token, access->app_port, std::nullopt};
  if (auto agent = request.headers.get(kAgentHeader); agent && !agent->empty()) context.agent = std::string(*agent);
  if (message.is_array()) {
    // 2025-03-26 requires a server to take JSON-RPC batches; 2025-06-18 removed them.
    if (at_least(version, kBatchesRemovedIn)) {
      return json_answer(400, rpc_error(nullptr, kInvalidRequest,
                                        fmt::format("Batch requests are not supported in protocol version {}", version)));
    }
    if (message.empty()) return json_answer(400, rpc_error(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
    // A batch's tool calls wait for the application one after another: on a worker, not here.
    if (request.on_network_thread && calls_a_tool(message)) return api::Response::run_on_worker();
    json answers = batch_answers(message, context, caller, version);
    if (answers.empty()) return api::Response::empty(202);
    return json_answer(200, answers);
  }
  // On a network thread a tool call waits for the application only briefly; one that is left
  // in flight goes on a worker, which finishes that same call.
  std::shared_ptr<HandOver> hand_over;
  if (auto* in_flight = request.extension<std::shared_ptr<HandOver>>()) {
    hand_over = *in_flight;
  } else if (request.on_network_thread) {
    hand_over = std::make_shared<HandOver>();
    hand_over->wait_until = std::chrono::steady_clock::now() + kNetworkThreadWait;
  }
  context.hand_over = hand_over.get();
  auto answer = handle_message(message, context, caller, version);
  if (request.on_network_thread && hand_over && hand_over->in_flight) {
    request.set_extension(std::move(hand_over));
    return api::Response::run_on_worker();
  }
  if (!answer) return api::Response::empty(202);
  const bool invalid = answer->contains("error") && (*answer)["error"]["code"] == kInvalidRequest;
  return json_answer(invalid ? 400 : 200, *answer);
}

}  // namespace

std::optional<json> handle_message(const json& message, const CallContext& context, const AppCaller& caller,
                                   std::string_view version) {
  if (!message.is_object() || message.value("jsonrpc", json()) != "2.0") {
    return rpc_error(nullptr, kInvalidRequest, "Invalid Request");
  }
  const bool has_id = message.contains("id");
  if (!message.contains("method")) {
    // A response to something we never ask for; nothing to answer.
    if (message.contains("result") || message.contains("error")) return std::nullopt;
    return rpc_error(has_id ? message["id"] : json(nullptr), kInvalidRequest, "Invalid Request");
  }
  if (!message["method"].is_string()) return rpc_error(has_id ? message["id"] : json(nullptr), kInvalidRequest, "Invalid Request");
  // Notifications (notifications/initialized among them) need no answer.
  if (!has_id) return std::nullopt;
  const json& id = message["id"];
  if (!id.is_string() && !id.is_number_integer()) return rpc_error(nullptr, kInvalidRequest, "Invalid Request");

  const std::string method = message["method"];
  const json params = message.contains("params") ? message["params"] : json::object();
  if (method == "initialize") return rpc_result(id, initialize_result(params));
  if (method == "ping") return rpc_result(id, json::object());
  if (method == "tools/list") return rpc_result(id, tools_list(version));
  if (method == "tools/call") return tools_call(id, params, context, caller, version);
  return rpc_error(id, kMethodNotFound, fmt::format("Method not found: {}", method));
}

api::App mcp_app(uint16_t port, std::shared_ptr<ManifestCache> manifest, AppCaller caller) {
  return [port, manifest = std::move(manifest), caller = std::move(caller)](api::Request& request) {
    return api::router::check_host(port, request, [&](api::Request& admitted) {
      if (!origin_admitted(admitted.headers, port)) {
        logging::warn("request refused for its Origin header", {{"path", admitted.full_path}});
        return json_answer(403, rpc_error(nullptr, kInvalidRequest, "Forbidden: Origin not allowed"));
      }
      if (admitted.path != "/mcp") return api::Response::text(404, "Not Found");
      return serve_mcp(admitted, *manifest, caller);
    });
  };
}

api::App health_app(uint16_t port) {
  return [port](api::Request& request) {
    return api::router::check_host(port, request, [](api::Request& admitted) {
      if (admitted.path != "/health") return api::Response::text(404, "Not Found");
      if (admitted.method != "GET") return api::Response::text(405, "Method Not Allowed");
      return api::Response::json(200, json{{"status", "ok"}});
    });
  };
}

}  // namespace quorvane::mcp_server
