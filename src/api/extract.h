// The request-reading layer: turns the parts of a Request into typed values, or into the
// short plain-text refusal the client gets instead of the handler's answer.
//
// Every reader returns Extracted<T> = std::expected<T, Response>; a handler passes a refusal
// on unchanged:
//     auto body = extract::json_body<CreatePhase>(request);
//     if (!body) return std::move(body.error());
//
// Refusals (status, text):
//   415 "Expected request with `Content-Type: application/json`" when a JSON body comes without
//       a JSON content type (application/json or application/<x>+json, any parameters);
//   413 "Failed to buffer the request body: length limit exceeded" over kBodyLimit (2 MiB);
//   400 "Failed to parse the request body as JSON: <why>" for a body that is not JSON text or
//       nests deeper than kMaxJsonDepth; the text never quotes the body;
//   422 "Failed to deserialize the JSON body into the target type: <why>" for JSON that does
//       not fit the record: "missing field `x`", "duplicate field `x`" (a repeated member
//       anywhere in the body is always refused, whatever the record), "x: invalid type: ...";
//   400 "Failed to deserialize query string: <why>" for the query string;
//   400 "Invalid URL: Cannot parse `<value>` to a `<type>`" for a path parameter.
// Declaring a record, its field types and positional form: NOTES.md here ("Request reading").
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "core/strict_json.h"
#include "db/pagination.h"

namespace quorvane::api::extract {

template <typename T>
using Extracted = std::expected<T, Response>;

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonDepth = core::strict_json::kMaxDepth;

inline constexpr std::string_view kMissingJsonContentType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryPrefix = "Failed to deserialize query string: ";
inline constexpr std::string_view kPathPrefix = "Invalid URL: ";

// A field of an update: absent (leave as is), null (clear) or a value.
template <typename T>
class Patch {
 public:
  Patch() = default;
  static Patch null() {
    Patch p;
    p.state_ = State::Null;
    return p;
  }
  static Patch of(T value) {
    Patch p;
    p.state_ = State::Value;
    p.value_ = std::move(value);
    return p;
  }
  bool absent() const { return state_ == State::Absent; }
  bool is_null() const { return state_ == State::Null; }
  bool has_value() const { return state_ == State::Value; }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  // The field as an optional: none for absent and null alike.
  const std::optional<T>& get() const { return value_; }

 private:
  enum class State { Absent, Null, Value };
  State state_ = State::Absent;
  std::optional<T> value_;
};

// One value or an array of values, read as a list.
template <typename T>
struct OneOrMany {
  std::vector<T> items;
};

// --- Plain-text refusals ---------------------------------------------------------------------

Response refusal(int status, std::string_view text);

// True when the content type names JSON (application/json or application/<x>+json).
bool is_json_content_type(std::string_view content_type);

// The body as a JSON value: content type, size, syntax, depth and duplicate members checked.
Extracted<nlohmann::json> json_value(const Request& request);

// Parses JSON text with duplicate members and excessive nesting refused. The error is the
// refusal's reason (without prefix); its status is 422 for a duplicate member, else 400.
struct JsonParseError {
  int status;
  std::string reason;
};
std::expected<nlohmann::json, JsonParseError> parse_strict(std::string_view text);

// --- Query strings ---------------------------------------------------------------------------

// Splits a raw query on '&' and form-decodes names and values ('+' is a space, %XX a byte).
// Empty pieces are skipped; a piece without '=' has an empty value. Fails with the reason when
// a decoded text is not UTF-8.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> query_pairs(std::string_view raw);

// --- Field conversion ------------------------------------------------------------------------

namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_string_map : std::false_type {};
template <typename T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct is_one_or_many : std::false_type {};
template <typename T>
struct is_one_or_many<OneOrMany<T>> : std::true_type {};

template <typename T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// Names in refusals, in the wording clients of the API already know.
template <typename T>
constexpr std::string_view type_name() {
  if constexpr (std::same_as<T, bool>) return "bool";
  else if constexpr (std::same_as<T, std::string>) return "String";
  else if constexpr (std::floating_point<T>) return sizeof(T) == 4 ? "f32" : "f64";
  else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      if constexpr (sizeof(T) == 1) return "i8";
      else if constexpr (sizeof(T) == 2) return "i16";
      else if constexpr (sizeof(T) == 4) return "i32";
      else return "i64";
    } else {
      if constexpr (sizeof(T) == 1) return "u8";
      else if constexpr (sizeof(T) == 2) return "u16";
      else if constexpr (sizeof(T) == 4) return "u32";
      else return "u64";
    }
  } else return "value";
}

