/*
 * Finds well-known configuration files in a repository and turns them into findings, and supplies
 * the redactors that take secrets out of such text. scan_configs starts walk_configs at the root;
 * it picks files by name and hands them to push_config_item, which stores a preview that is still
 * unredacted. The redactors are a separate path: redact_config_secrets runs a JSON pass, a line
 * pass and the credential rules of logging, then replaces bearer tokens, and redact_dotenv_secrets
 * adds a stricter pass over assignments. They work on text alone and share the marker kRedacted.
 */
#include "scan/configs.h"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "logging/redact.h"
#include "scan/scan_json.h"

namespace quorvane::scan::stages {

namespace fs = std::filesystem;

namespace {

// RE2 reads text through its own string view type, which is Abseil's in newer RE2 releases (Debian
// 13's) and there not std::string_view.
re2::StringPiece re2_text(std::string_view text) { return {text.data(), text.size()}; }

// The array size is written out, so it has to change with the list: a size too small does not
// compile, and one too large leaves empty names at the end of the table.
constexpr std::array<std::string_view, 119> kConfigNames = {"tsconfig.json",
                                                            "next.config.js",
                                                            "next.config.mjs",
                                                            "next.config.ts",
                                                            "vite.config.ts",
                                                            "vite.config.js",
                                                            "vite.config.mjs",
                                                            "webpack.config.js",
                                                            "webpack.config.ts",
                                                            "tailwind.config.js",
                                                            "tailwind.config.ts",
                                                            "tailwind.config.mjs",
                                                            "tailwind.config.cjs",
                                                            ".eslintrc",
                                                            ".eslintrc.js",
                                                            ".eslintrc.json",
                                                            ".eslintrc.yml",
                                                            "eslint.config.js",
                                                            "eslint.config.mjs",
                                                            "eslint.config.ts",
                                                            "docker-compose.yml",
                                                            "docker-compose.yaml",
                                                            "Dockerfile",
                                                            ".prettierrc",
                                                            ".prettierrc.json",
                                                            ".prettierrc.js",
                                                            ".prettierrc.mjs",
                                                            ".prettierrc.cjs",
                                                            "postcss.config.js",
                                                            "postcss.config.mjs",
                                                            "postcss.config.ts",
                                                            "jest.config.js",
                                                            "jest.config.ts",
                                                            "vitest.config.ts",
                                                            "vitest.config.js",
                                                            "vitest.config.mjs",
                                                            "biome.json",
                                                            "vercel.json",
                                                            "netlify.toml",
                                                            "fly.toml",
                                                            "turbo.json",
                                                            "pnpm-workspace.yaml",
                                                            "nx.json",
                                                            ".nvmrc",
                                                            ".node-version",
                                                            "tauri.conf.json",
                                                            "tauri.conf.json5",
                                                            "nuxt.config.js",
                                                            "nuxt.config.ts",
                                                            "nuxt.config.mjs",
                                                            "astro.config.js",
                                                            "astro.config.ts",
                                                            "astro.config.mjs",
                                                            "svelte.config.js",
                                                            "svelte.config.ts",
                                                            "svelte.config.mjs",
                                                            "solid.config.js",
                                                            "solid.config.ts",
                                                            "remix.config.js",
                                                            "remix.config.cjs",
                                                            "angular.json",
                                                            "nest-cli.json",
                                                            "wrangler.toml",
                                                            "wrangler.jsonc",
                                                            "serverless.yml",
                                                            "serverless.yaml",
                                                            "firebase.json",
                                                            ".firebaserc",
                                                            "components.json",
                                                            ".mcp.json",
                                                            "deno.json",
                                                            "deno.jsonc",
                                                            "bunfig.toml",
                                                            "sst.config.ts",
                                                            "sst.config.js",
                                                            "prisma.config.ts",
                                                            "prisma.config.js",
                                                            "prisma.config.mjs",
                                                            "Makefile",
                                                            "makefile",
                                                            "GNUmakefile",
                                                            "justfile",
                                                            "Justfile",
                                                            "Taskfile.yml",
                                                            "Taskfile.yaml",
                                                            "build.rs",
                                                            ".dockerignore",
                                                            ".editorconfig",
                                                            "compose.yml",
                                                            "compose.yaml",
                                                            "variables.tf",
                                                            "terraform.tfvars",
                                                            "kustomization.yaml",
                                                            "kustomization.yml",
                                                            "mkdocs.yml",
                                                            "mkdocs.yaml",
                                                            "docusaurus.config.js",
                                                            "docusaurus.config.ts",
                                                            "docusaurus.config.mjs",
                                                            "_config.yml",
                                                            "conf.py",
                                                            "playwright.config.js",
                                                            "playwright.config.ts",
                                                            "playwright.config.mjs",
                                                            "cypress.config.js",
                                                            "cypress.config.ts",
                                                            "karma.conf.js",
                                                            "pytest.ini",
                                                            "tox.ini",
                                                            "conftest.py",
                                                            "ruff.toml",
                                                            ".ruff.toml",
                                                            "mypy.ini",
                                                            "flake.nix",
                                                            "shell.nix",
                                                            "default.nix",
                                                            ".tool-versions",
                                                            "mise.toml",
                                                            ".mise.toml"};

// Path segments below a folder, resolved by walk_configs. The file name is not in kConfigNames, so
// the name match does not pick up a devcontainer.json by itself.
const std::vector<std::string_view> kDevcontainerSegments = {".devcontainer", "devcontainer.json"};

// Also pasted into RE2 rewrite strings, where a backslash would be read as a group reference, so
// it must not hold one. The dotenv pass compares values with it to recognise earlier redactions.
constexpr std::string_view kRedacted = "[redacted]";

// The end of the string whose opening quote is at `open` (the closing quote's index, or the
// text's end when the string is cut off).
std::size_t string_end(std::string_view text, std::size_t open) {
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so in "a\"b" the inner quote does not end the
    // string. A backslash at the very end moves past the text and the result is its size.
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i;
    }
  }
  return text.size();
}

