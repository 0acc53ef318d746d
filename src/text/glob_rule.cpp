#include "text/glob_rule.h"

#include "text/glob_set.h"

namespace quorvane::text::glob_rule {

namespace {

// A text is walked segment by segment through offsets: a segment starts at `pos` and runs to
// the next "/" or backslash; the offset size() + 1 means no segment is left. The empty text is
// one empty segment.

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::size_t segment_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !is_separator(text[pos])) ++pos;
  return pos;
}

std::string_view segment_at(std::string_view text, std::size_t pos) {
  return text.substr(pos, segment_end(text, pos) - pos);
}

std::size_t next_segment(std::string_view text, std::size_t pos) { return segment_end(text, pos) + 1; }

bool segment_matches(std::string_view pattern, std::string_view path) {
  if (pattern == "*") return !path.empty();
  if (pattern.find('*') == std::string_view::npos) return pattern == path;
  return segment_glob_match_inner(pattern, path);
}

}  // namespace

bool segment_glob_match_inner(std::string_view p, std::string_view s) {
  // Greedy match remembering only the last "*": a later "*" can absorb whatever an earlier one
  // would have taken, so backtracking to the last one suffices. Working on bytes gives the same
  // answer as working on characters for UTF-8, since a literal run always starts on a character
  // boundary of the pattern and can only match at one of the path.
  std::size_t pi = 0, si = 0;
  std::size_t star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool glob_matches(std::string_view pattern, std::string_view path) {
  // The same greedy scheme one level up: "**" is the wildcard over whole segments and every
  // other pattern segment matches exactly one path segment.
  const std::size_t pattern_done = pattern.size() + 1;
  const std::size_t path_done = path.size() + 1;
  const std::size_t none = std::string_view::npos;
  std::size_t pi = 0, si = 0;
  std::size_t star_pi = none, star_si = 0;
  while (si != path_done) {
    if (pi != pattern_done) {
      auto segment = segment_at(pattern, pi);
      if (segment == "**") {
        star_pi = next_segment(pattern, pi);
        star_si = si;
        pi = star_pi;
        continue;
      }
      if (segment_matches(segment, segment_at(path, si))) {
        pi = next_segment(pattern, pi);
        si = next_segment(path, si);
        continue;
      }
    }
    if (star_pi == none) return false;
    star_si = next_segment(path, star_si);
    si = star_si;
    pi = star_pi;
  }
  while (pi != pattern_done && segment_at(pattern, pi) == "**") pi = next_segment(pattern, pi);
  return pi == pattern_done;
}

std::optional<std::string> pattern_fault(std::string_view pattern) {
  if (pattern.empty()) return "it is empty; a pattern names files of the project, such as src/**/*.ts";
  // Every pattern is also read by the governs computation's matcher, whose syntax is the
  // stricter of the two ("[" and "{" open a class or a group there): what it cannot read, the
  // mapping's node could never show as governing anything.
  if (auto regex = glob_set::glob_to_regex(pattern); !regex) return regex.error();
  if (is_separator(pattern.front())) {
    return "it starts with '/', but a pattern is a path inside the project's folder, such as src/**/*.ts, so no "
           "project file matches it";
  }
  for (std::size_t pos = 0; pos <= pattern.size(); pos = next_segment(pattern, pos)) {
    if (segment_at(pattern, pos) == "..") {
      return "a '..' segment leaves the project's folder, so no project file matches it";
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::text::glob_rule
