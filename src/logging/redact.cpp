#include "logging/redact.h"

#include "core/ascii.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <span>
#include <vector>

namespace quorvane::logging {

namespace {

constexpr std::size_t kMinHexRun = 64;
// A bearer credential shorter than this, or made of letters only, is a word of ordinary text.
constexpr std::size_t kMinCredential = 16;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Characters of an RFC 6750 bearer credential.
bool is_token_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

// When a token-shaped bearer credential starts at `at`, the end of its scheme and blanks; else
// npos.
std::size_t bearer_credential_start(std::string_view text, std::size_t at) {
  constexpr std::string_view kScheme = "bearer";
  if (at > 0 && is_alnum(text[at - 1])) return std::string_view::npos;
  if (text.size() - at < kScheme.size()) return std::string_view::npos;
  if (!core::ascii::iequals(text.substr(at, kScheme.size()), kScheme)) return std::string_view::npos;
  std::size_t pos = at + kScheme.size();
  std::size_t blanks = pos;
  while (blanks < text.size() && (text[blanks] == ' ' || text[blanks] == '\t')) ++blanks;
  if (blanks == pos) return std::string_view::npos;
  std::size_t end = blanks;
  bool letters_only = true;
  while (end < text.size() && is_token_char(text[end])) {
    if (!is_alpha(text[end])) letters_only = false;
    ++end;
  }
  if (end - blanks < kMinCredential || letters_only) return std::string_view::npos;
  return blanks;
}

// Whether the text holds a hexadecimal run or a bearer credential of token shape.
bool holds_token_shape(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (bearer_credential_start(text, i) != std::string_view::npos) return true;
    if (is_hex(text[i])) {
      std::size_t end = i;
      while (end < text.size() && is_hex(text[end])) ++end;
      if (end - i >= kMinHexRun) return true;
      i = end;
      continue;
    }
    ++i;
  }
  return false;
}

std::string redact_token_shapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t credential = bearer_credential_start(text, i); credential != std::string_view::npos) {
      out.append(text, i, credential - i);
      out += kRedacted;
      i = credential;
      while (i < text.size() && is_token_char(text[i])) ++i;
      continue;
    }
    if (is_hex(text[i])) {
      std::size_t end = i;
      while (end < text.size() && is_hex(text[end])) ++end;
      // Copying a short run whole is safe: a scheme inside it would follow a letter or digit.
      if (end - i >= kMinHexRun) {
        out += kRedacted;
      } else {
        out.append(text, i, end - i);
      }
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace

// The credential forms' helpers have a namespace of their own: the unity build joins this file's
// anonymous namespace with its neighbours'.
namespace credential_forms {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Words in a name that make it a secret's name, compared on the name lower-cased with "-" as "_".
constexpr std::array<std::string_view, 17> kSecretWords = {
    "password",   "passwd",       "secret",       "token",      "api_key",      "apikey",
    "access_key", "accesskey",    "private_key",  "privatekey", "credential",   "dsn",
    "database_url", "connection_string", "auth_key", "signing_key", "authorization"};

// A name's last part that says where a secret is kept, not the secret itself.
constexpr std::array<std::string_view, 7> kLocationParts = {"file", "path", "dir", "url", "uri", "endpoint", "stdin"};

// Options that take a password under a name of their own (redis-server, redis-cli).
constexpr std::array<std::string_view, 3> kPasswordOptions = {"pass", "requirepass", "masterauth"};

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '.' || c == '-'; }

// What may stand right before a word of a command line, a query string or a list.
bool opens_word(char c) {
  return is_space(c) || is_quote(c) || c == '`' || c == '?' || c == '&' || c == ';' || c == '(' || c == '[' ||
         c == '{' || c == ',' || c == '|' || c == '=';
}

// What ends a bare value of a command line or a query string.
bool ends_word(char c) {
  return is_space(c) || is_quote(c) || c == '`' || c == '&' || c == ';' || c == ',' || c == ')' || c == '}' ||
         c == ']' || c == '<' || c == '>' || c == '|';
}

std::string normal_name(std::string_view name) {
  std::string out = core::ascii::lower(name);
  for (char& c : out) {
    if (c == '-') c = '_';
  }
  return out;
}

bool is_password_option(std::string_view name) {
  const std::string normal = normal_name(name);
  for (std::string_view option : kPasswordOptions) {
    if (normal == option) return true;
  }
  return false;
}

// A value that starts by naming a variable or a command's output ("$TOKEN", "${X}", "$(cat f)").
bool names_variable(std::string_view value) {
  return value.size() > 1 && value[0] == '$' &&
         (is_alpha(value[1]) || value[1] == '_' || value[1] == '{' || value[1] == '(');
}

bool is_empty_literal(std::string_view value) {
  for (std::string_view literal : {"null", "none", "nil", "undefined", "true", "false"}) {
    if (core::ascii::iequals(value, literal)) return true;
  }
  return false;
}

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// A credential found: the bytes to mask, and where the scan goes on.
struct Found {
  Span span;
  std::size_t resume = 0;
};

std::size_t line_end(std::string_view text, std::size_t from) {
  const std::size_t end = text.find('\n', from);
  return end == npos ? text.size() : end;
}

enum class ValueForm {
  // A word of a command line or a query string.
  Word,
  // A header's value: the rest of the line, up to a quote, ",", "}" or "]".
  Header,
};

// The value that starts at `at`: the inside of its quotes when quoted (a quote escaped with a
// backslash too, as a quoted value stands inside a JSON string), else bare in its form. None when
// it is empty, already masked or names a variable.
std::optional<Found> value_at(std::string_view text, std::size_t at, ValueForm form, std::string_view marker) {
  if (at >= text.size() || text.substr(at).starts_with(marker)) return std::nullopt;
  const bool escaped = text[at] == '\\' && at + 1 < text.size() && is_quote(text[at + 1]);
  std::size_t begin = at;
  std::size_t end = at;
  std::size_t resume = at;
  if (escaped || is_quote(text[at])) {
    const char quote = text[escaped ? at + 1 : at];
    begin = at + (escaped ? 2 : 1);
    // Refused before its end is looked for, so a line of unclosed quotes is read once.
    const std::string_view rest = text.substr(begin);
    if (rest.starts_with(marker) || names_variable(rest.substr(0, 2))) return std::nullopt;
    const std::size_t stop = line_end(text, begin);
    end = begin;
    while (end < stop) {
      if (text[end] == '\\' && end + 1 < stop) {
        if (escaped && text[end + 1] == quote) break;
        end += 2;
        continue;
      }
      if (!escaped && text[end] == quote) break;
      ++end;
    }
    end = std::min(end, stop);
    resume = end;
  } else if (form == ValueForm::Header) {
    if (text[at] == '{' || text[at] == '[' || names_variable(text.substr(at, 2))) return std::nullopt;
    while (end < text.size() && text[end] != '\n' && !is_quote(text[end]) && text[end] != ',' && text[end] != '}' &&
           text[end] != ']') {
      ++end;
    }
    resume = end;
    while (end > begin && (is_blank(text[end - 1]) || text[end - 1] == '\r')) --end;
  } else {
    while (end < text.size() && !ends_word(text[end])) ++end;
    resume = end;
  }
  const std::string_view value = text.substr(begin, end - begin);
  if (value.empty() || value.starts_with(marker) || names_variable(value)) return std::nullopt;
  // A bare word that is a language's empty value ("password=None" in a signature) holds nothing.
  if (begin == at && is_empty_literal(value)) return std::nullopt;
  return Found{{begin, end}, resume};
}

// The user information of the URL whose "://" is at `at`: it is a password or a token wherever
// the URL stands. User information made only of references to other variables
// ("${DB_USER}:${DB_PASS}") says where the secret comes from and stays.
std::optional<Found> url_userinfo_at(std::string_view text, std::size_t at, std::string_view marker) {
  std::size_t scheme = at;
  while (scheme > 0 && (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' || text[scheme - 1] == '-' ||
                        text[scheme - 1] == '.')) {
    --scheme;
  }
  if (scheme == at || !is_alpha(text[scheme])) return std::nullopt;
  const std::size_t authority = at + 3;
  // The authority runs to the path, query, fragment or anything that cannot be part of a URL
  // written in text; its user information ends at its last "@".
  std::size_t stop = authority;
  while (stop < text.size()) {
    const char c = text[stop];
    if (c == '/' || c == '?' || c == '#' || is_quote(c) || c == '`' || c == '<' || c == '>' || c == '\\' ||
        is_space(c)) {
      break;
    }
    ++stop;
  }
  const std::size_t at_sign = text.substr(authority, stop - authority).rfind('@');
  if (at_sign == npos || at_sign == 0) return std::nullopt;
  const std::string_view userinfo = text.substr(authority, at_sign);
  if (userinfo == marker) return std::nullopt;
  std::size_t part_start = 0;
  while (part_start <= userinfo.size()) {
    std::size_t colon = userinfo.find(':', part_start);
    if (colon == npos) colon = userinfo.size();
    const std::string_view part = userinfo.substr(part_start, colon - part_start);
    if (!part.empty() && !is_reference(part)) return Found{{authority, authority + at_sign}, stop};
    part_start = colon + 1;
  }
  return std::nullopt;
}

bool iends_with(std::string_view text, std::string_view word) {
  return text.size() >= word.size() && core::ascii::iequals(text.substr(text.size() - word.size()), word);
}

// The value after the "=" or ":" at `at` when the key before it names a secret: KEY=value as a
// word of its own (an assignment, a query parameter, "--option=value"), a header or a quoted
// member with ":". Blanks around "=" are allowed before a quoted value only.
std::optional<Found> keyed_value(std::string_view text, std::size_t at, std::string_view marker) {
  const char separator = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  const char previous = at > 0 ? text[at - 1] : '\0';
  if (separator == ':' && (next == ':' || previous == ':')) return std::nullopt;
  if (separator == '=' && (next == '=' || previous == '=' || previous == '!' || previous == '<' || previous == '>')) {
    return std::nullopt;
  }
  std::size_t key_end = at;
  while (key_end > 0 && is_blank(text[key_end - 1])) --key_end;
  const bool spaced_before = key_end != at;
  char quote = 0;
  if (key_end > 0 && is_quote(text[key_end - 1])) quote = text[--key_end];
  std::size_t key_begin = key_end;
  while (key_begin > 0 && is_key_char(text[key_begin - 1])) --key_begin;
  if (key_begin == key_end) return std::nullopt;
  std::size_t word_begin = key_begin;
  if (quote) {
    if (key_begin == 0 || text[key_begin - 1] != quote) return std::nullopt;
    --word_begin;
  }
  const char before = word_begin > 0 ? text[word_begin - 1] : '\n';
  if (word_begin > 0 && !opens_word(before)) return std::nullopt;
  const std::string_view key = text.substr(key_begin, key_end - key_begin);
  const std::size_t dashes = key.find_first_not_of('-');
  if (dashes == npos) return std::nullopt;
  const std::string_view name = key.substr(dashes);
  const bool secret = is_secret_name(name) || (dashes == 2 && is_password_option(name)) ||
                      (core::ascii::iequals(name, "pwd") && (before == '?' || before == '&' || before == ';'));
  if (!secret) return std::nullopt;
  const bool header = dashes == 0 && (name.find('-') != npos || iends_with(name, "authorization"));
  if (separator == ':' && !header && !quote) return std::nullopt;
  std::size_t value = at + 1;
  while (value < text.size() && is_blank(text[value])) ++value;
  if (value >= text.size()) return std::nullopt;
  const bool quoted = is_quote(text[value]) || text[value] == '\\';
  if (!quoted && ((separator == '=' && (spaced_before || value != at + 1)) || (separator == ':' && !header))) {
    return std::nullopt;
  }
  return value_at(text, value, separator == ':' ? ValueForm::Header : ValueForm::Word, marker);
}

// After an option that ends at `at`, where its value starts when it is a separate word: after
// blanks, or in an exec-form list ("\"--token\", \"x\"") after the option's closing quote and
// the comma. npos when no value follows.
std::size_t separate_value(std::string_view text, std::size_t option_begin, std::size_t at) {
  const char quote = option_begin > 0 && is_quote(text[option_begin - 1]) ? text[option_begin - 1] : '\0';
  if (quote && at < text.size() && text[at] == quote) {
    ++at;
    if (at < text.size() && text[at] == ',') ++at;
  }
  const std::size_t blanks = at;
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == blanks || at >= text.size()) return npos;
  return at;
}