// "integer `5`", "string \"x\"", "null", "a sequence", "a map": how serde-style messages name
// what was found. Strings are named without their text, so secrets never echo back.
std::string describe(const nlohmann::json& value);
std::string invalid_type(const nlohmann::json& value, std::string_view expected);
std::string join_path(const std::string& path, std::string_view member);
std::string with_path(const std::string& path, const std::string& message);

// Integer conversions of text, with the messages of a strict decimal parser.
std::expected<int64_t, std::string> parse_i64(std::string_view text);
std::expected<uint64_t, std::string> parse_u64(std::string_view text);
std::expected<double, std::string> parse_f64(std::string_view text);
std::expected<bool, std::string> parse_bool(std::string_view text);

template <typename T>
std::expected<T, std::string> integer_from_text(std::string_view text) {
  if constexpr (std::is_signed_v<T>) {
    auto wide = parse_i64(text);
    if (!wide) return std::unexpected(wide.error());
    if (*wide < std::numeric_limits<T>::min()) return std::unexpected(std::string("number too small to fit in target type"));
    if (*wide > std::numeric_limits<T>::max()) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<T>(*wide);
  } else {
    auto wide = parse_u64(text);
    if (!wide) return std::unexpected(wide.error());
    if (*wide > std::numeric_limits<T>::max()) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<T>(*wide);
  }
}

// A type with a field declaration (member `read`, or `read_record` found by lookup).
template <typename T>
concept NamedRecord = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// What a record's shape refusal says was expected: "struct CreateX", or "a map" for a record
// without a name; with a field count, the array form's expectation.
template <typename T>
std::string record_expectation() {
  if constexpr (NamedRecord<T>) return "struct " + std::string(T::kRecordName);
  else return "a map";
}
// Built in place: GCC 12's Release build cannot bound a chain of + over a moved temporary and
// warns of an impossible copy.
template <typename T>
std::string record_expectation(std::size_t fields) {
  std::string out;
  if constexpr (NamedRecord<T>) {
    out = "struct ";
    out += T::kRecordName;
    out += " with ";
  } else {
    out = "a sequence of ";
  }
  out += std::to_string(fields);
  out += " elements";
  return out;
}

template <typename T, typename R>
concept MemberRecord = requires(T& t, R& r) { t.read(r); };
template <typename T, typename R>
concept FreeRecord = requires(T& t, R& r) { read_record(r, t); };

template <typename R, typename T>
void read_fields(R& reader, T& value) {
  if constexpr (MemberRecord<T, R>) {
    value.read(reader);
  } else {
    read_record(reader, value);
  }
}

}  // namespace detail

class JsonReader;

// Converts one JSON value into `out`; on failure answers the reason, already prefixed with
// the path of the value ("items[2].name: invalid type: ...") when it is not the root.
template <typename T>
std::optional<std::string> from_json_value(const nlohmann::json& value, T& out, const std::string& path);