// Redacts the string values of JSON-like text that sit inside an "env" object or under an
// "authorization" member, at any depth; comments are passed over. Text that is not JSON passes
// through unchanged.
std::string redact_json_secrets(std::string_view text) {
  // One open bracket. `secret` marks a frame whose string values all go, `key` is the last member
  // name read in an object, and `expecting_value` is true between the colon and the value, which
  // is how a string is told to be a key or a value.
  struct Frame {
    bool object = false;
    bool secret = false;
    bool expecting_value = false;
    std::string key;
  };
  std::vector<Frame> stack;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Asks about the value that starts at the current position, so it has to be called before
  // expecting_value is cleared. A secret frame covers everything in it; otherwise only the value
  // directly under "authorization" counts.
  auto value_is_secret = [&] {
    if (stack.empty()) return false;
    const Frame& top = stack.back();
    if (top.secret) return true;
    return top.object && top.expecting_value && repo::iequals_ascii(top.key, "authorization");
  };
  while (i < text.size()) {
    char c = text[i];
    // A comment is copied in one step so that quotes and brackets in it do not disturb the stack.
    // A line comment stops before its newline, a block comment includes its two closing
    // characters, and an unclosed one runs to the end of the text. Slashes inside a string do not
    // get here, since strings are consumed whole below.
    if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
      std::size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
      end = end == std::string_view::npos ? text.size() : end + (text[i + 1] == '/' ? 0 : 2);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '"') {
      std::size_t end = string_end(text, i);
      // For a string cut off by the end of the text, `end` is the text's size and `inner` is what
      // remains, possibly nothing.
      std::string_view inner = text.substr(i + 1, end - i - 1);
      Frame* top = stack.empty() ? nullptr : &stack.back();
      const bool is_key = top && top->object && !top->expecting_value;
      // Member names stay readable even in a secret frame: {"env": {"TOKEN": "x"}} becomes {"env":
      // {"TOKEN": "[redacted]"}}.
      if (!is_key && value_is_secret()) {
        out += '"';
        out += kRedacted;
      } else {
        out.append(text.substr(i, end - i));
      }
      // The closing quote is written only if the text had one, so a preview cut inside a string
      // stays cut there.
      if (end < text.size()) out += '"';
      if (is_key) {
        top->key = std::string(inner);
      } else if (top && top->object) {
        top->expecting_value = false;
      }
      i = end + 1;
      continue;
    }
    if (c == '{' || c == '[') {
      Frame frame;
      frame.object = c == '{';
      // Worked out before the parent's expecting_value is cleared and before the push, as both
      // would change the answer. Secrecy passes down to nested brackets, so {"env": {"A": {"B":
      // "x"}}} loses x as well. "env" counts only with an object as its value, while
      // "authorization" also covers an array.
      frame.secret = value_is_secret() || (!stack.empty() && stack.back().object && stack.back().expecting_value &&
                                           repo::iequals_ascii(stack.back().key, "env") && frame.object);
      if (!stack.empty() && stack.back().object) stack.back().expecting_value = false;
      stack.push_back(std::move(frame));
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      // The kind of bracket is not compared with the frame it closes, and a closing bracket with
      // nothing open is simply copied, so text that is not JSON cannot empty the stack twice.
      stack.pop_back();
    } else if (c == ':' && !stack.empty() && stack.back().object) {
      stack.back().expecting_value = true;
    } else if (c == ',' && !stack.empty() && stack.back().object) {
      // The comma ends a member whose value was a bare number, true or null, which did not clear
      // the flag itself. Without this the next key would be taken for a value.
      stack.back().expecting_value = false;
    }
    out += c;
    ++i;
  }
  return out;
}

