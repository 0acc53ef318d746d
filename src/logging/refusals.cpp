/*
 * Bounds request text copied into log lines and collapses repeated refusals into one line plus a
 * later count. Each refusal first takes the expired windows out of the shared map, then opens or
 * counts in its own, and emits only after the mutex is released. No timer runs, so an expired
 * count waits for the next enabled refusal or a flush.
 */
#include "logging/refusals.h"

#include <fmt/format.h>

namespace quorvane::logging {

std::string request_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The suffix comes on top of the limit: 300 ASCII bytes with limit 256 give 256 bytes and "...
  // (300 bytes)".
  return fmt::format("{}... ({} bytes)", text.substr(0, cut), text.size());
}

RefusalLog::RefusalLog(Clock clock, std::chrono::steady_clock::duration window)
    : clock_(std::move(clock)), window_(window) {}

void RefusalLog::refusal(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  if (!level_enabled(level)) return;
  const auto now = clock_();
  bool log_this = false;
  // Must precede try_emplace, so that an expired window of this same kind is gone and this refusal
  // opens a new one. Five refusals within a window log one line; a sixth after it writes
  // "repeated" 4, then its own line.
  auto closed = take_closed(now, false);
  {
    std::lock_guard lock(mutex_);
    auto [kind, fresh] = kinds_.try_emplace({std::string(target), std::string(message)});
    if (fresh) {
      kind->second = Kind{level, now, 0};
      log_this = true;
    } else {
      ++kind->second.unlogged;
    }
  }
  write_counts(closed);
  if (log_this) emit(target, level, message, std::move(fields));
}

void RefusalLog::flush() { write_counts(take_closed(clock_(), true)); }

std::vector<std::pair<std::pair<std::string, std::string>, RefusalLog::Kind>> RefusalLog::take_closed(
    std::chrono::steady_clock::time_point now, bool all) {
  std::vector<std::pair<std::pair<std::string, std::string>, Kind>> closed;
  std::lock_guard lock(mutex_);
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    if (all || now - it->second.opened >= window_) {
      // A window with no repeats is dropped silently, its only refusal having been logged already.
      if (it->second.unlogged > 0) closed.emplace_back(it->first, it->second);
      it = kinds_.erase(it);
    } else {
      ++it;
    }
  }
  return closed;
}

void RefusalLog::write_counts(const std::vector<std::pair<std::pair<std::string, std::string>, Kind>>& closed) const {
  if (closed.empty()) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window_).count();
  for (const auto& [key, kind] : closed) {
    emit_without_spans(key.first, kind.level, key.second, {{"repeated", kind.unlogged}, {"window_seconds", seconds}});
  }
}

namespace {

RefusalLog& process_refusals() {
  // Never destroyed: a thread may refuse a request while the process exits.
  static auto* log = new RefusalLog();
  return *log;
}

}  // namespace

void refusal(std::string_view target, Level level, std::string_view message, std::vector<Field> fields) {
  process_refusals().refusal(target, level, message, std::move(fields));
}

void flush_refusals() { process_refusals().flush(); }

}  // namespace quorvane::logging
