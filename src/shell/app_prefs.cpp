#include "shell/app_prefs.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/atomic_write.h"
#include "core/strict_json.h"
#include "core/text_file.h"

namespace quorvane::shell::app_prefs {

namespace {

constexpr std::string_view kFileName = "app-prefs.json";
constexpr std::string_view kFirstCloseNotified = "first_close_notified";
constexpr std::string_view kOpenPageInBrowser = "open_page_in_browser";

// Parses the object, refusing a member given twice at any depth.
Result<AppPrefs> parse(const std::string& text) {
  auto parse_error = [](std::string_view message) { return fail_other(fmt::format("parse app-prefs.json: {}", message)); };
  auto parsed = core::strict_json::parse_without_duplicates(text);
  if (!parsed) return parse_error(parsed.error());
  const nlohmann::json& document = *parsed;
  if (!document.is_object()) return parse_error(fmt::format("invalid type: {}, expected an object", document.type_name()));
  AppPrefs prefs;
  for (auto [key, target] : {std::pair{kFirstCloseNotified, &prefs.first_close_notified},
                             std::pair{kOpenPageInBrowser, &prefs.open_page_in_browser}}) {
    auto it = document.find(key);
    if (it == document.end()) continue;
    if (!it->is_boolean()) {
      return parse_error(fmt::format("invalid type for `{}`: {}, expected a boolean", key, it->type_name()));
    }
    *target = it->get<bool>();
  }
  return prefs;
}

}  // namespace

Result<AppPrefs> read_prefs(const std::filesystem::path& dir) {
  auto content = core::text_file::read_if_exists(dir / kFileName);
  if (!content) return fail_other(fmt::format("read app-prefs.json: {}", content.error().message()));
  if (!*content) return AppPrefs{};
  if (!core::text_file::is_valid_utf8(**content)) {
    return fail_other("read app-prefs.json: stream did not contain valid UTF-8");
  }
  return parse(**content);
}

Status write_prefs(const std::filesystem::path& dir, const AppPrefs& prefs) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail_other(fmt::format("create prefs dir: {}", ec.message()));

  std::string text;
  try {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json[std::string(kFirstCloseNotified)] = prefs.first_close_notified;
    // Written only when turned off, so the file keeps its usual form for everyone else.
    if (!prefs.open_page_in_browser) json[std::string(kOpenPageInBrowser)] = false;
    text = json.dump(2);
  } catch (const nlohmann::json::exception& error) {
    return fail_other(fmt::format("serialize app-prefs: {}", error.what()));
  }

  if (auto written = core::atomic_write::atomic_write(dir / kFileName, text, {.mode = std::nullopt}); !written) {
    return fail_other(fmt::format("write prefs: {}", written.error().display()));
  }
  return {};
}

}  // namespace quorvane::shell::app_prefs
