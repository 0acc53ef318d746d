#include "integrations/hook_command.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "sidecar/path.h"

namespace quorvane::integrations::hook_command {

namespace {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string hook_command_utf8_lossy(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size() && !(length == 2 && c < 0xC2);
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length >= 3) {
      const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
      if (length == 3) valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
      if (length == 4) valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90) && c <= 0xF4;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string hook_command_base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

// The client's path quoted for the shell; an unknown client is the bare name.
std::string hook_command_client_word(const std::filesystem::path& client) {
  if (client.empty()) return shell_quote(sidecar::path::kHookClientName);
  return shell_quote(client.string());
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::filesystem::path default_client() {
  auto staged = sidecar::path::hook_client_path();
  if (!staged) return std::filesystem::path(sidecar::path::kHookClientName);
  return *staged;
}

std::string envelope_command(const std::filesystem::path& client, const std::filesystem::path& envelope) {
  return fmt::format("{} envelope {}", hook_command_client_word(client),
                     hook_command_base64(hook_command_utf8_lossy(std::filesystem::absolute(envelope).string())));
}

std::string client_command(const std::filesystem::path& client, std::string_view agent, std::string_view event,
                           std::string_view project_id) {
  return fmt::format("{} {} {} {}", hook_command_client_word(client), agent, event, shell_quote(project_id));
}

std::string substitute_hook_bin(std::string_view action, const std::filesystem::path& client) {
  const std::string quoted = hook_command_client_word(client);
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t found = action.find(kHookBinVariable, at);
    if (found == std::string_view::npos) {
      out.append(action.substr(at));
      return out;
    }
    out.append(action.substr(at, found - at));
    out += quoted;
    at = found + kHookBinVariable.size();
  }
}

}  // namespace quorvane::integrations::hook_command