using logging::is_reference;
using logging::is_secret_name;

// The value part of a line (after the key and its separator) with the value itself redacted:
// the quotes around it and a trailing comment or comma stay.
std::string redact_value(std::string_view rest) {
  std::size_t lead = rest.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, lead));
  std::string_view value = rest.substr(lead);
  if (value.front() == '"' || value.front() == '\'') {
    const char quote = value.front();
    // With no closing quote the rest of the line is the value. A lone quote gives an empty `inner`
    // and comes back unchanged.
    std::size_t close = value.find(quote, 1);
    if (close == std::string_view::npos) close = value.size();
    std::string_view inner = value.substr(1, close - 1);
    if (inner.empty() || is_reference(inner)) return std::string(rest);
    out += quote;
    out += kRedacted;
    // Copies from the closing quote on, so the JSON line part "abc", keeps its comma and becomes
    // "[redacted]",.
    if (close < value.size()) out.append(value.substr(close));
    return out;
  }
  // In YAML these characters open a collection, a comment or a block scalar, so no plain value
  // stands here to replace. A bare [redacted] begins with a bracket too, so a second pass leaves
  // it as it is.
  if (value.front() == '{' || value.front() == '[' || value.front() == '#' || value.front() == '|' ||
      value.front() == '>') {
    return std::string(rest);
  }
  // A # starts a comment only after a space; otherwise it belongs to the value. Trailing blanks
  // and commas are then kept out of the value: for "abc, # note" the bare part is "abc,", the
  // value ends at c, and the result is "[redacted], # note".
  std::size_t end = value.find(" #");
  std::string_view bare = value.substr(0, end);
  std::size_t last = bare.find_last_not_of(" \t\r,");
  if (last == std::string_view::npos) return std::string(rest);
  if (is_reference(bare.substr(0, last + 1))) return std::string(rest);
  out += kRedacted;
  out.append(value.substr(last + 1));
  return out;
}

// A line of blanks only gives its full length, which callers compare with the line's size to
// recognise it. A tab counts as one column.
std::size_t indent_of(std::string_view line) {
  std::size_t n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line.size() : n;
}

