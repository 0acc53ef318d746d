#include "logging/format.h"

#include <ctime>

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

std::tm utc_parts(Clock::time_point time, long& micros) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  micros = static_cast<long>((since_epoch - seconds).count());
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  gmtime_r(&t, &parts);
  return parts;
}

ordered_json span_object(const SpanRecord& span) {
  ordered_json out = ordered_json::object();
  out["name"] = span.name;
  for (const auto& field : span.fields) out[field.name] = ordered_json(field.value);
  return out;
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
    out += fmt::format("{}{}{}{}={}{}", p.italic, field.name, p.reset, p.dim, p.reset, dump(field.value));
  }
}

}  // namespace

std::string rfc3339_utc(Clock::time_point time) {
  long micros = 0;
  std::tm p = utc_parts(time, micros);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                     p.tm_hour, p.tm_min, p.tm_sec, micros);
}

std::string utc_date(Clock::time_point time) {
  long micros = 0;
  std::tm p = utc_parts(time, micros);
  return fmt::format("{:04}-{:02}-{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
}

std::string json_line(const Record& record, Clock::time_point time) {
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

std::string console_line(const Record& record, Clock::time_point time, bool colour) {
  const Palette& p = colour ? kColours : kPlain;
  std::string out = fmt::format("{}{}{} {}{:>5}{} ", p.dim, rfc3339_utc(time), p.reset, level_colour(p, record.level),
                                level_name(record.level), p.reset);
  for (const auto& span : record.spans) {
    out += fmt::format("{}{}{}", p.bold, span.name, p.reset);
    if (!span.fields.empty()) {
      out += fmt::format("{}{{{}", p.bold, p.reset);
      append_fields(p, out, span.fields, " ");
      out += fmt::format("{}}}{}", p.bold, p.reset);
    }
    out += fmt::format("{}:{}", p.dim, p.reset);
  }
  if (!record.spans.empty()) out += " ";
  // The message is quoted only when it could break the line.
  std::string message = record.message.find_first_of("\r\n") == std::string::npos
                            ? record.message
                            : dump(nlohmann::json(record.message));
  out += fmt::format("{}{}:{} {}", p.dim, record.target, p.reset, message);
  if (!record.fields.empty()) {
    out += " ";
    append_fields(p, out, record.fields, " ");
  }
  return out;
}

}  // namespace quorvane::logging
