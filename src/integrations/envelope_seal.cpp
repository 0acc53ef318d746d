#include "integrations/envelope_seal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/home_dir.h"

namespace quorvane::integrations::envelope_seal {

namespace {

constexpr std::size_t kSecretLength = 64;

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> read_hook_secret() {
  auto folder = core::home_dir::home_quorvane_path();
  if (!folder) return std::nullopt;
  const int fd = ::open((*folder / "hook.secret").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  std::array<char, 2 * kSecretLength + 2> buffer{};
  ssize_t got = -1;
  // Only a secret the hook client would read too: the user's own regular file, closed to others.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0) {
    do {
      got = ::read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got <= 0) return std::nullopt;
  std::string_view text(buffer.data(), static_cast<std::size_t>(got));
  auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  if (text.size() != kSecretLength || !lower_hex(text)) return std::nullopt;
  return std::string(text);
}

std::string seal_of(std::string_view secret, std::string_view file_name, std::string_view payload) {
  std::string message = "quorvane-envelope\n";
  message += file_name;
  message += '\n';
  message += payload;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

Result<std::string> sealed_bytes(std::string_view file_name, const nlohmann::json& envelope,
                                 const std::optional<std::string>& secret) {
  try {
    std::string payload = envelope.dump();
    if (!secret) return payload;
    const std::string seal = seal_of(*secret, file_name, payload);
    if (seal.empty()) return payload;
    nlohmann::json with_seal = envelope;
    with_seal[std::string(kSealMember)] = seal;
    return with_seal.dump();
  } catch (const nlohmann::json::exception& error) {
    return fail(QuorvaneError::serialization(error.what()));
  }
}

}  // namespace quorvane::integrations::envelope_seal