// One line inside a YAML "environment:" (or "env:") block: "- KEY=value" and "KEY: value" both
// hold the value of a variable that the service receives, secret or not.
std::string redact_environment_entry(std::string_view line) {
  // In both patterns the first group runs through the separator and the second takes the rest of
  // the line. A map key may not begin with a dash or #, so list items and comments do not pass as
  // map entries.
  static const RE2 kListItem(R"re((\s*-\s*["']?[^=\s"']+=)(.*))re");
  static const RE2 kMapItem(R"re((\s*["']?[^:\s"'#-][^:\s"']*["']?\s*:)(.*))re");
  std::string head;
  std::string rest;
  if (RE2::FullMatch(re2_text(line), kListItem, &head, &rest)) {
    // A quoted list item ("- \"KEY=value\"") keeps its closing quote.
    const char quote = head.find('"') != std::string::npos ? '"' : (head.find('\'') != std::string::npos ? '\'' : 0);
    std::string tail;
    // The closing quote belongs to the item and not to the value, so it is split off with whatever
    // follows. For - "KEY=abc" # x the rest becomes abc and the tail keeps the quote and the
    // comment.
    if (quote && !rest.empty()) {
      std::size_t close = rest.find(quote);
      if (close != std::string::npos) {
        tail = rest.substr(close);
        rest.resize(close);
      }
    }
    if (rest.empty() || is_reference(rest)) return std::string(line);
    // Inside quotes a " #" is part of the value, so the whole rest is replaced. redact_value would
    // stop at the " #" and leave the remainder visible.
    return head + (quote ? std::string(kRedacted) : redact_value(rest)) + tail;
  }
  // Lines of neither form, such as "- KEY" without a value, fall through and are returned as they
  // are.
  if (RE2::FullMatch(re2_text(line), kMapItem, &head, &rest)) return head + redact_value(rest);
  return std::string(line);
}

// An inline block ("environment: [A=1, B=2]" or "environment: {A: 1}"): every value goes.
std::string redact_flow_environment(std::string_view line) {
  // Each first group holds what stays, up to the start of the value, and a list value ends at a
  // comma, bracket or quote. So [A=1, "B=2"] becomes [A=[redacted], "B=[redacted]"].
  static const RE2 kListValue(R"re(([A-Za-z_][A-Za-z0-9_]*=)[^,\]"']+)re");
  static const RE2 kMapValue(R"re(([A-Za-z_][A-Za-z0-9_]*["']?\s*:\s*)[^,}\s"'][^,}]*)re");
  static const RE2 kDoubleQuoted(R"re(([A-Za-z_][A-Za-z0-9_]*["']?\s*:\s*")[^"]*")re");
  static const RE2 kSingleQuoted(R"re(([A-Za-z_][A-Za-z0-9_]*["']?\s*:\s*')[^']*')re");
  // The line must hold an opening bracket, which the caller has checked; without one substr would
  // throw. The key in front cannot contain a bracket, so the first one found opens the value.
  const std::size_t open = line.find_first_of("[{");
  std::string head(line.substr(0, open));
  std::string flow(line.substr(open));
  const std::string replacement = "\\1" + std::string(kRedacted);
  if (flow.front() == '[') {
    RE2::GlobalReplace(&flow, kListValue, replacement);
  } else {
    // The first pattern refuses values that begin with a quote and leaves them to the next two, so
    // a comma inside quotes does not end a value early. {A: 1, B: "x, y"} becomes {A: [redacted],
    // B: "[redacted]"}. The quoted patterns consume the closing quote, so their replacements put
    // it back.
    RE2::GlobalReplace(&flow, kMapValue, replacement);
    RE2::GlobalReplace(&flow, kDoubleQuoted, replacement + "\"");
    RE2::GlobalReplace(&flow, kSingleQuoted, replacement + "'");
  }
  return head + flow;
}

