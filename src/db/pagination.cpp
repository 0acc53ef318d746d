/*
 * Builds the text pieces of keyset paging: cursors, and the SQL condition and ordering that
 * continue a list after one. parse_cursor splits what format_cursor joined, and whether an id came
 * out decides which condition beyond_cursor_sql writes. order_by_sql must get the same column and
 * direction as that condition, or pages skip or repeat rows.
 */
#include "db/pagination.h"

#include <fmt/format.h>

#include <charconv>

namespace quorvane::db::pagination {

std::string PaginationParams::debug() const {
  std::string limit_text = limit ? fmt::format("Some({})", *limit) : "None";
  std::string after_text = after ? fmt::format("Some({:?})", *after) : "None";
  return fmt::format("PaginationParams {{ limit: {}, after: {} }}", limit_text, after_text);
}

uint32_t effective_limit(const PaginationParams& params) {
  uint32_t limit = params.limit.value_or(kDefaultLimit);
  if (limit == 0) return 1;
  return limit > kMaxLimit ? kMaxLimit : limit;
}

std::string format_cursor(std::string_view key, std::string_view id) { return fmt::format("{}|{}", key, id); }

Cursor parse_cursor(std::string_view after) {
  // The last bar separates, so a key may contain '|' but an id may not: "a|b|7" gives key "a|b"
  // and id "7". "a|" gives an id that is empty yet present.
  auto bar = after.rfind('|');
  if (bar == std::string_view::npos) return Cursor{std::string(after), std::nullopt};
  return Cursor{std::string(after.substr(0, bar)), std::string(after.substr(bar + 1))};
}

int64_t parse_integer_key(std::string_view key) {
  std::string_view digits = key;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes a '-' itself but not a '+', and neither may be followed by another sign.
  if (digits.empty() || (key.front() == '+' && digits.front() == '-')) return 0;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Overflow sets the error, and trailing text leaves end short: "12x" reads as 0, not 12.
  if (error != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

std::string beyond_cursor_sql(std::string_view key_column, Direction direction, const Cursor& cursor, int key_param) {
  const char* beyond = direction == Direction::Descending ? "<" : ">";
  if (!cursor.id) return fmt::format("{} {} ?{}", key_column, beyond, key_param);
  // A row value, so the list's (key, id) index serves it as one range.
  return fmt::format("({0}, id) {1} (?{2}, ?{3})", key_column, beyond, key_param, key_param + 1);
}

std::string order_by_sql(std::string_view key_column, Direction direction) {
  const char* order = direction == Direction::Descending ? "DESC" : "ASC";
  return fmt::format("{0} {1}, id {1}", key_column, order);
}

}  // namespace quorvane::db::pagination
