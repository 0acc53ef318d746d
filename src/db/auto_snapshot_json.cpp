/*
 * Turns the current row of a SQLite statement into one JSON object appended to a caller's string,
 * with no JSON value built on the way. append_row first measures the row to reserve space, then
 * walks the layout column by column, sending texts to append_string and reals to append_number.
 * append_string passes over plain text eight bytes at a time and copies it in runs, which end only
 * at an escape or the end of the text.
 */
#include "db/auto_snapshot_json.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8_lossy.h"

namespace quorvane::db::auto_snapshot::record_json {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether none of eight bytes needs a second look: no control character, quote, backslash or
// non-ASCII byte among them.
bool plain_word(uint64_t x) {
  // A byte below 0x20 borrows and sets its top bit: 0x1f - 0x20 gives 0xff, while a space gives
  // 0x00. The borrow can also mark the byte above, but only once a lower byte has been hit, so the
  // final zero test stays exact.
  const uint64_t control = (x - kOnes * 0x20) & ~x & kHighs;
  // XOR turns a matching byte into zero, and subtracting one from zero sets its top bit.
  const uint64_t quote_bits = x ^ (kOnes * '"');
  const uint64_t quote = (quote_bits - kOnes) & ~quote_bits & kHighs;
  const uint64_t slash_bits = x ^ (kOnes * '\\');
  const uint64_t slash = (slash_bits - kOnes) & ~slash_bits & kHighs;
  return ((control | quote | slash | (x & kHighs))) == 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

// The error the record's row mapper gives for this column; `read` is that mapper's accessor.
template <typename Read>
Status mapper_error(const Read& read) {
  // Reached only if the type check and the accessor disagree; error() must not be read from a
  // result that holds a value.
  if (read) return fail(QuorvaneError::internal("snapshot record: a column read that should fail did not"));
  return fail(read.error());
}

}  // namespace

bool append_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.reserve(start + text.size() + 2);
  out += '"';
  const auto* text_bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = text_bytes;
  const auto* end = p + text.size();
  const auto* run = p;  // the start of the bytes not appended yet
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      // The word stays unconsumed: the code below handles its next byte, then the word test
      // resumes after it.
      if (!plain_word(word)) break;
      p += 8;
    }
    // Text that ends with a whole plain word, such as 16 plain bytes, leaves nothing to read at p.
    if (p >= end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::size_t length = core::utf8::valid_sequence_length(text, static_cast<std::size_t>(p - text_bytes));
      if (length == 0) {
        out.resize(start);
        return false;
      }
      p += length;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      // The pending run goes out before the escape to keep the order; the next run starts after
      // the escaped byte.
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
      append_escape(out, c);
      run = ++p;
    } else {
      ++p;
    }
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  out += '"';
  return true;
}

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // to_chars needs a finite value and writes no terminating zero, so the length comes from the
  // returned end.
  std::array<char, 64> buffer;
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

Status append_row(const Statement& row, int first_column, std::span<const Column> layout, std::string& out) {
  sqlite3_stmt* stmt = row.get();
  const std::size_t start = out.size();
  // Room for the keys and every column's text unescaped, so that the record is written in place.
  std::size_t room = 2;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const int index = first_column + static_cast<int>(i);
    room += layout[i].key.size() + 8;
    // Only a text's length is asked for: asking a number's would convert it to text.
    if (sqlite3_column_type(stmt, index) == SQLITE_TEXT)
      room += static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
  }
  out.reserve(start + room);
  auto failed = [&out, start](Status status) {
    out.resize(start);
    return status;
  };
  out += '{';
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Column& column = layout[i];
    const int index = first_column + static_cast<int>(i);
    if (i > 0) out += ',';
    out += '"';
    out += column.key;  // keys are plain ASCII names
    out += "\":";
    // Taken before the text is fetched, since SQLite leaves the type undefined after a conversion.
    const int type = sqlite3_column_type(stmt, index);
    switch (column.field) {
      case Field::kText:
      case Field::kOptionalText: {
        if (type == SQLITE_NULL && column.field == Field::kOptionalText) {
          out += "null";
          break;
        }
        // NULL in a required column ends here too; the accessor is called just for its error.
        if (type != SQLITE_TEXT) return failed(mapper_error(row.text(index)));
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        // Asked after sqlite3_column_text, so it is the length of the UTF-8 form; zero bytes
        // inside the text are kept.
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, index));
        if (!append_string(out, std::string_view(data ? data : "", size))) {
          return failed(fail(QuorvaneError::serialization(
              fmt::format("snapshot record: `{}` holds text that is not valid UTF-8", column.key))));
        }
        break;
      }
      case Field::kFlag:
        if (type != SQLITE_INTEGER) return failed(mapper_error(row.int64(index)));
        out += sqlite3_column_int64(stmt, index) != 0 ? "true" : "false";
        break;
      case Field::kOptionalReal:
        if (type == SQLITE_NULL) {
          out += "null";
        } else if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
          return failed(mapper_error(row.real(index)));
        } else {
          // A stored integer passes through double as well, so 1 is written as 1.0.
          append_number(out, sqlite3_column_double(stmt, index));
        }
        break;
    }
  }
  out += '}';
  return {};
}

}  // namespace quorvane::db::auto_snapshot::record_json
