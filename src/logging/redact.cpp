#include "logging/redact.h"

#include "core/ascii.h"

#include <cctype>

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

}  // namespace

bool holds_secret(std::string_view text) {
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

std::string redact_secrets(std::string_view text) {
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
