#include "api/local_token.h"

#include "core/atomic_write.h"
#include "core/home_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "core/unicode_space.h"
#include "db/util.h"

namespace quorvane::api::local_token {

namespace fs = std::filesystem;

namespace {

QuorvaneError os_error(int error_number) {
  return QuorvaneError::io(std::error_code(error_number, std::system_category()).message());
}

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

// Decodes the text as UTF-8 into code points; none when it is not well-formed UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length;
    char32_t cp;
    if (byte < 0x80) {
      length = 1;
      cp = byte;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
      cp = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      cp = byte & 0x0F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      cp = byte & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

// The token the file content holds: 64 lowercase hexadecimal characters once white space is
// removed from both ends.
std::optional<std::string> valid_token(std::string_view content) {
  auto decoded = decode_utf8(content);
  if (!decoded) return std::nullopt;
  std::u32string_view text = *decoded;
  while (!text.empty() && core::is_unicode_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && core::is_unicode_white_space(text.back())) text.remove_suffix(1);
  if (text.size() != 64) return std::nullopt;
  std::string token;
  for (char32_t cp : text) {
    bool hex = (cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'f');
    if (!hex) return std::nullopt;
    token.push_back(static_cast<char>(cp));
  }
  return token;
}

// Writes the token as the file's whole content. The folder is tightened to 0700 first; the file
// is replaced whole and ends up 0600 whoever created it, never holding a partial token.
Status write_token(const fs::path& dir, const fs::path& file, const std::string& token) {
  if (::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  auto written = core::atomic_write::atomic_write(file, token, {.mode = 0600, .create_parents = false});
  if (!written) return fail(QuorvaneError::io(written.error().display()));
  return {};
}

Status ensure_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(QuorvaneError::io(ec.message()));
  }
  return {};
}

Result<std::string> write_fresh(const fs::path& dir, const fs::path& file) {
  auto token = db::util::random_token_hex(32);
  if (!token) return fail(token.error());
  if (auto written = write_token(dir, file, *token); !written) return fail(written.error());
  return std::move(*token);
}

}  // namespace

Result<std::string> ensure_secret_file_in(const fs::path& dir, std::string_view file_name) {
  if (auto made = ensure_dir(dir); !made) return fail(made.error());
  fs::path file = dir / file_name;
  if (auto content = read_file(file)) {
    if (auto token = valid_token(*content)) return std::move(*token);
  }
  return write_fresh(dir, file);
}

Result<std::string> new_token_in(const fs::path& dir) {
  if (auto made = ensure_dir(dir); !made) return fail(made.error());
  return write_fresh(dir, dir / kTokenFileName);
}

Result<std::string> new_token() {
  auto dir = core::home_dir::ensure_home_quorvane_dir();
  if (!dir) return fail(dir.error());
  return new_token_in(*dir);
}

}  // namespace quorvane::api::local_token