// A value that does not start another option.
std::optional<Found> option_argument(std::string_view text, std::size_t at, std::string_view marker) {
  auto found = value_at(text, at, ValueForm::Word, marker);
  if (!found || text[found->span.begin] == '-') return std::nullopt;
  return found;
}

// The word after a secret-named long option ("--password x", "--requirepass x"). A switch
// ("--no-password") takes no value.
std::optional<Found> long_option_value(std::string_view text, std::size_t at, std::string_view marker) {
  std::size_t name_end = at + 2;
  while (name_end < text.size() && (is_alnum(text[name_end]) || text[name_end] == '_' || text[name_end] == '-')) {
    ++name_end;
  }
  const std::string_view name = text.substr(at + 2, name_end - at - 2);
  if (name.empty() || !is_alnum(name[0])) return std::nullopt;
  if (!is_secret_name(name) && !is_password_option(name)) return std::nullopt;
  if (core::ascii::iequals(name.substr(0, 3), "no-") || core::ascii::iequals(name.substr(0, 3), "no_")) {
    return std::nullopt;
  }
  const std::size_t value = separate_value(text, at, name_end);
  if (value == npos) return std::nullopt;
  return option_argument(text, value, marker);
}

constexpr std::array<std::string_view, 16> kMysqlTools = {
    "mysql",        "mysqladmin",    "mysqldump",    "mysqlimport",    "mysqlshow",    "mysqlcheck",
    "mysqlpump",    "mysqlslap",     "mariadb",      "mariadb-admin",  "mariadb-dump", "mariadb-import",
    "mariadb-show", "mariadb-check", "mariadb-slap", "mariadb-upgrade"};
