// Structured log events: a short lower-case message plus named fields.
//
// Every module logs through emit() (or the level helpers). Events go to the installed sink;
// the default sink writes one line per event to standard error. Start-up installs the real
// sinks (console and daily file); tests install a capturing sink to assert on events.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

struct Field {
  std::string name;
  nlohmann::json value;
};

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;

  // The value of a field as text (strings unquoted), or empty when absent.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

using Sink = std::function<void(const Record&)>;

// Installs a sink and returns the previous one. An empty sink restores the default.
Sink set_sink(Sink sink);

void emit(Level level, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Error, message, std::move(fields));
}
inline void warn(std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Warn, message, std::move(fields));
}
inline void info(std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Info, message, std::move(fields));
}
inline void debug(std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Debug, message, std::move(fields));
}
inline void trace(std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Trace, message, std::move(fields));
}

}  // namespace quorvane::logging
