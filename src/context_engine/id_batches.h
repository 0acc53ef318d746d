// Rows read for many ids at once: the ids go to SQLite as bound parameters, a batch of at most
// kIdBatch per statement, so a statement's text never grows with the ids.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::id_batches {

// requires: the connection's lock.

inline constexpr std::size_t kIdBatch = 256;

// Runs `read_row` (a Status of the statement's current row) over the rows `sql` answers for
// `ids` (texts), a batch at a time. Its "{}" takes the ids' placeholders; `leading` are bound
// first, as ?1, ?2 ... (which `sql` names by number), the ids after them.
template <typename Ids, typename ReadRow, typename... Leading>
Status read_by_ids(db::Connection& conn, std::string_view sql, const Ids& ids, ReadRow read_row,
                   const Leading&... leading) {
  constexpr int kFirst = static_cast<int>(sizeof...(Leading)) + 1;
  for (std::size_t start = 0; start < ids.size(); start += kIdBatch) {
    const std::size_t count = std::min(kIdBatch, ids.size() - start);
    std::string marks;
    for (std::size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
    std::string text(sql);
    text.replace(text.find("{}"), 2, marks);
    auto stmt = conn.prepare(text);
    if (!stmt) return fail(stmt.error());
    if (auto bound = stmt->bind_all(leading...); !bound) return bound;
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = stmt->bind(kFirst + static_cast<int>(i), ids[start + i]); !s) return s;
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto s = read_row(*stmt); !s) return s;
    }
  }
  return {};
}

}  // namespace quorvane::context_engine::id_batches