// The YAML, INI, TOML and dotenv forms: the values of an environment block, and the value of
// every key named like a secret ("password: x", "API_TOKEN=x", "client_secret = \"x\"").
std::string redact_line_secrets(std::string_view text) {
  // The first group is the key's indent and the second starts at the first character that is not
  // blank after the colon, or is empty when nothing follows.
  static const RE2 kBlockStart(R"re((\s*)["']?(?:environment|env)["']?\s*:\s*(.*))re");
  // Accepts a list dash, "export" and quotes around the key, and either a colon or an equals sign.
  // The key is a group of its own because is_secret_name decides on it.
  static const RE2 kKeyed(R"re((\s*(?:-\s*)?(?:export\s+)?["']?)([A-Za-z0-9_.\-]+)(["']?\s*[:=])(.*))re");
  // A TOML table of environment variables: "[env]", "[build.environment]", "[context.x.env]".
  static const RE2 kEnvTable(R"re(\s*\[\s*(?:[A-Za-z0-9_\-"'.]+\.)?["']?(?:env|environment)["']?\s*\]\s*(?:#.*)?)re");
  static const RE2 kTomlKeyed(R"re((\s*["']?[A-Za-z0-9_.\-]+["']?\s*=)(.*))re");
  bool in_env_table = false;
  std::string out;
  out.reserve(text.size());
  // Inside an environment block, and the block key's indent. (Two plain values: GCC 12 at -O2
  // takes an optional here for maybe-uninitialized.)
  bool in_block = false;
  std::size_t block_indent = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view raw = text.substr(start, last ? std::string_view::npos : end - start);
    // The carriage return is taken off so that it does not end up in a matched value, and is
    // written back after the edit. Line endings therefore come out as they went in.
    const bool cr = !raw.empty() && raw.back() == '\r';
    std::string_view line = cr ? raw.substr(0, raw.size() - 1) : raw;
    const std::size_t indent = indent_of(line);
    // Comment lines count as blank here: they neither end a block nor have their text edited as an
    // entry of one.
    const bool blank = indent == line.size() || line[indent] == '#';
    // Checked before the line is handled, so the line that ends one block can open the next. A
    // block opened by "environment:" at indent 4 covers "KEY: x" at 6 and ends at "ports:" at 4.
    if (in_block && !blank && indent <= block_indent) in_block = false;
    // Any table header ends a TOML environment table; its own header may start one.
    if (!blank && line[indent] == '[') in_env_table = RE2::FullMatch(re2_text(line), kEnvTable);

    std::string edited(line);
    std::string space;
    std::string rest;
    std::string head;
    std::string key;
    std::string separator;
    // The branches go from the widest rule to the narrowest. Inside a block or an environment
    // table the key's name does not matter; outside them a value goes only when its key is named
    // like a secret.
    if (in_block && !blank) {
      edited = redact_environment_entry(line);
    } else if (in_env_table && !blank && RE2::FullMatch(re2_text(line), kTomlKeyed, &head, &rest)) {
      edited = head + redact_value(rest);
    } else if (RE2::FullMatch(re2_text(line), kBlockStart, &space, &rest)) {
      // With nothing but a comment after the colon, the entries follow on deeper lines. A plain
      // word, as in "environment: production", names a setting and opens no block, so that line
      // stays unchanged.
      if (rest.empty() || rest.front() == '#') {
        block_indent = space.size();
        in_block = true;
      } else if (rest.front() == '[' || rest.front() == '{') {
        edited = redact_flow_environment(line);
      }
    } else if (RE2::FullMatch(re2_text(line), kKeyed, &head, &key, &separator, &rest) && is_secret_name(key)) {
      edited = head + key + separator + redact_value(rest);
    }
    out += edited;
    if (cr) out += '\r';
    // The last line had no newline, so none is added. Text that does end in one leaves the loop
    // through its condition instead.
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The value part of a dotenv line with the value redacted, unless it is empty, a reference or
// already redacted: a quoted value keeps its quotes and what follows them, an unquoted one its
// " # comment". A quoted value not closed on its line sets `open_quote` and gets its closing
// quote here.
std::string redact_dotenv_value(std::string_view rest, char& open_quote) {
  const std::size_t lead = rest.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, lead));
  const std::string_view value = rest.substr(lead);
  if (value.front() == '"' || value.front() == '\'' || value.front() == '`') {
    const char quote = value.front();
    const std::size_t close = value.find(quote, 1);
    const std::string_view inner = value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    // A value already redacted is left alone only if its quote is closed. The earlier pass can
    // turn the first line of a multi-line value into "[redacted] without a closing quote, and that
    // line must still go on to set open_quote, or its continuation lines would be kept.
    if (close != std::string_view::npos && (inner.empty() || inner == kRedacted || is_reference(inner))) {
      return std::string(rest);
    }
    out += quote;
    out += kRedacted;
    if (close == std::string_view::npos) {
      // Tells redact_dotenv_lines which quote to wait for. The closing quote is added here because
      // the line that held it will be dropped.
      open_quote = quote;
      out += quote;
    } else {
      out.append(value.substr(close));
    }
    return out;
  }
  // The tab form is searched only when no " #" is found. A # directly after other characters stays
  // part of the value, so abc#1 is replaced whole.
  std::size_t comment = value.find(" #");
  if (comment == std::string_view::npos) comment = value.find("\t#");
  const std::string_view bare = value.substr(0, comment);
  const std::size_t last = bare.find_last_not_of(" \t");
  if (last == std::string_view::npos) return std::string(rest);
  const std::string_view word = bare.substr(0, last + 1);
  if (word == kRedacted || is_reference(word)) return std::string(rest);
  out += kRedacted;
  // Resumes right after the value, which keeps the blanks before a comment: "abc  # note" becomes
  // "[redacted]  # note".
  out.append(value.substr(last + 1));
  return out;
}