// Reads the named members of one JSON object. The first failure is kept; later calls do nothing.
class JsonReader {
 public:
  JsonReader(const nlohmann::json& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <typename T>
  void required(std::string_view name, T& out) {
    if (error_) return;
    const nlohmann::json* member = find(name);
    if (!member) {
      if constexpr (detail::is_optional<T>::value) {
        out.reset();
      } else {
        error_ = detail::with_path(path_, "missing field `" + std::string(name) + "`");
      }
      return;
    }
    error_ = from_json_value(*member, out, detail::join_path(path_, name));
  }

  // Absent or null leave none.
  template <typename T>
  void optional(std::string_view name, std::optional<T>& out) {
    if (error_) return;
    const nlohmann::json* member = find(name);
    if (!member || member->is_null()) {
      out.reset();
      return;
    }
    T value{};
    error_ = from_json_value(*member, value, detail::join_path(path_, name));
    if (!error_) out = std::move(value);
  }

  // Absent, null and a value kept apart.
  template <typename T>
  void optional(std::string_view name, Patch<T>& out) {
    if (error_) return;
    const nlohmann::json* member = find(name);
    if (!member) {
      out = Patch<T>();
      return;
    }
    if (member->is_null()) {
      out = Patch<T>::null();
      return;
    }
    T value{};
    error_ = from_json_value(*member, value, detail::join_path(path_, name));
    if (!error_) out = Patch<T>::of(std::move(value));
  }

  // Absent keeps what `out` holds; a present member must fit (null only for optional types).
  template <typename T>
  void defaulted(std::string_view name, T& out) {
    if (error_) return;
    const nlohmann::json* member = find(name);
    if (!member) return;
    error_ = from_json_value(*member, out, detail::join_path(path_, name));
  }

  // The fields of another record read from the same object (a flattened record).
  template <typename T>
  void flatten(T& out) {
    if (error_) return;
    detail::read_fields(*this, out);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json* find(std::string_view name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }

  const nlohmann::json& object_;
  std::string path_;
  std::optional<std::string> error_;
};

// Counts the fields a record names: the length of its array form.
class FieldCounter {
 public:
  template <typename T>
  void required(std::string_view, T&) {
    ++count_;
  }
  template <typename T>
  void optional(std::string_view, T&) {
    ++count_;
  }
  template <typename T>
  void defaulted(std::string_view, T&) {
    ++count_;
  }
  template <typename T>
  void flatten(T& out) {
    detail::read_fields(*this, out);
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

// Reads a record from the array form: each field takes the next element, in the order the
// record names its fields. The caller has checked the length. Null reads as for the object
// form's null member: none for optional fields, a refusal for the others.
class JsonArrayReader {
 public:
  JsonArrayReader(const nlohmann::json& array, std::string path) : array_(array), path_(std::move(path)) {}

  template <typename T>
  void required(std::string_view name, T& out) {
    if (error_) return;
    error_ = from_json_value(next(), out, detail::join_path(path_, name));
  }

  template <typename T>
  void optional(std::string_view name, std::optional<T>& out) {
    if (error_) return;
    const nlohmann::json& element = next();
    if (element.is_null()) {
      out.reset();
      return;
    }
    T value{};
    error_ = from_json_value(element, value, detail::join_path(path_, name));
    if (!error_) out = std::move(value);
  }

  template <typename T>
  void optional(std::string_view name, Patch<T>& out) {
    if (error_) return;
    const nlohmann::json& element = next();
    if (element.is_null()) {
      out = Patch<T>::null();
      return;
    }
    T value{};
    error_ = from_json_value(element, value, detail::join_path(path_, name));
    if (!error_) out = Patch<T>::of(std::move(value));
  }

  template <typename T>
  void defaulted(std::string_view name, T& out) {
    if (error_) return;
    error_ = from_json_value(next(), out, detail::join_path(path_, name));
  }

  template <typename T>
  void flatten(T& out) {
    if (error_) return;
    detail::read_fields(*this, out);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  const nlohmann::json& next() { return array_[position_++]; }

  const nlohmann::json& array_;
  std::string path_;
  std::size_t position_ = 0;
  std::optional<std::string> error_;
};

template <typename T>
std::optional<std::string> from_json_value(const nlohmann::json& value, T& out, const std::string& path) {
  using detail::invalid_type;
  using detail::with_path;
  if constexpr (std::same_as<T, nlohmann::json>) {
    out = value;
    return std::nullopt;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return with_path(path, invalid_type(value, "a string"));
    out = value.get_ref<const std::string&>();
    return std::nullopt;
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return with_path(path, invalid_type(value, "a boolean"));
    out = value.get<bool>();
    return std::nullopt;
  } else if constexpr (detail::Integer<T>) {
    std::string expected(detail::type_name<T>());
    if (value.is_number_unsigned()) {
      auto v = value.get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return with_path(path, "invalid value: integer `" + std::to_string(v) + "`, expected " + expected);
      }
      out = static_cast<T>(v);
      return std::nullopt;
    }
    if (value.is_number_integer()) {
      auto v = value.get<int64_t>();
      bool fits;
      if constexpr (std::is_signed_v<T>) {
        fits = v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
      } else {
        fits = v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max();
      }
      if (!fits) return with_path(path, "invalid value: integer `" + std::to_string(v) + "`, expected " + expected);
      out = static_cast<T>(v);
      return std::nullopt;
    }
    return with_path(path, invalid_type(value, expected));
  } else if constexpr (std::floating_point<T>) {
    if (!value.is_number()) return with_path(path, invalid_type(value, detail::type_name<T>()));
    out = value.get<T>();
    return std::nullopt;
  } else if constexpr (detail::is_optional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return std::nullopt;
    }
    typename T::value_type inner{};
    auto error = from_json_value(value, inner, path);
    if (!error) out = std::move(inner);
    return error;
  } else if constexpr (detail::is_vector<T>::value) {
    if (!value.is_array()) return with_path(path, invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      typename T::value_type item{};
      if (auto error = from_json_value(value[i], item, path + "[" + std::to_string(i) + "]")) return error;
      out.push_back(std::move(item));
    }
    return std::nullopt;
  } else if constexpr (detail::is_one_or_many<T>::value) {
    if (value.is_array()) return from_json_value(value, out.items, path);
    out.items.clear();
    out.items.emplace_back();
    return from_json_value(value, out.items.back(), path);
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!value.is_object()) return with_path(path, invalid_type(value, "a map"));
    out.clear();
    for (const auto& [key, item] : value.items()) {
      typename T::mapped_type converted{};
      if (auto error = from_json_value(item, converted, detail::join_path(path, key))) return error;
      out.emplace(key, std::move(converted));
    }
    return std::nullopt;
  } else {
    static_assert(detail::MemberRecord<T, JsonReader> || detail::FreeRecord<T, JsonReader>,
                  "a body record declares its fields with read(R&) or read_record(R&, T&)");
    if (value.is_array()) {
      T shape{};
      FieldCounter counter;
      detail::read_fields(counter, shape);
      if (value.size() != counter.count()) {
        return with_path(path, "invalid length " + std::to_string(value.size()) + ", expected " +
                                   detail::record_expectation<T>(counter.count()));
      }
      JsonArrayReader reader(value, path);
      detail::read_fields(reader, out);
      return reader.error();
    }
    if (!value.is_object()) return with_path(path, invalid_type(value, detail::record_expectation<T>()));
    JsonReader reader(value, path);
    detail::read_fields(reader, out);
    return reader.error();
  }
}

// The body converted into T (see the header comment for the refusals).
template <typename T>
Extracted<T> json_body(const Request& request) {
  auto value = json_value(request);
  if (!value) return std::unexpected(std::move(value.error()));
  T out{};
  if (auto error = from_json_value(*value, out, std::string())) {
    return std::unexpected(refusal(422, std::string(kJsonDataPrefix) + *error));
  }
  return out;
}

// --- Query records ---------------------------------------------------------------------------

// Reads named parameters of a decoded query string. A parameter named twice is refused when
// the record reads it ("duplicate field `x`"); parameters the record does not name are ignored.
class QueryReader {
 public:
  explicit QueryReader(const std::vector<std::pair<std::string, std::string>>& pairs) : pairs_(pairs) {}

  template <typename T>
  void required(std::string_view name, T& out) {
    if (error_) return;
    auto text = find(name);
    if (error_) return;
    if (!text) {
      if constexpr (detail::is_optional<T>::value) {
        out.reset();
      } else {
        error_ = "missing field `" + std::string(name) + "`";
      }
      return;
    }
    convert(*text, out);
  }

  template <typename T>
  void optional(std::string_view name, std::optional<T>& out) {
    if (error_) return;
    auto text = find(name);
    if (error_) return;
    if (!text) {
      out.reset();
      return;
    }
    T value{};
    convert(*text, value);
    if (!error_) out = std::move(value);
  }

  template <typename T>
  void defaulted(std::string_view name, T& out) {
    if (error_) return;
    auto text = find(name);
    if (error_ || !text) return;
    convert(*text, out);
  }

  template <typename T>
  void flatten(T& out) {
    if (error_) return;
    detail::read_fields(*this, out);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string_view> find(std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& [key, value] : pairs_) {
      if (key != name) continue;
      if (found) {
        error_ = "duplicate field `" + std::string(name) + "`";
        return std::nullopt;
      }
      found = value;
    }
    return found;
  }

  template <typename T>
  void convert(std::string_view text, T& out) {
    if constexpr (std::same_as<T, std::string>) {
      out = std::string(text);
    } else if constexpr (std::same_as<T, bool>) {
      auto v = detail::parse_bool(text);
      if (v) out = *v;
      else error_ = v.error();
    } else if constexpr (detail::Integer<T>) {
      auto v = detail::integer_from_text<T>(text);
      if (v) out = *v;
      else error_ = v.error();
    } else if constexpr (std::floating_point<T>) {
      auto v = detail::parse_f64(text);
      if (v) out = static_cast<T>(*v);
      else error_ = v.error();
    } else if constexpr (detail::is_optional<T>::value) {
      typename T::value_type inner{};
      convert(text, inner);
      if (!error_) out = std::move(inner);
    } else {
      static_assert(sizeof(T) == 0, "query parameters are text, bool, numbers or optionals of them");
    }
  }

  const std::vector<std::pair<std::string, std::string>>& pairs_;
  std::optional<std::string> error_;
};

// The query string read into T; a refusal is 400.
template <typename T>
Extracted<T> query(const Request& request) {
  auto pairs = query_pairs(request.query);
  if (!pairs) return std::unexpected(refusal(400, std::string(kQueryPrefix) + pairs.error()));
  T out{};
  QueryReader reader(*pairs);
  detail::read_fields(reader, out);
  if (reader.error()) return std::unexpected(refusal(400, std::string(kQueryPrefix) + *reader.error()));
  return out;
}

// --- Path parameters -------------------------------------------------------------------------

// A path parameter the router matched (already percent-decoded), converted into T (text,
// bool or a number). A route without that parameter is a programming error answered 500.
template <typename T>
Extracted<T> path_param(const Request& request, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [key, value] : request.params) {
    if (key == name) found = &value;
  }
  if (!found) {
    return std::unexpected(refusal(500, "No path parameter named `" + std::string(name) + "` for this route"));
  }
  auto cannot = [&] {
    return std::unexpected(refusal(400, std::string(kPathPrefix) + "Cannot parse `" + *found + "` to a `" +
                                            std::string(detail::type_name<T>()) + "`"));
  };
  if constexpr (std::same_as<T, std::string>) {
    return *found;
  } else if constexpr (std::same_as<T, bool>) {
    auto v = detail::parse_bool(*found);
    if (!v) return cannot();
    return *v;
  } else if constexpr (detail::Integer<T>) {
    auto v = detail::integer_from_text<T>(*found);
    if (!v) return cannot();
    return *v;
  } else if constexpr (std::floating_point<T>) {
    auto v = detail::parse_f64(*found);
    if (!v) return cannot();
    return static_cast<T>(*v);
  } else {
    static_assert(sizeof(T) == 0, "path parameters are text, bool or numbers");
  }
}

}  // namespace quorvane::api::extract