constexpr std::array<std::string_view, 1> kRedisCli = {"redis-cli"};
constexpr std::array<std::string_view, 1> kSshpass = {"sshpass"};
// "docker login", "podman login", "helm registry login" and the like.
constexpr std::array<std::string_view, 1> kRegistryLogin = {"login"};
constexpr std::array<std::string_view, 1> kCurl = {"curl"};

// The command lists above, one bit each in CommandWords::seen.
const std::array<std::span<const std::string_view>, 5> kCommandLists = {kMysqlTools, kRedisCli, kSshpass,
                                                                        kRegistryLogin, kCurl};

// An option that carries a password only for the commands named.
struct CommandOption {
  std::string_view option;
  // The value may follow the option directly ("-psecret"; for a long option, after "=").
  bool attached;
  // The value may be the next word ("-a secret").
  bool separate;
  // The value is "user:password" and only the password is masked.
  bool user_password;
  // Its commands' index in kCommandLists.
  std::size_t commands;
};

const std::array<CommandOption, 6> kCommandOptions = {{
    // "-p" alone asks for the password, and "-p name" names a database.
    {"-p", true, false, false, 0},
    {"-a", true, true, false, 1},
    {"-p", true, true, false, 2},
    {"-p", true, true, false, 3},
    {"-u", true, true, true, 4},
    {"--user", true, true, true, 4},
}};