// Every "KEY=value" (or "KEY: value") line of a dotenv file: the file exists to hold the values
// a program is given, so none of them is safe to show, whatever its key is called. A quoted value
// that runs over several lines (a PEM key) goes whole, its continuation lines with it.
std::string redact_dotenv_lines(std::string_view text) {
  // The first group ends at the separator and is kept; the key's name plays no part in the
  // decision.
  static const RE2 kAssignment(R"re((\s*(?:export\s+)?["']?[A-Za-z0-9_.\-]+["']?\s*[:=])(.*))re");
  std::string out;
  out.reserve(text.size());
  // The quote of a multi-line value still open, or 0.
  char open_quote = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    std::string_view raw = text.substr(start, last ? std::string_view::npos : end - start);
    const bool cr = !raw.empty() && raw.back() == '\r';
    std::string_view line = cr ? raw.substr(0, raw.size() - 1) : raw;
    // Moved on before the line is handled, because the continue below would otherwise read the
    // same line for ever.
    start = last ? text.size() : end + 1;
    // The line with the closing quote is dropped too, along with its newline. KEY="a, then b, then
    // c" on three lines, followed by X=1, gives two lines: KEY="[redacted]" and X=[redacted].
    if (open_quote) {
      // A continuation line of a value already redacted: dropped with the value.
      if (line.find(open_quote) != std::string_view::npos) open_quote = 0;
      continue;
    }
    std::string edited(line);
    std::string head;
    std::string rest;
    const std::size_t indent = indent_of(line);
    // Comment lines are copied unchanged, as are lines that are not an assignment.
    if (indent < line.size() && line[indent] != '#' && RE2::FullMatch(re2_text(line), kAssignment, &head, &rest)) {
      edited = head + redact_dotenv_value(rest, open_quote);
    }
    out += edited;
    if (cr) out += '\r';
    if (!last) out += '\n';
  }
  return out;
}

}  // namespace

// Accepts ".env" and names that go on with a dot, such as ".env.local", in any letter case;
// ".envrc" is refused. The fifth character is read only when the name is longer than four.
bool is_dotenv_name(std::string_view file_name) {
  if (file_name.size() < 4 || !repo::istarts_with_ascii(file_name, ".env")) return false;
  return file_name.size() == 4 || file_name[4] == '.';
}

std::string redact_url_credentials(std::string_view text) { return logging::redact_url_userinfo(text, kRedacted); }

// The general pass runs first, so lines that are not assignments still get its rules. The dotenv
// pass then replaces the values left over and recognises those that already read [redacted].
std::string redact_dotenv_secrets(std::string_view text) { return redact_dotenv_lines(redact_config_secrets(text)); }

// The lookup table is built from kConfigNames on the first call and reused.
bool is_config_name(std::string_view file_name) {
  static const repo::NameTable kTable(kConfigNames);
  return kTable.find(file_name).has_value();
}

