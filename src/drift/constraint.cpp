/*
 * Searches source files for the patterns in a project's constraints and reports the matching
 * lines. detect compiles each usable element into a Rule, Matcher tells for each line which rules
 * match, and each hit is stored with its rule until the lists are joined at the end. Matcher
 * refers to the rules vector and answers with positions in it, so that vector must not grow,
 * shrink or be reordered once the matcher exists.
 */
#include "drift/constraint.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

namespace quorvane::drift::constraint {

namespace {

using namespace db::drift_types;

// A usable constraint with its findings. index can differ from the rule's position in the vector:
// if constraints[0] has no pattern, constraints[1] becomes rule 0 with index 1.
struct Rule {
  std::size_t index = 0;  // position in the constraints array
  std::string name;
  Severity severity = Severity::Medium;
  std::unique_ptr<RE2> regex;
  std::vector<DriftEntry> entries;
};

RE2::Options pattern_options() {
  RE2::Options options;
  // Rejected patterns are reported as diagnostics by detect, so RE2 need not log them too. The
  // single patterns and the combined set share these options and so read a pattern alike.
  options.set_log_errors(false);
  return options;
}

// Calls `on_line(number, line)` for each line of the content.
template <typename OnLine>
void for_each_line(std::string_view content, OnLine&& on_line) {
  uint64_t number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::string_view line = content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only a "\r" directly before a newline is dropped; one at the end of an unterminated last
    // line stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(++number, line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// All rules searched at once; falls back to one search per rule when the combined automaton
// cannot be built or runs out of memory on a line.
class Matcher {
 public:
  explicit Matcher(std::vector<Rule>& rules) : rules_(rules), set_(pattern_options(), RE2::UNANCHORED) {
    for (const auto& rule : rules_) {
      // Patterns are added in rule order, so the set's indices equal positions in rules_. If one
      // is refused, use_set_ stays false and match searches rule by rule.
      if (set_.Add(rule.regex->pattern(), nullptr) < 0) return;
    }
    // RE2 requires Compile after the last Add and before the first Match.
    use_set_ = !rules_.empty() && set_.Compile();
  }

  // Indices (into rules) of the rules that match the line.
  void match(std::string_view line, std::vector<int>& hits) {
    hits.clear();
    const re2::StringPiece text(line.data(), line.size());
    if (use_set_) {
      RE2::Set::ErrorInfo error{};
      if (set_.Match(text, &hits, &error)) {
        // Gives the same ascending order as the loop below, whichever way the line was searched.
        std::sort(hits.begin(), hits.end());
        return;
      }
      hits.clear();
      // Match returns false both for no match and for a failed search; only the error kind tells
      // them apart.
      if (error.kind == RE2::Set::kNoError) return;  // no rule matches
      // After one failure the set is not tried again: this line and all later ones use the single
      // patterns.
      use_set_ = false;
    }
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (RE2::PartialMatch(text, *rules_[i].regex)) hits.push_back(static_cast<int>(i));
    }
  }

 private:
  std::vector<Rule>& rules_;
  RE2::Set set_;
  bool use_set_ = false;
};

// Leaves i on the last byte it consumed, because the caller's loop adds one more.
void append_utf8_escape(std::string& out, std::string_view text, std::size_t& i) {
  // Decodes one code point starting at i (valid UTF-8 assumed where possible).
  const auto byte = static_cast<unsigned char>(text[i]);
  char32_t cp = byte;
  std::size_t length = 1;
  // The length checks keep a sequence cut off at the end from being read past it; its lead byte is
  // then handled alone. For 0xC3 0xA9 the result is (3 << 6) | 0x29 = 0xE9, with length 2.
  if (byte >= 0xC0 && byte < 0xE0 && i + 1 < text.size()) {
    cp = ((byte & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F), length = 2;
  } else if (byte >= 0xE0 && byte < 0xF0 && i + 2 < text.size()) {
    cp = ((byte & 0x0F) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
         (static_cast<unsigned char>(text[i + 2]) & 0x3F),
    length = 3;
  } else if (byte >= 0xF0 && i + 3 < text.size()) {
    cp = ((byte & 0x07) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 12) |
         ((static_cast<unsigned char>(text[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(text[i + 3]) & 0x3F),
    length = 4;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
  } else {
    out.append(text.substr(i, length));
  }
  i += length - 1;
}

}  // namespace

std::string quote_pattern(std::string_view pattern) {
  std::string out = "\"";
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    switch (pattern[i]) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: append_utf8_escape(out, pattern, i);
    }
  }
  return out + "\"";
}

DetectorOutput detect(const nlohmann::json& constraints, const std::vector<SourceFile>& files) {
  DetectorOutput out;
  if (!constraints.is_array()) return out;
  // Counts unusable elements too. The aggregator subtracts the skipped ones to get the enforceable
  // count, so each rejected element must also be added to skipped.
  out.total = constraints.size();

  std::vector<Rule> rules;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    const auto& element = constraints[i];
    const std::string spec_ref = fmt::format("constraints[{}]", i);
    const nlohmann::json* pattern = nullptr;
    if (element.is_object()) {
      if (auto it = element.find("pattern"); it != element.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        pattern = &*it;
      }
    }
    if (!pattern) {
      out.skipped.push_back({spec_ref, "no `pattern` \u2014 not machine-enforceable", DriftKind::Constraint});
      continue;
    }
    const std::string& text = pattern->get_ref<const std::string&>();
    auto regex = std::make_unique<RE2>(text, pattern_options());
    if (!regex->ok()) {
      out.diagnostics.push_back(
          {"constraint", fmt::format("malformed regex pattern {}: {}", quote_pattern(text), regex->error()), spec_ref});
      out.skipped.push_back({spec_ref, fmt::format("malformed regex pattern: {}", regex->error()), DriftKind::Constraint});
      continue;
    }
    Rule rule;
    rule.index = i;
    rule.regex = std::move(regex);
    // A pattern was found, so element is known to be an object here.
    auto name = element.find("constraint");
    rule.name = name != element.end() && name->is_string() ? name->get<std::string>() : "(unnamed constraint)";
    if (auto severity = element.find("severity"); severity != element.end() && severity->is_string()) {
      const auto& word = severity->get_ref<const std::string&>();
      // The comparison is exact: "High" or an unknown word keeps the default Medium.
      if (word == "high") rule.severity = Severity::High;
      if (word == "low") rule.severity = Severity::Low;
    }
    rules.push_back(std::move(rule));
  }
  if (rules.empty()) return out;

  Matcher matcher(rules);
  std::vector<int> hits;
  for (const auto& file : files) {
    for_each_line(file.content, [&](uint64_t number, std::string_view line) {
      matcher.match(line, hits);
      for (int hit : hits) {
        Rule& rule = rules[static_cast<std::size_t>(hit)];
        // A line gives at most one entry per rule, however often the pattern occurs in it.
        rule.entries.push_back({DriftKind::Constraint, rule.severity,
                                fmt::format("{}: matched in {}:{}", rule.name, file.path, number),
                                {evidence::FileLine{file.path, number}},
                                fmt::format("constraints[{}]", rule.index)});
      }
    });
  }
  // The scan goes file by file but the output is grouped by constraint: if A matches in files 1
  // and 2 and B in file 1, the order is A1, A2, B1.
  for (auto& rule : rules) {
    for (auto& entry : rule.entries) out.entries.push_back(std::move(entry));
  }
  return out;
}

}  // namespace quorvane::drift::constraint
