#include "api/extract.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "core/utf8_lossy.h"

namespace quorvane::api::extract {

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The library's parse error without its "[json.exception...] " tag and without the "last read"
// excerpt, which would echo the client's body (perhaps a secret) back into the answer.
std::string syntax_reason(const std::string& what) {
  std::string text = what;
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string::npos) text.erase(0, close + 2);
  }
  if (auto last = text.find("; last read:"); last != std::string::npos) text.erase(last);
  return text;
}

// Builds the document like the library's own DOM builder, and refuses a member name repeated in
// one object and nesting deeper than kMaxJsonDepth. The library's parser is not recursive, so
// depth costs it nothing; the limit protects the recursive code that later walks the value.
class StrictSax {
 public:
  using json = nlohmann::json;

  explicit StrictSax(json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }

  bool start_object(std::size_t len) {
    if (!enter()) return false;
    keys_.emplace_back();
    return dom_.start_object(len);
  }
  bool key(json::string_t& name) {
    if (!keys_.back().insert(name).second) {
      error_ = JsonParseError{422, "duplicate field `" + name + "`"};
      return false;
    }
    return dom_.key(name);
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t len) {
    if (!enter()) return false;
    return dom_.start_array(len);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = JsonParseError{400, syntax_reason(ex.what())};
    return false;
  }

  const std::optional<JsonParseError>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxJsonDepth) {
      error_ = JsonParseError{400, "recursion limit exceeded"};
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  std::size_t depth_ = 0;
  std::optional<JsonParseError> error_;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Response refusal(int status, std::string_view text) { return Response::text(status, std::string(text)); }

bool is_json_content_type(std::string_view content_type) {
  std::string essence = lower_ascii(trim(content_type.substr(0, content_type.find(';'))));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json") &&
         essence.size() > std::string_view("application/+json").size();
}

std::expected<nlohmann::json, JsonParseError> parse_strict(std::string_view text) {
  nlohmann::json root;
  StrictSax sax(root);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    // The builder throws only on sizes beyond what memory could hold; treat as malformed.
    return std::unexpected(JsonParseError{400, syntax_reason(ex.what())});
  }
  if (sax.error()) return std::unexpected(*sax.error());
  if (!ok) return std::unexpected(JsonParseError{400, "invalid JSON text"});
  return root;
}

Extracted<nlohmann::json> json_value(const Request& request) {
  auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(refusal(415, kMissingJsonContentType));
  }
  if (request.body.size() > kBodyLimit) return std::unexpected(refusal(413, kBodyTooLarge));
  auto parsed = parse_strict(request.body);
  if (!parsed) {
    const auto& error = parsed.error();
    std::string_view prefix = error.status == 422 ? kJsonDataPrefix : kJsonSyntaxPrefix;
    return std::unexpected(refusal(error.status, std::string(prefix) + error.reason));
  }
  return std::move(*parsed);
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_pairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= raw.size()) {
    std::size_t amp = raw.find('&', start);
    std::string_view piece = raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string name = percent_decode(piece.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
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
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || (digits.front() == '-' && digits.size() == 1)) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(digits.front() == '-' ? "number too small to fit in target type"
                                                              : "number too large to fit in target type"));
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

std::expected<uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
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
  if (end != copy.c_str() + copy.size()) return std::unexpected(std::string("invalid float literal"));
  return value;
}

std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace detail

}  // namespace quorvane::api::extract
