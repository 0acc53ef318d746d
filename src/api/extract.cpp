/*
 * Does the untyped half of request reading: it checks and parses a JSON body, splits a query
 * string into decoded pairs, and converts text to numbers and booleans. json_value() tests content
 * type, then size, then hands the body to parse_strict(), and the first failed step decides the
 * refusal. The templates in the header build on these results, and the helpers in detail supply
 * the reasons and paths for their messages. Nothing here keeps state between calls.
 */
#include "api/extract.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/strict_json.h"
#include "core/utf8_lossy.h"
#include "text/percent.h"

namespace quorvane::api::extract {

namespace {

std::string_view trim(std::string_view text) { return core::ascii::trim(text, core::ascii::kHeaderSpace); }

}  // namespace

Response refusal(int status, std::string_view text) { return Response::text(status, std::string(text)); }

bool is_json_content_type(std::string_view content_type) {
  // Compared in place, without a lower-cased copy: every request with a body asks this.
  constexpr std::string_view kJson = "application/json", kPrefix = "application/", kSuffix = "+json";
  // With no ';' find gives npos and substr keeps the whole text. "application/vnd.api+json;
  // charset=utf-8" becomes "application/vnd.api+json".
  const std::string_view essence = trim(content_type.substr(0, content_type.find(';')));
  if (core::ascii::iequals(essence, kJson)) return true;
  // The strict > demands at least one character between prefix and suffix: they take 12 + 5 = 17
  // characters, so "application/+json" is refused. It also keeps both substr calls in range.
  return essence.size() > kPrefix.size() + kSuffix.size() &&
         core::ascii::iequals(essence.substr(0, kPrefix.size()), kPrefix) &&
         core::ascii::iequals(essence.substr(essence.size() - kSuffix.size()), kSuffix);
}

std::expected<nlohmann::json, JsonParseError> parse_strict(std::string_view text) {
  auto parsed = core::strict_json::parse_strict(text);
  if (parsed) return std::move(*parsed);
  // A member given twice is well-formed JSON the route cannot take; the rest is malformed text.
  const int status = parsed.error().kind == core::strict_json::Refusal::Kind::Duplicate ? 422 : 400;
  return std::unexpected(JsonParseError{status, std::move(parsed.error().text)});
}

Extracted<nlohmann::json> json_value(const Request& request) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, kMissingJsonContentType));
  }
  // Tested before parsing, so an oversized body costs no parse; exactly 2 MiB still passes.
  if (request.body.size() > kBodyLimit) return std::unexpected(refusal(413, kBodyTooLarge));
  auto parsed = parse_strict(request.body);
  if (!parsed) {
    const auto& error = parsed.error();
    std::string_view prefix = error.status == 422 ? kJsonDataPrefix : kJsonSyntaxPrefix;
    return std::unexpected(refusal(error.status, std::string(prefix) + error.reason));
  }
  return std::move(*parsed);
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The <= lets an index equal to the size through, which substr accepts: "a=1&" sets start to 4,
  // finds an empty last piece and stops with one pair.
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    std::string_view piece = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      // Splitting precedes decoding, so %26 and %3D stay inside a name or value. Just the first
      // '=' separates: "a=b=c" gives "a" and "b=c".
      std::string name = text::percent::decode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : text::percent::decode(piece.substr(eq + 1), true);
      // One bad piece fails the whole query, even a parameter the record does not read.
      if (!core::utf8::is_utf8(name) || !core::utf8::is_utf8(value)) return std::unexpected(std::string("invalid UTF-8 in query string"));
      pairs.emplace_back(std::move(name), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return pairs;
}

namespace detail {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    // nlohmann's parser stores negative integers as signed and the others as unsigned, hence two
    // cases with the same wording.
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// Member "name" under "items[2]" gives "items[2].name"; at the root no dot is added.
std::string join_path(const std::string& path, std::string_view member) {
  if (path.empty()) return std::string(member);
  return path + "." + std::string(member);
}

std::string with_path(const std::string& path, const std::string& message) {
  if (path.empty()) return message;
  return path + ": " + message;
}

std::expected<int64_t, std::string> parse_i64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // from_chars refuses a leading '+', so it is dropped here; "+5" reads as 5.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Range comes before the leftover check, so too many digits followed by a stray letter report
  // size, not a bad digit. "9223372036854775808" is one too large.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(digits.front() == '-' ? "number too small to fit in target type"
                                                              : "number too large to fit in target type"));
  }
  // from_chars stops quietly at the first character it can't use; the end test is what refuses
  // "12a" instead of returning 12.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A minus sign is a bad digit here, not a range error, so "-1" and "-0" are both refused.
  if (digits.empty() || digits.front() == '-') return std::unexpected(std::string("invalid digit found in string"));
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

std::expected<double, std::string> parse_f64(std::string_view text) {
  // strtod needs a terminating NUL, which a string_view doesn't promise.
  std::string copy(text);
  if (copy.empty() || copy.front() == ' ' || copy.front() == '\t' || copy.front() == '\n') {
    return std::unexpected(std::string("invalid float literal"));
  }
  // strtod also reads hexadecimal and infinities; a float parameter is plain decimal text.
  for (char c : copy) {
    bool allowed = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
    if (!allowed) return std::unexpected(std::string("invalid float literal"));
  }
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(copy.c_str(), &end);
  // The character filter admits ill-formed mixes; strtod stops early on "1e" or "1.2.3", and the
  // end test refuses them.
  if (end != copy.c_str() + copy.size()) return std::unexpected(std::string("invalid float literal"));
  return value;
}

// Exact and case-sensitive: "True", "1" and the empty value of a bare `?flag` are refused.
std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace detail

}  // namespace quorvane::api::extract
