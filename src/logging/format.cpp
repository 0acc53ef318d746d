#include "logging/format.h"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace quorvane::logging {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

// Terminal escape codes; all empty for a plain line.
struct Palette {
  const char* reset;
  const char* dim;
  const char* bold;
  const char* italic;
  bool levels;
};

constexpr Palette kColours{"\x1b[0m", "\x1b[2m", "\x1b[1m", "\x1b[3m", true};
constexpr Palette kPlain{"", "", "", "", false};

std::string dump(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ordered_json span_object(const SpanRecord& span) {
  ordered_json out = ordered_json::object();
  out["name"] = span.name;
  for (const auto& field : span.fields) out[field.name] = ordered_json(field.value);
  return out;
}

// The time split into its UTC calendar parts, without the C library's time-zone lock.
struct UtcParts {
  int year;
  unsigned month, day;
  long hours, minutes, seconds, micros;
};

UtcParts utc_parts(Clock::time_point time) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(time);
  auto day = std::chrono::floor<std::chrono::days>(micros);
  std::chrono::year_month_day date{day};
  std::chrono::hh_mm_ss<std::chrono::microseconds> clock{micros - day};
  return UtcParts{static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count())};
}

void append_timestamp(std::string& out, Clock::time_point time) {
  UtcParts p = utc_parts(time);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", p.year, p.month, p.day,
                 p.hours, p.minutes, p.seconds, p.micros);
}

// Appends text as a JSON string exactly as the JSON library writes it (invalid UTF-8
// replaced). Plain ASCII, the usual case, is copied as it is; anything else goes through the
// library.
void append_json_string(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7f) {
      out += dump(nlohmann::json(std::string(text)));
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_value(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::number_integer:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      fmt::format_to(std::back_inserter(out), "{}", value.get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    default: out += dump(value);
  }
}

// True when the names are unique and none is `reserved`: the object can then be written
// member by member. Otherwise a later member replaces an earlier one of the same name, as in
// the JSON library's objects, and the line is built through the library.
bool distinct_names(const std::vector<Field>& fields, std::string_view reserved) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == reserved) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].name == fields[i].name) return false;
    }
  }
  return true;
}

// `{"<first_name>":<first_value>,<fields>}`.
void append_object(std::string& out, std::string_view first_name, std::string_view first_value,
                   const std::vector<Field>& fields) {
  out += '{';
  append_json_string(out, first_name);
  out += ':';
  append_json_string(out, first_value);
  for (const auto& field : fields) {
    out += ',';
    append_json_string(out, field.name);
    out += ':';
    append_json_value(out, field.value);
  }
  out += '}';
}

std::string json_line_through_library(const Record& record, Clock::time_point time) {
  ordered_json line = ordered_json::object();
  line["timestamp"] = rfc3339_utc(time);
  line["level"] = level_name(record.level);
  ordered_json fields = ordered_json::object();
  fields["message"] = record.message;
  for (const auto& field : record.fields) fields[field.name] = ordered_json(field.value);
  line["fields"] = std::move(fields);
  line["target"] = record.target;
  if (!record.spans.empty()) {
    line["span"] = span_object(record.spans.back());
    ordered_json spans = ordered_json::array();
    for (const auto& span : record.spans) spans.push_back(span_object(span));
    line["spans"] = std::move(spans);
  }
  return dump(line);
}

const char* level_colour(const Palette& p, Level level) {
  if (!p.levels) return "";
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return p.reset;
}

void append_fields(const Palette& p, std::string& out, const std::vector<Field>& fields, const char* separator) {
  bool first = true;
  for (const auto& field : fields) {
    if (!first) out += separator;
    first = false;
    out += p.italic;
    out += field.name;
    out += p.reset;
    out += p.dim;
    out += '=';
    out += p.reset;
    append_json_value(out, field.value);
  }
}

}  // namespace

std::string rfc3339_utc(Clock::time_point time) {
  std::string out;
  append_timestamp(out, time);
  return out;
}

std::string utc_date(Clock::time_point time) {
  UtcParts p = utc_parts(time);
  return fmt::format("{:04}-{:02}-{:02}", p.year, p.month, p.day);
}

std::string json_line(const Record& record, Clock::time_point time) {
  std::string out;
  out.reserve(160);
  append_json_line(out, record, time);
  return out;
}

void append_json_line(std::string& out, const Record& record, Clock::time_point time) {
  bool direct = distinct_names(record.fields, "message");
  for (const auto& span : record.spans) direct = direct && distinct_names(span.fields, "name");
  if (!direct) {
    out += json_line_through_library(record, time);
    return;
  }

  out += R"({"timestamp":")";
  append_timestamp(out, time);
  out += R"(","level":")";
  out += level_name(record.level);
  out += R"(","fields":)";
  append_object(out, "message", record.message, record.fields);
  out += R"(,"target":)";
  append_json_string(out, record.target);
  if (!record.spans.empty()) {
    out += R"(,"span":)";
    append_object(out, "name", record.spans.back().name, record.spans.back().fields);
    out += R"(,"spans":[)";
    for (std::size_t i = 0; i < record.spans.size(); ++i) {
      if (i > 0) out += ',';
      append_object(out, "name", record.spans[i].name, record.spans[i].fields);
    }
    out += ']';
  }
  out += '}';
}

std::string console_line(const Record& record, Clock::time_point time, bool colour) {
  std::string out;
  out.reserve(192);
  append_console_line(out, record, time, colour);
  return out;
}

void append_console_line(std::string& out, const Record& record, Clock::time_point time, bool colour) {
  const Palette& p = colour ? kColours : kPlain;
  out += p.dim;
  append_timestamp(out, time);
  out += p.reset;
  out += ' ';
  out += level_colour(p, record.level);
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(record.level));
  out += p.reset;
  out += ' ';
  for (const auto& span : record.spans) {
    out += p.bold;
    out += span.name;
    out += p.reset;
    if (!span.fields.empty()) {
      out += p.bold;
      out += '{';
      out += p.reset;
      append_fields(p, out, span.fields, " ");
      out += p.bold;
      out += '}';
      out += p.reset;
    }
    out += p.dim;
    out += ':';
    out += p.reset;
  }
  if (!record.spans.empty()) out += ' ';
  out += p.dim;
  out += record.target;
  out += ':';
  out += p.reset;
  out += ' ';
  // The message is quoted only when it could break the line.
  if (record.message.find_first_of("\r\n") == std::string::npos) {
    out += record.message;
  } else {
    out += dump(nlohmann::json(record.message));
  }
  if (!record.fields.empty()) {
    out += ' ';
    append_fields(p, out, record.fields, " ");
  }
}

}  // namespace quorvane::logging
