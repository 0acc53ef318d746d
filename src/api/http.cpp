#include "api/http.h"

#include <strings.h>

namespace quorvane::api {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  std::erase_if(entries_, [&](const auto& entry) { return iequals(entry.first, name); });
  add(std::move(name), std::move(value));
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  return {};
}

Response Response::json(int status, const nlohmann::json& body) {
  // Invalid UTF-8 in a value is replaced rather than thrown on: an answer must always render.
  return json_text(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Response Response::json(int status, const nlohmann::ordered_json& body) {
  return json_text(status, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

Response Response::json_text(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

Response Response::text(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

Response Response::empty(int status) {
  Response response;
  response.status = status;
  return response;
}

Response Response::run_on_worker() {
  Response response;
  response.retry_on_worker = true;
  return response;
}

Response Response::streamed(int status, std::string content_type, std::shared_ptr<BodyStream> stream) {
  Response response;
  response.status = status;
  response.headers.set("content-type", std::move(content_type));
  response.headers.set("cache-control", "no-cache");
  response.stream = std::move(stream);
  return response;
}

}  // namespace quorvane::api
