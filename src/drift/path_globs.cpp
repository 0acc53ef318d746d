/*
 * Turns glob text into RE2 expressions and matches paths against many globs at once. translate
 * rewrites one glob character by character, compile_glob checks that the result compiles by
 * itself, and GlobSet::build joins the stored texts as alternatives of one expression, so is_match
 * runs a single match however many globs there are. The stored text carries no anchors;
 * compile_glob and build each add them and use the same options.
 */
#include "drift/path_globs.h"

#include <re2/re2.h>

namespace quorvane::drift::path_globs {

namespace {

// Dot must also match a newline, or "*" and "?" would stop at one inside a path. Logging is off
// because the error text is returned to the caller.
RE2::Options regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  return options;
}

// Keeps regex metacharacters literal: "a.c" becomes "a\.c", whose dot matches nothing but a dot.
void append_literal(std::string& out, char c) {
  if (std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos) out += '\\';
  out += c;
}

std::expected<std::string, std::string> translate(std::string_view glob) {
  if (glob == "**") return std::string(".*");
  std::string out;
  bool in_braces = false;
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    switch (c) {
      case '\\':
        if (i + 1 >= glob.size()) return std::unexpected("dangling '\\'");
        // Advancing i consumes the escaped character, so "\*" becomes a literal star and never
        // reaches the star case.
        append_literal(out, glob[++i]);
        break;
      case '?':
        out += '.';
        break;
      case '*': {
        if (i + 1 < glob.size() && glob[i + 1] == '*') {
          const bool at_start = i == 0;
          const bool at_end = i + 2 == glob.size();
          const bool slash_before = i > 0 && glob[i - 1] == '/';
          const bool slash_after = i + 2 < glob.size() && glob[i + 2] == '/';
          // Each side must be an edge of the glob or a "/": "a**" fails on the left, "**a" on the
          // right.
          if ((!at_start && !slash_before) || (!at_end && !slash_after)) {
            return std::unexpected("invalid use of **; must be one path component");
          }
          if (at_start) {
            out += "(?:.*/)?";
            i += 2;  // the "/" after it is part of the group
          } else if (at_end) {
            // "a/**": the "/" before is written; anything below follows.
            out += ".*";
            i += 1;
          } else {
            // "a/**/b": the "/" before is written; zero or more components, each ending in "/".
            out += "(?:.*/)?";
            i += 2;
          }
          break;
        }
        out += ".*";
        break;
      }
      case '[': {
        std::size_t j = i + 1;
        std::string cls = "[";
        if (j < glob.size() && glob[j] == '!') {
          cls += '^';
          ++j;
        }
        // A "]" in first place, also after "!", is a member and not the end: "[]a]" holds "]" and
        // "a", and "[]" alone is unclosed.
        bool first = true;
        bool closed = false;
        for (; j < glob.size(); ++j) {
          const char d = glob[j];
          if (d == ']' && !first) {
            closed = true;
            break;
          }
          first = false;
          // A backslash inside a class is an ordinary member. "-" is passed on unescaped, so
          // "[a-z]" remains a range.
          if (d == '\\' || d == '[' || d == ']' || d == '^') cls += '\\';
          cls += d;
        }
        if (!closed) return std::unexpected("unclosed character class; missing ']'");
        out += cls + "]";
        // Leaves i on the closing "]"; the loop's own increment steps past it.
        i = j;
        break;
      }
      case '{':
        if (in_braces) return std::unexpected("nested alternate groups are not allowed");
        in_braces = true;
        out += "(?:";
        break;
      case '}':
        if (!in_braces) {
          append_literal(out, c);
        } else {
          in_braces = false;
          out += ')';
        }
        break;
      case ',':
        // A comma separates choices only inside braces: "*.{c,h}" becomes ".*\.(?:c|h)", while
        // "a,b" keeps its comma.
        out += in_braces ? "|" : ",";
        break;
      default:
        append_literal(out, c);
    }
  }
  if (in_braces) return std::unexpected("unclosed alternate group; missing '}'");
  return out;
}

}  // namespace

std::expected<CompiledGlob, std::string> compile_glob(std::string_view glob) {
  auto regex = translate(glob);
  if (!regex) return std::unexpected(regex.error());
  // Compiling each glob alone ties an error such as the reversed range "[z-a]" to that glob, so
  // callers can drop it before the joined set is built.
  RE2 check("^(?:" + *regex + ")$", regex_options());
  if (!check.ok()) return std::unexpected(check.error());
  return CompiledGlob{std::move(*regex)};
}

// The special members are defined here because the header only declares RE2, and unique_ptr needs
// the complete type to delete it.
GlobSet::GlobSet() = default;
GlobSet::GlobSet(GlobSet&&) noexcept = default;
GlobSet& GlobSet::operator=(GlobSet&&) noexcept = default;
GlobSet::~GlobSet() = default;

std::expected<GlobSet, std::string> GlobSet::build(const std::vector<CompiledGlob>& globs) {
  std::string joined = "^(?:";
  for (std::size_t i = 0; i < globs.size(); ++i) {
    if (i) joined += '|';
    joined += "(?:" + globs[i].regex + ")";
  }
  joined += ")$";
  auto regex = std::make_unique<RE2>(joined, regex_options());
  if (!regex->ok()) return std::unexpected(regex->error());
  GlobSet set;
  set.regex_ = std::move(regex);
  return set;
}

bool GlobSet::is_match(std::string_view path) const {
  // A set that has been moved from holds no expression and matches nothing.
  return regex_ && RE2::FullMatch(re2::StringPiece(path.data(), path.size()), *regex_);
}

}  // namespace quorvane::drift::path_globs