bool separates_words(char c) {
  return is_space(c) || is_quote(c) || c == ',' || c == '[' || c == ']' || c == '(' || c == ')' || c == '`';
}

bool ends_command(char c) { return c == '\n' || c == ';' || c == '|' || c == '&'; }

// The command lists whose words the scan has met in the command it is in (the line's part after
// the last ";", "|" or "&"), carried along the scan so that each byte is read once however many
// options a command has.
struct CommandWords {
  bool known = false;
  std::size_t scanned_to = 0;
  unsigned seen = 0;
};

// Whether a word of the command list (a word's last path part) stands in the command that the
// option at `at` belongs to, before it. Calls come in the order of the text.
bool in_command(std::string_view text, std::size_t at, std::size_t list, CommandWords& words) {
  bool same = words.known && words.scanned_to <= at;
  for (std::size_t k = words.scanned_to; same && k < at; ++k) same = !ends_command(text[k]);
  if (!same) {
    std::size_t start = at;
    while (start > 0 && !ends_command(text[start - 1])) --start;
    words = {true, start, 0};
  }
  std::size_t word = words.scanned_to;
  while (word < at) {
    while (word < at && separates_words(text[word])) ++word;
    std::size_t end = word;
    while (end < at && !separates_words(text[end])) ++end;
    std::string_view whole = text.substr(word, end - word);
    const std::size_t slash = whole.rfind('/');
    if (slash != npos) whole.remove_prefix(slash + 1);
    for (std::size_t l = 0; l < kCommandLists.size(); ++l) {
      for (std::string_view command : kCommandLists[l]) {
        if (whole == command) words.seen |= 1u << l;
      }
    }
    word = end;
  }
  words.scanned_to = at;
  return (words.seen & (1u << list)) != 0;
}

