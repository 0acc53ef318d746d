/*
 * Turns a raw request into the record a project handler works on, or into the finished refusal to
 * send back. A body passes through read_object, which settles content type, syntax, repeated
 * members and object shape in that order, and then through the readers of single members, where
 * the first refusal ends the reading. A query string has its own path in read_pagination. Nothing
 * is shared between calls, and the error of each public reader is a complete Response that the
 * caller can return unchanged.
 */
#include "api/handlers/project_body.h"

#include <algorithm>
#include <array>
#include <span>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::api::handlers::body {

namespace {

using Keys = std::span<const std::string_view>;

// std::unexpected converts into an expected of whatever value type the calling reader has, so one
// helper serves the readers of objects, strings and pagination alike.
std::unexpected<Response> refuse(int status, std::string text) {
  return std::unexpected(Response::text(status, std::move(text)));
}

std::unexpected<Response> unfit(std::string why) {
  return refuse(422, fmt::format("Failed to deserialize the JSON body into the target type: {}", why));
}

// Parameters after the semicolon are cut off and case is ignored: "Application/JSON ;
// charset=utf-8" becomes "application/json" and passes, as does "application/problem+json" by its
// suffix. A request without the header fails.
bool json_content_type(const Request& request) {
  auto type = request.headers.get("content-type");
  if (!type) return false;
  std::string essence(type->substr(0, type->find(';')));
  while (!essence.empty() && essence.back() == ' ') essence.pop_back();
  // tolower is undefined for most negative values, which a plain char can hold, hence the unsigned
  // char parameter.
  std::transform(essence.begin(), essence.end(), essence.begin(), [](unsigned char c) { return std::tolower(c); });
  return essence == "application/json" || (essence.starts_with("application/") && essence.ends_with("+json"));
}

// The body as a JSON object; a member of the record given twice is refused.
std::expected<nlohmann::json, Response> read_object(const Request& request, Keys record_keys) {
  if (!json_content_type(request)) return refuse(415, "Expected request with `Content-Type: application/json`");
  std::set<std::string> seen;
  std::optional<std::string> repeated;
  // Repeats have to be caught while parsing, because the finished object holds one value per key.
  // At depth 1 the key belongs to the outermost object, so equal names in nested objects don't
  // count. The callback just notes the first repeat and keeps everything, so a syntax error later
  // in the body still answers 400, not 422.
  auto on_event = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated) {
      const auto& key = parsed.get_ref<const std::string&>();
      bool named = std::find(record_keys.begin(), record_keys.end(), key) != record_keys.end();
      if (named && !seen.insert(key).second) repeated = key;
    }
    return true;
  };
  // With exceptions off, a failed parse gives a discarded value; an empty body is such a failure
  // too.
  auto value = nlohmann::json::parse(request.body, on_event, /*allow_exceptions=*/false);
  if (value.is_discarded()) return refuse(400, "Failed to parse the request body as JSON");
  if (repeated) return unfit(fmt::format("duplicate field `{}`", *repeated));
  if (!value.is_object()) return unfit("expected a JSON object");
  return value;
}

// Null is refused here as a wrong type, unlike in optional_text; an empty string passes.
std::expected<std::string, Response> required_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return unfit(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return unfit(fmt::format("{}: invalid type, expected a string", key));
  return it->get<std::string>();
}

