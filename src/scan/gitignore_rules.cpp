/*
 * Offers two separate readings of ignore text. One collects plain names into a set; the other
 * compiles each line into a Pattern whose flags are settled once, so that matching needs only a
 * glob comparison. lists_file drives the matching: it asks decide about each enclosing folder from
 * the top down, then about the file itself. The order of patterns_ is the order of the lines and
 * must be kept, because later patterns override earlier ones.
 */
#include "scan/gitignore_rules.h"

#include <fnmatch.h>

#include "core/lines.h"

namespace quorvane::scan {

repo::IgnoreSet gitignore_names(std::string_view text) {
  repo::IgnoreSet names;
  for (std::string_view line : core::lines::split_lines(text)) {
    line = core::lines::trim(line);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    while (line.starts_with('/')) line.remove_prefix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (line.empty() || line.find('*') != std::string_view::npos) continue;
    names.emplace(line);
  }
  return names;
}

GitignoreRules GitignoreRules::parse(std::string_view text) {
  GitignoreRules rules;
  for (std::string_view line : core::lines::split_lines(text)) {
    line = core::lines::trim_end(line);
    if (line.empty() || line.starts_with('#')) continue;
    Pattern pattern;
    if (line.starts_with('!')) {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    // Runs after the "#" and "!" tests, so an escaped first character stays literal: "\#notes"
    // gives the glob "#notes".
    if (line.starts_with('\\')) line.remove_prefix(1);
    if (line.ends_with("/**")) {
      line.remove_suffix(3);
      pattern.dir_only = true;
    }
    while (line.ends_with('/')) {
      line.remove_suffix(1);
      pattern.dir_only = true;
    }
    if (line.starts_with("**/")) {
      line.remove_prefix(3);
    } else {
      // Trailing slashes are gone by now but leading ones are not, so "/build" is anchored while
      // "build/" is not.
      pattern.anchored = line.find('/') != std::string_view::npos;
    }
    while (line.starts_with('/')) line.remove_prefix(1);
    if (line.empty()) continue;
    pattern.glob = std::string(line);
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

int GitignoreRules::decide(std::string_view path, bool is_dir) const {
  const std::string full(path);
  const auto slash = path.rfind('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  int decision = 0;
  for (const auto& pattern : patterns_) {
    if (pattern.dir_only && !is_dir) continue;
    const std::string& subject = pattern.anchored ? full : name;
    // There is no early exit, as a later match must overwrite the decision: "*.log" then
    // "!keep.log" leaves -1 for keep.log.
    if (::fnmatch(pattern.glob.c_str(), subject.c_str(), FNM_PATHNAME) == 0) decision = pattern.negated ? -1 : 1;
  }
  return decision;
}

// For "a/b/c.txt" this tests "a" and "a/b" as folders, then the whole path as a file. Returning at
// the first listed folder is what stops a later "!" pattern from bringing back a file beneath it.
bool GitignoreRules::lists_file(std::string_view relative_path) const {
  if (patterns_.empty()) return false;
  for (std::size_t slash = relative_path.find('/'); slash != std::string_view::npos;
       slash = relative_path.find('/', slash + 1)) {
    if (decide(relative_path.substr(0, slash), true) == 1) return true;
  }
  return decide(relative_path, false) == 1;
}

}  // namespace quorvane::scan