// A port map ("3306:3306", "127.0.0.1:8080:80") is what "-p" carries for most other commands.
bool is_port_map(std::string_view value) {
  if (value.find(':') == npos) return false;
  for (char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

std::optional<Found> command_option_value(std::string_view text, std::size_t at, std::string_view marker,
                                          CommandWords& words) {
  for (const CommandOption& entry : kCommandOptions) {
    if (text.substr(at, entry.option.size()) != entry.option) continue;
    const std::size_t after = at + entry.option.size();
    if (after >= text.size()) continue;
    const bool long_option = entry.option.starts_with("--");
    std::size_t value = npos;
    if (entry.attached && long_option && text[after] == '=') {
      value = after + 1;
    } else if (entry.attached && !long_option && (!ends_word(text[after]) || is_quote(text[after]))) {
      value = after;
    } else if (entry.separate) {
      value = separate_value(text, at, after);
    }
    if (value == npos) continue;
    auto found = option_argument(text, value, marker);
    if (!found || !in_command(text, at, entry.commands, words)) continue;
    const std::string_view argument = text.substr(found->span.begin, found->span.end - found->span.begin);
    if (entry.option == "-p" && is_port_map(argument)) continue;
    if (entry.user_password) {
      const std::size_t colon = argument.find(':');
      if (colon == npos) continue;
      const std::string_view password = argument.substr(colon + 1);
      if (password.empty() || names_variable(password) ||
          text.substr(found->span.begin + colon + 1).starts_with(marker)) {
        continue;
      }
      found->span.begin += colon + 1;
    }
    return found;
  }
  return std::nullopt;
}

// Every credential of the text, in order and apart.
std::vector<Span> credential_spans(std::string_view text, std::string_view marker) {
  std::vector<Span> spans;
  CommandWords words;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    std::optional<Found> found;
    if (c == ':' && text.substr(i + 1, 2) == "//") {
      found = url_userinfo_at(text, i, marker);
    } else if (c == '=' || c == ':') {
      found = keyed_value(text, i, marker);
    } else if (c == '-' && (i == 0 || opens_word(text[i - 1]))) {
      if (i + 1 < text.size() && text[i + 1] == '-') found = long_option_value(text, i, marker);
      if (!found) found = command_option_value(text, i, marker, words);
    }
    if (found) {
      spans.push_back(found->span);
      i = std::max(found->resume, i + 1);
      continue;
    }
    ++i;
  }
  return spans;
}

std::string masked(std::string_view text, const std::vector<Span>& spans, std::string_view marker) {
  if (spans.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const Span& span : spans) {
    out.append(text.substr(copied, span.begin - copied));
    out += marker;
    copied = span.end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace
}  // namespace credential_forms

bool is_secret_name(std::string_view name) {
  using namespace credential_forms;
  const std::string normal = normal_name(name);
  bool named = false;
  bool ends_with_word = false;
  for (std::string_view word : kSecretWords) {
    if (normal.find(word) != std::string::npos) named = true;
    if (normal.ends_with(word)) ends_with_word = true;
  }
  if (normal.ends_with("_key") || normal.ends_with("_pwd")) named = ends_with_word = true;
  if (!named) return false;
  if (ends_with_word) return true;
  const std::size_t cut = normal.find_last_of("_.");
  if (cut == std::string::npos) return true;
  const std::string_view last = std::string_view(normal).substr(cut + 1);
  for (std::string_view part : kLocationParts) {
    if (last == part) return false;
  }
  return true;
}

bool is_reference(std::string_view value) {
  if (value.size() < 2 || value[0] != '$') return false;
  if (value.starts_with("${{")) return value.size() >= 5 && value.ends_with("}}") && value.find("}}") == value.size() - 2;
  if (value[1] == '{') return value.size() >= 3 && value.back() == '}' && value.find('}') == value.size() - 1;
  if (!is_alpha(value[1]) && value[1] != '_') return false;
  for (char c : value.substr(1)) {
    if (!is_alnum(c) && c != '_') return false;
  }
  return true;
}

std::string redact_credentials(std::string_view text, std::string_view marker) {
  using namespace credential_forms;
  return masked(text, credential_spans(text, marker), marker);
}

bool holds_credentials(std::string_view text, std::string_view marker) {
  return !credential_forms::credential_spans(text, marker).empty();
}

std::string redact_url_userinfo(std::string_view text, std::string_view marker) {
  using namespace credential_forms;
  std::vector<credential_forms::Span> spans;
  for (std::size_t at = text.find("://"); at != npos; at = text.find("://", at + 1)) {
    if (auto found = url_userinfo_at(text, at, marker)) {
      spans.push_back(found->span);
      at = found->resume;
    }
  }
  return masked(text, spans, marker);
}

bool holds_secret(std::string_view text) { return holds_credentials(text, kRedacted) || holds_token_shape(text); }

std::string redact_secrets(std::string_view text) {
  return redact_token_shapes(redact_credentials(text, kRedacted));
}

void redact_in_place(std::string& text) {
  // Nearly every text holds no secret: it is then left as it is, with no copy.
  if (holds_secret(text)) text = redact_secrets(text);
}

void redact_json(nlohmann::json& value) {
  if (value.is_string()) {
    redact_in_place(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) redact_json(item);
  }
}

Record redact_record(Record record) {
  redact_in_place(record.message);
  redact_in_place(record.target);
  for (auto& field : record.fields) redact_json(field.value);
  for (auto& span : record.spans) {
    redact_in_place(span.name);
    for (auto& field : span.fields) redact_json(field.value);
  }
  return record;
}

}  // namespace quorvane::logging
