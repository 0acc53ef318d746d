#include "logging/log.h"

#include <cstdio>
#include <mutex>

namespace quorvane::logging {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

void default_sink(const Record& record) {
  std::string line = std::string(level_name(record.level)) + " " + record.message;
  for (const auto& field : record.fields) {
    line += " " + field.name + "=" + (field.value.is_string() ? field.value.get<std::string>() : field.value.dump());
  }
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

Sink& current_sink() {
  static Sink sink = default_sink;
  return sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string Record::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return f.value.is_string() ? f.value.get<std::string>() : f.value.dump();
  }
  return {};
}

bool Record::has_field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return true;
  }
  return false;
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(sink_mutex());
  Sink previous = std::move(current_sink());
  current_sink() = sink ? std::move(sink) : Sink(default_sink);
  return previous;
}

void emit(Level level, std::string_view message, std::vector<Field> fields) {
  Record record{level, std::string(message), std::move(fields)};
  std::lock_guard lock(sink_mutex());
  current_sink()(record);
}

}  // namespace quorvane::logging
