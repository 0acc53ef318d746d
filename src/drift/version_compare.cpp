/*
 * Decides whether a listed version meets a declared one by semantic version rules, with plain text
 * equality as the fallback. versions_compatible trims both texts, parses the listed one into a
 * Version, then reads the declared one either as a requirement or as an exact pin. A requirement
 * is split at commas into Comparators, which must all match before the separate pre-release rule
 * is applied. Parsers return nullopt for text they can't read, which keeps "does not parse" apart
 * from "does not match".
 */
#include "drift/version_compare.h"

#include "core/ascii.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorvane::drift::version_compare {

namespace {

std::string_view trim_ascii(std::string_view text) { return core::ascii::trim(text); }

bool is_digits(std::string_view text) {
  // Empty text is not a number, which is what rejects the blank part in "1..2".
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number without leading zeros that fits 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  // A lone "0" passes while "01" does not.
  if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports an error above the 64-bit range, so 18446744073709551616 gives none instead
  // of a wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The result has at least one part: empty text gives one empty part, and "1." gives "1" and "".
// The parts are views into text and live no longer than it does.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Checks a dot-separated list of letters, digits and "-". The flag is set for pre-release lists,
// where "01" is refused, and clear for build lists, where it is allowed.
bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  for (std::string_view id : split(text, '.')) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    if (numeric_without_leading_zero && is_digits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

// An empty pre or build can stand for "none" because valid_identifiers refuses an empty list:
// "1.0.0-" does not parse at all.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // empty when none
  std::string build;  // empty when none
};

// Pre-release precedence: none ranks above any; identifiers compared one by one, numeric ones
// numerically and below alphanumeric ones; a shorter list of equal identifiers ranks lower.
int compare_pre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto left = split(a, '.'), right = split(b, '.');
  for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
    const bool ln = is_digits(left[i]), rn = is_digits(right[i]);
    if (ln && rn) {
      // Numeric identifiers carry no leading zeros here, so the one with more digits is larger:
      // "9" ranks below "10" by length alone. Comparing as text also means that no identifier is
      // too long to compare.
      if (left[i].size() != right[i].size()) return left[i].size() < right[i].size() ? -1 : 1;
      if (int c = left[i].compare(right[i]); c != 0) return c < 0 ? -1 : 1;
    } else if (ln != rn) {
      return ln ? -1 : 1;
    } else if (int c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Orders v against the given parts, giving -1, 0 or 1. Build metadata takes no part, so versions
// that differ only in build compare as equal.
int compare(const Version& v, uint64_t major, uint64_t minor, uint64_t patch, std::string_view pre) {
  if (v.major != major) return v.major < major ? -1 : 1;
  if (v.minor != minor) return v.minor < minor ? -1 : 1;
  if (v.patch != patch) return v.patch < patch ? -1 : 1;
  return compare_pre(v.pre, pre);
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  // The build is cut off before the pre-release because it may itself contain "-": "1.0.0+a-b" has
  // build "a-b" and no pre-release. Only the first "-" of what remains is a separator, so
  // "1.0.0-a-b" has pre-release "a-b".
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = parse_number(parts[0]), minor = parse_number(parts[1]), patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

enum class Op { Exact, Greater, GreaterEq, Less, LessEq, Tilde, Caret };

// A missing minor or patch means that any value is accepted there. parse_comparator never sets
// patch without minor, and the matches functions rely on this when they read *c.minor after
// checking only c.patch.
struct Comparator {
  Op op = Op::Caret;
  uint64_t major = 0;
  std::optional<uint64_t> minor, patch;
  std::string pre;
};

bool is_wildcard(std::string_view part) { return part == "*" || part == "x" || part == "X"; }

std::optional<Comparator> parse_comparator(std::string_view text) {
  text = trim_ascii(text);
  Comparator c;
  bool explicit_op = true;
  // The two-character operators must be tried first; otherwise ">=1" would be taken as ">" with
  // "=1" left over, which is no number.
  if (text.starts_with(">=")) {
    c.op = Op::GreaterEq, text.remove_prefix(2);
  } else if (text.starts_with("<=")) {
    c.op = Op::LessEq, text.remove_prefix(2);
  } else if (text.starts_with(">")) {
    c.op = Op::Greater, text.remove_prefix(1);
  } else if (text.starts_with("<")) {
    c.op = Op::Less, text.remove_prefix(1);
  } else if (text.starts_with("=")) {
    c.op = Op::Exact, text.remove_prefix(1);
  } else if (text.starts_with("~")) {
    c.op = Op::Tilde, text.remove_prefix(1);
  } else if (text.starts_with("^")) {
    c.op = Op::Caret, text.remove_prefix(1);
  } else {
    explicit_op = false;
  }
  // Trimmed a second time so that a space after the operator, as in ">= 1.2", is accepted.
  text = trim_ascii(text);
  if (text.empty()) return std::nullopt;
  if (std::size_t plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (std::size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    has_pre = true;
    if (!valid_identifiers(pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  // The major part must be a number, so "*" is refused here; requirement_matches deals with a lone
  // wildcard before it gets this far.
  auto major = parse_number(parts[0]);
  if (!major) return std::nullopt;
  c.major = *major;
  bool wildcard = false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (is_wildcard(parts[i])) {
      wildcard = true;
      continue;
    }
    // Refuses "1.*.3" and thereby keeps the rule that patch implies minor.
    if (wildcard) return std::nullopt;  // a number after a wildcard
    auto number = parse_number(parts[i]);
    if (!number) return std::nullopt;
    (i == 1 ? c.minor : c.patch) = *number;
  }
  // A pre-release belongs to a full version: "1.2.3-rc" is accepted, "1.2-rc" is not.
  if (has_pre && !c.patch) return std::nullopt;
  c.pre = std::string(pre);
  // A wildcard without an operator matches just the parts given: "1.2.*" takes 1.2.9 but not
  // 1.3.0. A bare "1.2" keeps the default Caret and does take 1.3.0.
  if (wildcard && !explicit_op) c.op = Op::Exact;
  return c;
}

// Parts left out match anything, so "=1.2" accepts both 1.2.0 and 1.2.9. The pre-release is
// compared only when the patch is given.
bool matches_exact(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (!c.patch) return true;
  return v.patch == *c.patch && v.pre == c.pre;
}

// A partial version stands for its whole range, and greater means beyond all of it: ">1.2" refuses
// 1.2.9 and accepts 1.3.0.
bool matches_greater(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major > c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor > *c.minor;
  if (!c.patch) return false;
  return compare(v, c.major, *c.minor, *c.patch, c.pre) > 0;
}

// The mirror of matches_greater: "<1.2" accepts 1.1.9 and refuses every 1.2 release.
bool matches_less(const Comparator& c, const Version& v) {
  if (v.major != c.major) return v.major < c.major;
  if (!c.minor) return false;
  if (v.minor != *c.minor) return v.minor < *c.minor;
  if (!c.patch) return false;
  return compare(v, c.major, *c.minor, *c.patch, c.pre) < 0;
}

// Only the last given part may move: "~1.2.3" accepts 1.2.9 but not 1.3.0, while "~1" accepts any
// 1.y.z.
bool matches_tilde(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (c.minor && v.minor != *c.minor) return false;
  if (!c.patch) return true;
  return compare(v, c.major, *c.minor, *c.patch, c.pre) >= 0;
}

// The leftmost nonzero part must stay the same. "^1.2.3" accepts 1.9.0 but not 2.0.0, "^0.2.3"
// accepts 0.2.7 but not 0.3.0, and "^0.0.3" accepts patch 3 alone.
bool matches_caret(const Comparator& c, const Version& v) {
  if (v.major != c.major) return false;
  if (!c.minor) return true;
  if (!c.patch) {
    return c.major > 0 ? v.minor >= *c.minor : v.minor == *c.minor;
  }
  if (c.major > 0) return compare(v, c.major, *c.minor, *c.patch, c.pre) >= 0;
  if (v.minor != *c.minor) return false;
  if (*c.minor > 0) return compare(v, c.major, *c.minor, *c.patch, c.pre) >= 0;
  return v.patch == *c.patch && compare_pre(v.pre, c.pre) >= 0;
}

bool matches(const Comparator& c, const Version& v) {
  switch (c.op) {
    case Op::Exact: return matches_exact(c, v);
    case Op::Greater: return matches_greater(c, v);
    // Joining the exact test brings in the whole range of a partial version: ">=1.2" accepts
    // 1.2.0, which matches_greater alone would refuse. In the same way "<=1.2" accepts 1.2.9.
    case Op::GreaterEq: return matches_exact(c, v) || matches_greater(c, v);
    case Op::Less: return matches_less(c, v);
    case Op::LessEq: return matches_exact(c, v) || matches_less(c, v);
    case Op::Tilde: return matches_tilde(c, v);
    case Op::Caret: return matches_caret(c, v);
  }
  return false;
}

// None when the requirement does not parse.
std::optional<bool> requirement_matches(std::string_view requirement, const Version& v) {
  // A lone wildcard takes any release but no pre-release.
  if (is_wildcard(trim_ascii(requirement))) return v.pre.empty();
  std::vector<Comparator> comparators;
  for (std::string_view part : split(requirement, ',')) {
    auto c = parse_comparator(part);
    // One unreadable comparator voids the whole requirement, as does the empty part after a
    // trailing comma.
    if (!c) return std::nullopt;
    comparators.push_back(std::move(*c));
  }
  for (const auto& c : comparators) {
    if (!matches(c, v)) return false;
  }
  if (v.pre.empty()) return true;
  // With ">=1.2.3-beta", version 1.2.3-rc is accepted, but 1.3.0-rc is refused although it ranks
  // higher. A comparator without minor or patch can't qualify, since an empty optional equals no
  // number.
  return std::any_of(comparators.begin(), comparators.end(), [&v](const Comparator& c) {
    return c.major == v.major && c.minor == v.minor && c.patch == v.patch && !c.pre.empty();
  });
}

}  // namespace

std::string pad(std::string_view version) {
  const auto dots = std::count(version.begin(), version.end(), '.');
  if (dots == 0) return std::string(version) + ".0.0";
  if (dots == 1) return std::string(version) + ".0";
  return std::string(version);
}

bool versions_compatible(std::string_view declared_text, std::string_view listed_text) {
  const std::string_view declared = trim_ascii(declared_text);
  const std::string_view listed = trim_ascii(listed_text);
  for (std::string_view source : {"workspace:", "git:", "github:", "file:", "path:", "http"}) {
    if (declared.starts_with(source)) return declared == listed;
  }
  std::string requirement(declared);
  // The rewrite puts a "*" in the text, which is what marks it as a requirement further down;
  // "18.x" would otherwise be tried as an exact pin. The size check keeps the index from wrapping
  // on short text.
  if (requirement.size() >= 2 && requirement[requirement.size() - 2] == '.' &&
      (requirement.back() == 'x' || requirement.back() == 'X')) {
    requirement.resize(requirement.size() - 2);
    requirement += ".*";
  }
  auto version = parse_version(pad(listed));
  if (!version) return declared == listed;
  // A plain "18" is no requirement and becomes the pin 18.0.0. In "1.2, <1.5" the space makes the
  // whole text a requirement, and its bare "1.2" is then read as a caret.
  const bool is_requirement =
      (!requirement.empty() && (std::string_view("<=>^~").find(requirement.front()) != std::string_view::npos ||
                                requirement.find(' ') != std::string::npos)) ||
      requirement.find('*') != std::string::npos;
  if (is_requirement) {
    auto satisfied = requirement_matches(requirement, *version);
    // Comparators are separated by commas only, so ">=1 <2" does not parse and matches just the
    // identical text.
    if (!satisfied) return declared == listed;
    return *satisfied;
  }
  auto pinned = parse_version(pad(requirement));
  if (!pinned) return declared == listed;
  // Unlike the comparators, a pin also compares the build: "1.2.3+a" does not match "1.2.3+b".
  return pinned->major == version->major && pinned->minor == version->minor && pinned->patch == version->patch &&
         pinned->pre == version->pre && pinned->build == version->build;
}

}  // namespace quorvane::drift::version_compare