// Two layers: the outer error is a refusal, the inner nullopt an absent or null member.
std::expected<std::optional<std::string>, Response> optional_text(const nlohmann::json& object,
                                                                   std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return unfit(fmt::format("{}: invalid type, expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

// Serves both the create and the update body. A key left out here would still be read by the
// functions below, but its repeats would go unnoticed.
constexpr std::array<std::string_view, 7> kProjectKeys = {
    "name", "goal_statement", "description", "tech_stack", "constraints", "non_goals", "agent_adapter_id"};
constexpr std::array<std::string_view, 1> kSettingsKeys = {"report_hook_enabled"};

// Fills the optional members shared by both project bodies; stops at the first refusal.
template <typename Record>
std::expected<void, Response> read_optionals(const nlohmann::json& object, Record& record,
                                             std::initializer_list<std::pair<std::string_view, std::optional<std::string> Record::*>> members) {
  // The order of the list decides which of several bad members is reported. On a refusal the
  // earlier fields are already set; the callers then drop the record.
  for (const auto& [key, member] : members) {
    auto value = optional_text(object, key);
    if (!value) return std::unexpected(std::move(value.error()));
    record.*member = std::move(*value);
  }
  return {};
}

// "a%20b+c" gives "a b c". A percent sign without two hex digits after it is kept as it stands, so
// "100%" and "%zz" come out unchanged.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // stoi can't throw here, since both characters were checked to be hex digits: "%41" gives
      // 0x41, 'A'.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// Pairs are split before they are decoded, so an encoded %26 or %3D stays part of its value. An
// empty query returns the defaults of PaginationParams.
std::expected<pagination::PaginationParams, Response> read_pagination(const Request& request) {
  pagination::PaginationParams params;
  std::set<std::string> seen;
  std::string_view query = request.query;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percent_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    // Other names are skipped before the duplicate check, so they may repeat.
    if (key != "limit" && key != "after") continue;
    if (!seen.insert(key).second) {
      return refuse(400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key));
    }
    if (key == "after") {
      params.after = std::move(value);
      continue;
    }
    uint32_t limit = 0;
    // The whole value must be digits that fit 32 bits: "10x" stops early at the x, "-1" has no
    // digit to start with, and "4294967296" is out of range; all three are refused.
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), limit);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
      return refuse(400, fmt::format("Failed to deserialize query string: limit: invalid number {:?}", value));
    }
    params.limit = limit;
  }
  return params;
}

// With several faults in one body, the one reported is the first in the order name,
// goal_statement, optional members.
std::expected<project::CreateProjectRequest, Response> read_create_project(const Request& request) {
  auto object = read_object(request, kProjectKeys);
  if (!object) return std::unexpected(std::move(object.error()));
  project::CreateProjectRequest body;
  auto name = required_text(*object, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto goal = required_text(*object, "goal_statement");
  if (!goal) return std::unexpected(std::move(goal.error()));
  body.name = std::move(*name);
  body.goal_statement = std::move(*goal);
  using R = project::CreateProjectRequest;
  auto rest = read_optionals(*object, body,
                             {{"description", &R::description},
                              {"tech_stack", &R::tech_stack},
                              {"constraints", &R::constraints},
                              {"non_goals", &R::non_goals},
                              {"agent_adapter_id", &R::agent_adapter_id}});
  if (!rest) return std::unexpected(std::move(rest.error()));
  return body;
}

// No member is required, so {} gives a record with every field absent.
std::expected<project::UpdateProjectRequest, Response> read_update_project(const Request& request) {
  auto object = read_object(request, kProjectKeys);
  if (!object) return std::unexpected(std::move(object.error()));
  project::UpdateProjectRequest body;
  using R = project::UpdateProjectRequest;
  auto read = read_optionals(*object, body,
                             {{"name", &R::name},
                              {"description", &R::description},
                              {"goal_statement", &R::goal_statement},
                              {"tech_stack", &R::tech_stack},
                              {"constraints", &R::constraints},
                              {"non_goals", &R::non_goals},
                              {"agent_adapter_id", &R::agent_adapter_id}});
  if (!read) return std::unexpected(std::move(read.error()));
  return body;
}

std::expected<bool, Response> read_report_hook_enabled(const Request& request) {
  auto object = read_object(request, kSettingsKeys);
  if (!object) return std::unexpected(std::move(object.error()));
  auto it = object->find("report_hook_enabled");
  if (it == object->end()) return unfit("missing field `report_hook_enabled`");
  // Just true and false fit: 1, "true" and null are refused.
  if (!it->is_boolean()) return unfit("report_hook_enabled: invalid type, expected a boolean");
  return it->get<bool>();
}

}  // namespace quorvane::api::handlers::body
