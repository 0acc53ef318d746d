/*
 * Keeps the per-user hook secret on disk and computes the proof derived from it. Any existing file
 * is examined first and removed if unfit, then the shared local token code supplies the secret.
 * The proof is an HMAC keyed with that secret over a fixed label, the port and the nonce.
 */
#include "api/hook_secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <system_error>

#include "api/local_token.h"
#include "core/home_dir.h"

namespace quorvane::api::hook_secret {

namespace fs = std::filesystem;

Result<std::string> ensure_hook_secret_in(const fs::path& dir) {
  const fs::path file = dir / kHookSecretFileName;
  struct stat info {};
  if (::lstat(file.c_str(), &info) == 0) {
    // lstat does not follow links, so a symbolic link fails S_ISREG and the link itself is
    // removed, not its target. Mode 0600 & 077 is 0 and passes; 0640 leaves 040 and is replaced.
    const bool private_file = S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
    // A secret another account may have read proves nothing any more.
    if (!private_file && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return fail(QuorvaneError::io(std::error_code(errno, std::system_category()).message()));
    }
  }
  return local_token::ensure_secret_file_in(dir, kHookSecretFileName);
}

Result<std::string> ensure_hook_secret() {
  auto dir = core::home_dir::ensure_home_quorvane_dir();
  if (!dir) return fail(dir.error());
  return ensure_hook_secret_in(*dir);
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() != 64) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa3 becomes "a3".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string server_proof(std::string_view secret, uint16_t port, std::string_view nonce) {
  // Client and server must build these bytes identically, newlines included.
  return hmac_sha256_hex(secret, "quorvane-hook-server\n" + std::to_string(port) + "\n" + std::string(nonce));
}

}  // namespace quorvane::api::hook_secret
