/*
 * Recovers the readable text from a JSON envelope and answers none for whatever does not fit its
 * shape. Cheap checks come first, so plain text is turned away before a parse.
 */
#include "ingest/content_unwrap.h"

#include <array>

#include <nlohmann/json.hpp>

namespace quorvane::ingest::content_unwrap {

namespace {
constexpr std::array<std::string_view, 5> kAllowedKeys = {"tree", "file", "preview", "content", "orm"};
constexpr std::array<std::string_view, 3> kTextKeys = {"preview", "content", "tree"};

bool is_json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::optional<std::string> unwrap_envelope(std::string_view content) {
  std::size_t start = 0;
  while (start < content.size() && is_json_white_space(content[start])) ++start;
  if (start == content.size() || content[start] != '{') return std::nullopt;
  // Without exceptions: a parse failure is a discarded value.
  auto value = nlohmann::json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  // One foreign key refuses the whole object: {"preview": "a", "size": 1} stays as it is, since it
  // may be a JSON document in its own right.
  for (const auto& [key, unused] : value.items()) {
    if (std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) == kAllowedKeys.end()) return std::nullopt;
  }
  // {"preview": 3, "content": "x"} gives "x"; {"file": "a"} passes the key check but gives none.
  for (auto key : kTextKeys) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quorvane::ingest::content_unwrap