// Runs from the inside out, and each pass reads the output of the one before. The JSON pass sees
// the untouched text, since it follows brackets and quotes across lines, which the line pass
// cannot do. Bearer tokens come last; the token pattern does not accept a bracket, so "Bearer
// [redacted]" is not matched again.
std::string redact_config_secrets(std::string_view text) {
  static const RE2 kBearer(R"re((?i)(bearer[ \t]+)[A-Za-z0-9._~+/=-]+)re");
  std::string out = logging::redact_credentials(redact_line_secrets(redact_json_secrets(text)), kRedacted);
  RE2::GlobalReplace(&out, kBearer, "\\1" + std::string(kRedacted));
  return out;
}

// Adds one item for the file, or none when the gitignore rules list it or its path is one of an
// agent's configuration. Callers have to avoid handing in the same path twice, as nothing is
// compared with the items already there.
void push_config_item(const repo::RepoRoot& repo, const GitignoreRules& gitignore, const fs::path& path, Items& items) {
  std::string relative = repo::to_relative(repo.path(), path);
  if (gitignore.lists_file(relative) || repo::is_agent_config_path(relative)) return;
  // Secrets are taken out of every finding at once, at the end of the scan.
  std::string preview = repo.read_preview(path, kConfigPreviewChars);
  nlohmann::json content = nlohmann::json::object();
  // Cut once more to the same limit, at a character boundary, so the text put into the JSON is not
  // split inside a UTF-8 sequence.
  content["content"] = std::string(repo::utf8_prefix(preview, kConfigPreviewChars));
  content["file"] = relative;
  items.push_back({"config", relative, relative, compact_json(content), 1.0});
}

// Reports the matching files of `dir` first, then its devcontainer file, then goes down into
// subfolders. The ignore set and the agent-artefact rule are asked about folders and "Dockerfile."
// names; a file with a known name goes straight to push_config_item, which applies its own two
// rules.
void walk_configs(const repo::RepoRoot& repo, repo::Descent& descent, const std::string& dir, const repo::IgnoreSet& ignore,
                  const GitignoreRules& gitignore, Items& items, std::size_t depth) {
  // The root is depth 0, so folders up to eight levels below it are listed and the ninth level
  // returns at once.
  if (depth > 8) return;
  const auto listing = repo.read_dir_entries(dir);
  // Shared by the name match and the devcontainer lookup, so that a path found by both gives one
  // item. It is new for each folder.
  std::set<fs::path> reported;
  for (const auto& entry : listing) {
    if (!entry.is_file()) continue;
    if (is_config_name(entry.name)) {
      if (reported.insert(entry.path).second) push_config_item(repo, gitignore, entry.path, items);
    } else if (entry.name.size() >= 11 && entry.name.starts_with("Dockerfile.")) {
      // Reached by suffixed names such as "Dockerfile.dev"; the plain "Dockerfile" has already
      // matched by its name.
      const std::string& relative = entry.relative;
      if (!repo::is_ignored(relative, ignore) && !repo::is_agent_artifact(relative)) {
        push_config_item(repo, gitignore, entry.path, items);
      }
    }
  }
  // Looked up by path from the parent folder, so this does not depend on whether the walk later
  // enters .devcontainer.
  for (const auto& path : repo::resolve_nested_const(repo, dir, kDevcontainerSegments, false)) {
    if (reported.insert(path).second) push_config_item(repo, gitignore, path, items);
  }
  for (const auto& entry : listing) {
    if (!entry.is_dir()) continue;
    const std::string& relative = entry.relative;
    if (repo::is_ignored(relative, ignore) || repo::is_agent_artifact(relative)) continue;
    // The walk goes down only when `enter` yields a step, and that step stays alive until the
    // recursive call has returned. The descent is passed by reference, so all levels work on the
    // same one.
    if (auto step = descent.enter(entry)) {
      walk_configs(repo, descent, entry.path, ignore, gitignore, items, depth + 1);
    }
  }
}

// Creates the one descent that the whole walk shares and starts at depth 0. Findings are appended
// to `items`, and what the caller put there before is kept.
Status scan_configs(const repo::RepoRoot& repo, const repo::IgnoreSet& ignore, const GitignoreRules& gitignore, Items& items) {
  repo::Descent descent(repo);
  walk_configs(repo, descent, repo.path(), ignore, gitignore, items, 0);
  logging::info("scan stage complete", {{"stage", "configs"}});
  return {};
}

}  // namespace quorvane::scan::stages
