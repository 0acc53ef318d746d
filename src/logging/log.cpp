/*
 * Checks each log call against the level the installed sink wants, builds a Record with a copy of
 * the calling thread's spans, and hands it to that sink. The sink and its concurrency flag share
 * one immutable object behind an atomic shared pointer, which emitting threads read without the
 * mutex. That mutex serialises calls to a non-concurrent sink and guards replacement. Span objects
 * push and pop the thread-local stack that dispatch copies.
 */
#include "logging/log.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "logging/redact.h"
#include "logging/sink.h"

namespace quorvane::logging {

namespace {

// The dispatch lock and the installed sink are never destroyed: a thread still running while
// the process exits (a detached background step) may log after static destructors have run.
std::mutex& sink_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  // A default dump throws on invalid UTF-8; the replace handler writes a replacement character
  // instead.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void default_sink(const Record& record) {
  std::string line = std::string(level_name(record.level)) + " " + record.message;
  for (const auto& field : record.fields) line += " " + field.name + "=" + value_text(field.value);
  // Redacting the joined line, not each value, lets the field's name count: "password=abc" is
  // masked, where "abc" alone would pass.
  line = redact_secrets(line) + "\n";
  std::fputs(line.c_str(), stderr);
}

struct InstalledSink {
  Sink sink;
  bool concurrent;
};

// Replaced whole by set_sink, so an emitting thread can take the current one without a lock.
std::atomic<std::shared_ptr<const InstalledSink>>& current_sink() {
  static auto* sink = new std::atomic<std::shared_ptr<const InstalledSink>>(
      std::make_shared<const InstalledSink>(InstalledSink{default_sink, false}));
  return *sink;
}

// The most verbose level the installed sink wants, read without the lock on every event.
std::atomic<int>& most_verbose_wanted() {
  static std::atomic<int> level{static_cast<int>(Level::Trace)};
  return level;
}

std::vector<SpanRecord>& active_spans() {
  thread_local std::vector<SpanRecord> spans;
  return spans;
}

void dispatch(Record record) {
  record.spans = active_spans();
  // Holding this pointer keeps the sink alive through the call even if another thread replaces it,
  // so a concurrent sink may still be running after its replacement.
  std::shared_ptr<const InstalledSink> installed = current_sink().load(std::memory_order_acquire);
  if (installed->concurrent) {
    installed->sink(std::move(record));
    return;
  }
  // The mutex is not recursive: a serialised sink must not log an enabled event or install a sink
  // from inside its own call, or it would block on itself.
  std::lock_guard lock(sink_mutex());
  // Under the lock, the sink installed now: a serialised sink is never called once replaced.
  installed = current_sink().load(std::memory_order_acquire);
  installed->sink(std::move(record));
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

// The first field of that name wins. An absent field and an empty string both give empty text;
// has_field tells them apart.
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

namespace {

Sink install_sink(Sink sink, Level most_verbose, bool concurrent) {
  // The default sink writes everything, one event at a time.
  if (!sink) {
    most_verbose = Level::Trace;
    concurrent = false;
  }
  auto next = std::make_shared<const InstalledSink>(InstalledSink{sink ? std::move(sink) : Sink(default_sink), concurrent});
  // Waits for a serialised call in progress, so a replaced serialised sink is no longer running
  // once this returns.
  std::lock_guard lock(sink_mutex());
  std::shared_ptr<const InstalledSink> previous = current_sink().exchange(std::move(next), std::memory_order_acq_rel);
  most_verbose_wanted().store(static_cast<int>(most_verbose), std::memory_order_relaxed);
  // Only the function comes back; its level and concurrency must be given again to reinstall it.
  return previous->sink;
}

}  // namespace

Sink set_sink(Sink sink, Level most_verbose) { return install_sink(std::move(sink), most_verbose, false); }

Sink set_concurrent_sink(Sink sink, Level most_verbose) { return install_sink(std::move(sink), most_verbose, true); }

bool level_enabled(Level level) {
  // Levels count up from Error at 0 to Trace at 4: with Info (2) wanted, Warn (1) passes and Debug
  // (3) is dropped.
  return static_cast<int>(level) <= most_verbose_wanted().load(std::memory_order_relaxed);
}

std::string target_of(std::string_view file_name) {
  std::string_view rest;
  // The last match counts: "/src/app/src/db/open.cpp" leaves "db/open.cpp", which becomes
  // "quorvane::db::open".
  if (auto at = file_name.rfind("/src/"); at != std::string_view::npos) {
    rest = file_name.substr(at + 5);
  } else if (file_name.starts_with("src/")) {
    rest = file_name.substr(4);
  } else {
    return std::string(target::own);
  }
  // A dot starts an extension only in the last path part, so "a.b/open" stays whole.
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos && rest.find('/', dot) == std::string_view::npos) {
    rest = rest.substr(0, dot);
  }
  std::string out(target::own);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t slash = rest.find('/', start);
    std::string_view part = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) out += "::" + std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

void emit(Level level, std::string_view message, std::vector<Field> fields, std::source_location where) {
  if (!level_enabled(level)) return;
  dispatch(Record{level, std::string(message), std::move(fields), target_of(where.file_name())});
}

void emit(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  if (!level_enabled(level)) return;
  dispatch(Record{level, std::string(message), std::move(fields), std::string(target)});
}

void emit_without_spans(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  if (!level_enabled(level)) return;
  std::vector<SpanRecord> spans;
  spans.swap(active_spans());
  dispatch(Record{level, std::string(message), std::move(fields), std::string(target)});
  spans.swap(active_spans());
}

Span::Span(std::string name, std::vector<Field> fields) {
  active_spans().push_back(SpanRecord{std::move(name), std::move(fields)});
}

// Removes the thread's newest entry, whichever Span pushed it, hence the need for reverse order on
// the constructing thread.
Span::~Span() { active_spans().pop_back(); }

}  // namespace quorvane::logging
