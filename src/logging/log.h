// Structured log events: a short lower-case message plus named fields.
//
// Every module logs through emit() (or the level helpers). Each event carries a target, the
// emitting module's path ("quorvane::db::open" for src/db/open.cpp), taken from the call site;
// code that logs on behalf of another layer names its target explicitly. Events logged while a
// Span is alive on the same thread carry that thread's active spans, outermost first.
// Events go to the installed sink; the default sink writes one line per event to standard
// error. Start-up installs the real pipeline (logging/init.h); tests install a capturing sink.
// A sink may say how verbose the events it wants can be: more verbose events then cost the
// caller one check and are never built.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

// Targets the log filter knows by name. The program's own targets all begin with `own`.
namespace target {
inline constexpr std::string_view own = "quorvane";
// The HTTP server's request-trace layer.
inline constexpr std::string_view http = "http";
// The crash-report client itself.
inline constexpr std::string_view crash_report = "crash_report";
}  // namespace target

struct Field {
  std::string name;
  nlohmann::json value;
};

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

struct Record {
  Level level;
  std::string message;
  std::vector<Field> fields;
  std::string target = std::string(target::own);
  // The spans active on the emitting thread, outermost first.
  std::vector<SpanRecord> spans = {};

  // The value of a field as text (strings unquoted), or empty when absent.
  std::string field(std::string_view name) const;
  bool has_field(std::string_view name) const;
};

// Receives each event as its own copy, which it may keep. Calls are serialised.
using Sink = std::function<void(Record&&)>;

// Installs a sink and returns the previous one. An empty sink restores the default. Events
// more verbose than `most_verbose` are dropped before they reach the sink.
Sink set_sink(Sink sink, Level most_verbose = Level::Trace);

// False when an event of this level would be dropped whatever its target.
bool level_enabled(Level level);

// The module path of a source file: "quorvane::" plus its path below src/ without the
// extension, "::" between the parts; "quorvane" for files outside src/.
std::string target_of(std::string_view file_name);

void emit(Level level, std::string_view message, std::vector<Field> fields = {},
          std::source_location where = std::source_location::current());
// An event under an explicit target.
void emit(std::string_view target, Level level, std::string_view message, std::vector<Field> fields = {});

// An event that carries none of the emitting thread's spans: a line about events logged
// elsewhere (a count of repeated refusals) must not borrow the context of the request at hand.
void emit_without_spans(std::string_view target, Level level, std::string_view message, std::vector<Field> fields = {});

inline void error(std::string_view message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Error, message, std::move(fields), where);
}
inline void warn(std::string_view message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Warn, message, std::move(fields), where);
}
inline void info(std::string_view message, std::vector<Field> fields = {},
                 std::source_location where = std::source_location::current()) {
  emit(Level::Info, message, std::move(fields), where);
}
inline void debug(std::string_view message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Debug, message, std::move(fields), where);
}
inline void trace(std::string_view message, std::vector<Field> fields = {},
                  std::source_location where = std::source_location::current()) {
  emit(Level::Trace, message, std::move(fields), where);
}

// A named span with fields, active on the constructing thread until destroyed. Spans nest;
// destroy them in reverse order of construction (scoped objects do).
class Span {
 public:
  explicit Span(std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

}  // namespace quorvane::logging
