#include "text/glob_set.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <mutex>

#include <fmt/format.h>

namespace quorvane::text::glob_set {

namespace {

// Writes one literal character (a whole UTF-8 sequence is copied byte by byte) for RE2.
void append_literal(std::string& out, char c) {
  if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out.push_back('\\');
  out.push_back(c);
}

class Translator {
 public:
  Translator(std::string_view glob, bool literal_separator) : glob_(glob), any_(literal_separator ? "[^/]" : ".") {}

  std::expected<std::string, std::string> run() {
    std::string out;
    if (auto s = sequence(out, /*in_group=*/false); !s) return std::unexpected(s.error());
    return out;
  }

 private:
  using Step = std::expected<void, std::string>;

  bool at_end() const { return pos_ >= glob_.size(); }
  char peek() const { return glob_[pos_]; }

  // A run of glob text up to the end, or, inside a group, up to its "," or "}".
  Step sequence(std::string& out, bool in_group) {
    const std::size_t start = pos_;
    while (!at_end()) {
      char c = peek();
      if (in_group && (c == ',' || c == '}')) return {};
      ++pos_;
      switch (c) {
        case '*':
          star(out, start, in_group);
          break;
        case '?':
          out += any_;
          break;
        case '[':
          if (auto s = char_class(out); !s) return s;
          break;
        case '{':
          if (auto s = group(out); !s) return s;
          break;
        case '\\':
          if (at_end()) return std::unexpected(std::string("dangling '\\'"));
          append_literal(out, glob_[pos_++]);
          break;
        default:
          append_literal(out, c);
      }
    }
    return {};
  }

  // At a "*" just consumed; `start` is where the current sequence began.
  void star(std::string& out, std::size_t start, bool in_group) {
    if (at_end() || peek() != '*') {
      out += any_ + "*";
      return;
    }
    const bool after_boundary = pos_ - 1 == start || glob_[pos_ - 2] == '/';
    const std::size_t after = pos_ + 1;
    const bool before_end = after >= glob_.size() || (in_group && (glob_[after] == ',' || glob_[after] == '}'));
    const bool before_slash = after < glob_.size() && glob_[after] == '/';
    if (!after_boundary || (!before_end && !before_slash)) {
      ++pos_;  // "**" inside a component acts as "*"
      out += any_ + "*";
      return;
    }
    ++pos_;
    const bool leading = pos_ - 2 == start;
    if (leading && before_end) {
      out += "(?s:.*)";
    } else if (leading) {
      ++pos_;  // "**/" at the start: any leading directories, or none
      out += "(?s:.*/)?";
    } else if (before_end) {
      out += "(?s:.*)";  // "/**" at the end: the "/" is already written
    } else {
      ++pos_;  // "/**/" in the middle: one "/" or any directories between two
      out += "(?s:.*/)?";
    }
  }

  Step char_class(std::string& out) {
    std::string body;
    bool negated = false;
    if (!at_end() && (peek() == '!' || peek() == '^')) {
      negated = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (at_end()) return std::unexpected(std::string("unclosed character class; missing ']'"));
      char c = glob_[pos_++];
      if (c == ']' && !first) break;
      first = false;
      if (pos_ + 1 < glob_.size() && peek() == '-' && glob_[pos_ + 1] != ']') {
        char hi = glob_[pos_ + 1];
        if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(c)) {
          return std::unexpected(fmt::format("invalid range; '{}' > '{}'", c, hi));
        }
        pos_ += 2;
        class_char(body, c);
        body.push_back('-');
        class_char(body, hi);
      } else {
        class_char(body, c);
      }
    }
    out += negated ? (any_ == "." ? "[^" : "[^/") : "[";
    out += body;
    out += "]";
    return {};
  }

  static void class_char(std::string& body, char c) {
    if (c == '\\' || c == ']' || c == '[' || c == '^' || c == '-') body.push_back('\\');
    body.push_back(c);
  }

  Step group(std::string& out) {
    out += "(?:";
    while (true) {
      if (auto s = sequence(out, /*in_group=*/true); !s) return s;
      if (at_end()) return std::unexpected(std::string("unclosed alternate group; missing '}'"));
      if (glob_[pos_++] == '}') break;
      out += "|";
    }
    out += ")";
    return {};
  }

  std::string_view glob_;
  // What "?" matches; "*" is a run of it.
  const std::string any_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::string, std::string> glob_to_regex(std::string_view glob, Options options) {
  return Translator(glob, options.literal_separator).run();
}

// The set answers in one pass; should its automaton run out of memory on some path, the
// globs' own expressions answer instead, so a match is never reported missing by mistake.
// Those are compiled only then, once: compiling a long glob costs far more than matching it,
// and the set alone already checks every glob.
struct GlobSet::Compiled {
  explicit Compiled(const RE2::Options& options_) : options(options_), set(options_, RE2::ANCHOR_BOTH) {}
  RE2::Options options;
  RE2::Set set;
  std::vector<std::string> regexes;
  std::once_flag each_once;
  std::vector<std::unique_ptr<RE2>> each;

  const std::vector<std::unique_ptr<RE2>>& singles() {
    std::call_once(each_once, [this] {
      for (const auto& regex : regexes) each.push_back(std::make_unique<RE2>(regex, options));
    });
    return each;
  }
};

GlobSet::GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

Result<GlobSet> GlobSet::build(const std::vector<std::string>& globs, Options glob_options) {
  RE2::Options options;
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(int64_t{64} << 20);
  GlobSet built;
  built.compiled_ = std::make_unique<Compiled>(options);
  for (const auto& glob : globs) {
    auto regex = glob_to_regex(glob, glob_options);
    if (!regex) return fail_other(fmt::format("invalid glob '{}': {}", glob, regex.error()));
    std::string error;
    if (built.compiled_->set.Add(*regex, &error) < 0) return fail_other(fmt::format("invalid glob '{}': {}", glob, error));
    built.compiled_->regexes.push_back(std::move(*regex));
  }
  built.empty_ = globs.empty();
  if (!built.compiled_->set.Compile()) return fail_other("building the pattern set failed: out of memory for the expressions");
  return built;
}

bool GlobSet::is_match(std::string_view path) const {
  if (empty_) return false;
  const re2::StringPiece text(path.data(), path.size());
  RE2::Set::ErrorInfo error{};
  if (compiled_->set.Match(text, nullptr, &error)) return true;
  if (error.kind == RE2::Set::kNoError) return false;
  for (const auto& single : compiled_->singles()) {
    if (single->ok() && RE2::FullMatch(text, *single)) return true;
  }
  return false;
}

}  // namespace quorvane::text::glob_set
