/*
 * Reads whole files as raw bytes or as checked UTF-8, and validates and trims UTF-8 text held in
 * memory. read_text goes through read_if_exists, so opening, reading and closing happen in one
 * place, and it then turns an absent file or invalid bytes into an error. Validation and trimming
 * both step through text with decode, whose answer of 0 means they cannot advance.
 */
#include "core/text_file.h"
#include "core/unicode_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace quorvane::core::text_file {

namespace {

std::string os_error_text(int error) { return std::generic_category().message(error); }

QuorvaneError io_error(int error) { return QuorvaneError::io(os_error_text(error)); }

// Decodes one UTF-8 sequence at text[pos]; returns its length, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  std::size_t length;
  char32_t value;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a character cut short.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes. C0 AF decodes to 0x2F, below
  // the 0x80 for two bytes, so it is refused as overlong.
  static constexpr std::array<char32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kMinimum[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  out = value;
  return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t ignored;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = decode(text, pos, ignored);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

// The result is a view into the caller's text, so that text must outlive it. Invalid bytes count
// as content and stop the trimming on either side.
std::string_view trim_whitespace(std::string_view text) {
  // Leading: decode forward while the characters are white space.
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t length = decode(text, begin, c);
    if (length == 0 || !core::is_unicode_white_space(c)) break;
    begin += length;
  }
  // Trailing: step back to each character's lead byte.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t length = decode(text, start, c);
    // The character must fill the whole span back to start. For "a" followed by a stray 0x80,
    // start lands on "a", decode gives 1 but the span is 2, so trimming stops.
    if (length != end - start || !core::is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Result<std::optional<std::string>> read_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT) return std::optional<std::string>();
    return fail(io_error(error));
  }
  std::string content;
  std::array<char, 8192> buffer;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // Saved before close, which may overwrite errno. An interrupted read delivered nothing and
      // is simply repeated.
      int error = errno;
      if (error == EINTR) continue;
      ::close(fd);
      return fail(io_error(error));
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(content));
}

Result<std::string> read_text(const std::filesystem::path& path) {
  auto content = read_if_exists(path);
  if (!content) return fail(content.error());
  // The outer Result held no error but the optional is empty: here absence becomes an ordinary
  // ENOENT failure.
  if (!*content) return fail(io_error(ENOENT));
  if (!is_valid_utf8(**content)) return fail(QuorvaneError::io("stream did not contain valid UTF-8"));
  return std::move(**content);
}

}  // namespace quorvane::core::text_file
