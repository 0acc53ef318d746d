#include "logging/filter.h"

#include "core/ascii.h"

#include <cctype>
#include <cstdlib>

namespace quorvane::logging {

namespace {

std::string_view trim(std::string_view text) { return core::ascii::trim(text, " \t\r\n"); }

// The most verbose level a level name lets through (none for "off"); false when unknown.
bool parse_level(std::string_view name, std::optional<Level>& out) {
  const std::string lower = core::ascii::lower(name);
  if (lower == "off") out = std::nullopt;
  else if (lower == "error" || lower == "err") out = Level::Error;
  else if (lower == "warn" || lower == "warning") out = Level::Warn;
  else if (lower == "info") out = Level::Info;
  else if (lower == "debug") out = Level::Debug;
  else if (lower == "trace") out = Level::Trace;
  else return false;
  return true;
}

}  // namespace

LogFilter LogFilter::defaults() {
  LogFilter filter;
  filter.directives_ = {
      {std::string(target::own), Level::Info},
      {std::string(target::http), Level::Info},
      {std::string(target::crash_report), Level::Warn},
  };
  filter.fallback_ = Level::Warn;
  return filter;
}

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    piece = trim(piece);
    if (piece.empty()) continue;

    std::string_view name;
    std::string_view level_text = piece;
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      name = trim(piece.substr(0, eq));
      level_text = trim(piece.substr(eq + 1));
    }
    std::optional<Level> level;
    if (!parse_level(level_text, level)) return std::nullopt;
    any = true;
    if (name.empty() || name == "*") {
      filter.fallback_ = level;
      continue;
    }
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == name; });
    if (same != filter.directives_.end()) {
      same->most_verbose = level;
    } else {
      filter.directives_.push_back({std::string(name), level});
    }
  }
  if (!any) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_env() {
  if (const char* text = std::getenv(kLogFilterVariable)) {
    if (auto parsed = parse(text)) return *parsed;
  }
  return defaults();
}

bool LogFilter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    if (target.starts_with(directive.target) && (!best || directive.target.size() > best->target.size())) {
      best = &directive;
    }
  }
  std::optional<Level> most_verbose = best ? best->most_verbose : fallback_;
  return most_verbose && level <= *most_verbose;
}

std::optional<Level> LogFilter::most_verbose() const {
  std::optional<Level> out = fallback_;
  for (const auto& directive : directives_) {
    if (directive.most_verbose && (!out || *directive.most_verbose > *out)) out = directive.most_verbose;
  }
  return out;
}

}  // namespace quorvane::logging
