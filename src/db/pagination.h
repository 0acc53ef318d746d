// Keyset paging of the list endpoints.
//
// A client names how many rows it wants (`limit`, 100 by default, 0 counts as 1, above 500 as
// 500) and the cursor of the previous page (`after`). A list is ordered by its key and then by
// its row id, and a cursor carries both as "<key>|<id>", so rows that share a key with a page's
// last row are answered on the next page. A bare "<key>" cursor still selects the rows strictly
// beyond that key. Storage functions fetch effective limit + 1 rows strictly beyond the cursor,
// using beyond_cursor_sql and order_by_sql; from_results trims the extra row and sets the cursor.
// Answer form: {"data": [...], "next_cursor": text or null, "has_more": bool}, in that order.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::db::pagination {

inline constexpr uint32_t kDefaultLimit = 100;
inline constexpr uint32_t kMaxLimit = 500;

struct PaginationParams {
  std::optional<uint32_t> limit;
  std::optional<std::string> after;

  // e.g. PaginationParams { limit: Some(10), after: None }, for log spans.
  std::string debug() const;
};

uint32_t effective_limit(const PaginationParams& params);

// The paging parameters as a record a list endpoint reads from its query string (`limit` and
// `after`), through any reader with optional(name, field).
template <typename R>
void read_record(R& reader, PaginationParams& params) {
  reader.optional("limit", params.limit);
  reader.optional("after", params.after);
}

struct Cursor {
  std::string key;
  std::optional<std::string> id;  // absent for a bare-key cursor
};

// "<key>|<id>"
std::string format_cursor(std::string_view key, std::string_view id);
// Splits at the last '|'; without one the whole text is the key.
Cursor parse_cursor(std::string_view after);

// The key of an ascending integer list (phase order): a signed 64-bit decimal with an optional
// sign and digits only; anything else reads as 0.
int64_t parse_integer_key(std::string_view key);

enum class Direction { Descending, Ascending };

// The condition selecting rows strictly beyond `cursor` in a list ordered by `key_column` and
// then `id`, in `direction`. The key binds to ?<key_param> and, when the cursor carries an id,
// the id to ?<key_param + 1>:
//   descending: (created_at, id) < (?1, ?2)    bare key: created_at < ?1
//   ascending:  (phase_order, id) > (?1, ?2)   bare key: phase_order > ?1
// (the same rows as "key beyond, or key equal and id beyond", as one range of a (key, id) index).
// `key_column` is a column name fixed in code, never client text.
std::string beyond_cursor_sql(std::string_view key_column, Direction direction, const Cursor& cursor, int key_param);
// "created_at DESC, id DESC" or "phase_order ASC, id ASC".
std::string order_by_sql(std::string_view key_column, Direction direction);

// Reads one page of a list that one parent column filters, newest first (created_at, then id,
// both descending): the rows whose `parent_column` is `parent_id`, strictly beyond the cursor
// `after` when there is one, at most limit + 1 of them. `read(tail, args...)` runs the list's
// SELECT followed by `tail` (" WHERE <parent_column> = ?1 ... ORDER BY ... LIMIT ?n") with `args`
// bound to ?1, ?2, ... and answers the rows. `parent_column` is fixed in code, never client text.
template <typename Read>
auto read_newest_first_page(std::string_view parent_column, std::string_view parent_id, uint32_t limit,
                            const std::optional<std::string>& after, Read read) {
  // In 64 bits, so the largest page size does not wrap to an empty page.
  const int64_t fetch = static_cast<int64_t>(limit) + 1;
  const auto order = order_by_sql("created_at", Direction::Descending);
  if (!after) return read(fmt::format(" WHERE {} = ?1 ORDER BY {} LIMIT ?2", parent_column, order), parent_id, fetch);
  const auto cursor = parse_cursor(*after);
  const auto beyond = beyond_cursor_sql("created_at", Direction::Descending, cursor, 2);
  if (!cursor.id) {
    return read(fmt::format(" WHERE {} = ?1 AND {} ORDER BY {} LIMIT ?3", parent_column, beyond, order), parent_id,
                cursor.key, fetch);
  }
  return read(fmt::format(" WHERE {} = ?1 AND {} ORDER BY {} LIMIT ?4", parent_column, beyond, order), parent_id,
              cursor.key, *cursor.id, fetch);
}

template <typename T>
struct PaginatedResponse {
  std::vector<T> data;
  std::optional<std::string> next_cursor;
  bool has_more = false;

  // `rows` are at most limit + 1 rows in the list's order; `cursor_of` gives a row's cursor
  // (format_cursor of its key and id).
  static PaginatedResponse from_results(std::vector<T> rows, uint32_t limit,
                                        const std::function<std::string(const T&)>& cursor_of) {
    PaginatedResponse page;
    if (rows.size() > limit) {
      rows.pop_back();
      page.has_more = true;
      if (!rows.empty()) page.next_cursor = cursor_of(rows.back());
    }
    page.data = std::move(rows);
    return page;
  }

  // Each row in its own JSON form (to_json for ordered_json).
  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["data"] = nlohmann::ordered_json::array();
    for (const auto& row : data) out["data"].push_back(nlohmann::ordered_json(row));
    out["next_cursor"] = next_cursor ? nlohmann::ordered_json(*next_cursor) : nlohmann::ordered_json(nullptr);
    out["has_more"] = has_more;
    return out;
  }
};

}  // namespace quorvane::db::pagination
