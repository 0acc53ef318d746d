/*
 * Wraps OpenSSL's one-shot EVP block calls, sizing each output string up front and trimming it to
 * the real length afterwards.
 */
#include "integrations/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace quorvane::integrations::base64 {

std::string encode(std::string_view bytes) {
  // Each started group of 3 bytes takes 4 characters: 4 bytes give 8. The NUL that OpenSSL adds
  // lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(written, 0)));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(written);
  // OpenSSL counts padding as zero bytes: "QQ==" yields 3, and dropping 2 leaves "A".
  if (text.ends_with("==")) {
    size -= 2;
  } else if (text.ends_with("=")) {
    size -= 1;
  }
  out.resize(size);
  return out;
}

}  // namespace quorvane::integrations::base64
