#include "context_engine/node_batch.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>

namespace quorvane::context_engine::node_batch {

namespace {

constexpr std::string_view kNodeColumns = db::context_node::kSelectColumns;
// What a hook hands over of a node, and where its row lies.
constexpr std::string_view kDeliveredColumns = "SELECT id, name, type, content, rowid, scope_level FROM context_node";

// "?, ?, ..." for `count` parameters; unnumbered, so SQLite numbers them in one pass.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

static_assert(std::has_single_bit(kBatchSize));

// The statements for every power of two up to kBatchSize, matching `key`; built once.
std::vector<std::string> batch_texts(std::string_view columns, std::string_view key) {
  std::vector<std::string> out;
  for (std::size_t n = 1; n <= kBatchSize; n *= 2) {
    out.push_back(fmt::format("{} WHERE {} IN ({})", columns, key, placeholders(n)));
  }
  return out;
}

// What a statement reads: whole nodes by id, what a hook hands over by rowid, or the same with the
// content measured in place.
enum class Read { ById, ByRow, Measured };

// The read of `slots` keys, `slots` a power of two up to kBatchSize.
const std::string& node_batch_sql(std::size_t slots, Read read) {
  static const std::vector<std::string> by_id_texts = batch_texts(kNodeColumns, "id");
  static const std::vector<std::string> by_row_texts = batch_texts(kDeliveredColumns, "rowid");
  const std::vector<std::string>& texts = read == Read::ById ? by_id_texts : by_row_texts;
  return texts[static_cast<std::size_t>(std::countr_zero(slots))];
}

// Runs `take(stmt)` on every node row of the keys, a batch at a time.
template <typename Key, typename Take>
Status read_batches(db::Connection& conn, const std::vector<Key>& keys, Read by, Take take) {
  for (std::size_t start = 0; start < keys.size(); start += kBatchSize) {
    const std::size_t count = std::min(kBatchSize, keys.size() - start);
    // A few statement shapes (powers of two) that the connection keeps prepared, instead of one
    // per count; the spare parameters stay NULL, which no key equals.
    const std::size_t slots = std::bit_ceil(count);
    auto stmt = conn.prepare(node_batch_sql(slots, by));
    if (!stmt) return fail(stmt.error());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = stmt->bind(static_cast<int>(i + 1), keys[start + i]); !s) return fail(s.error());
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      if (auto s = take(*stmt); !s) return s;
    }
  }
  return {};
}

// A hook's row but for its content: id, name, type, scope level and rowid.
Status read_outline(const db::Statement& stmt, db::context_node::ContextNode& node, int64_t& row) {
  Status s;
  if (!(s = db::take(stmt.text(0), node.id)) || !(s = db::take(stmt.text(1), node.name)) ||
      !(s = db::take(stmt.text(2), node.type)) || !(s = db::take(stmt.int64(4), row)) ||
      !(s = db::take(stmt.text(5), node.scope_level))) {
    return s;
  }
  return {};
}

}  // namespace

Result<NodesById> read_nodes(db::Connection& conn, const std::vector<std::string>& ids) {
  NodesById nodes;
  auto read = read_batches(conn, ids, Read::ById, [&](db::Statement& stmt) -> Status {
    auto node = db::context_node::row_to_context_node(stmt);
    if (!node) return fail(node.error());
    std::string id = node->id;
    nodes.insert_or_assign(std::move(id), std::move(*node));
    return {};
  });
  if (!read) return fail(read.error());
  return nodes;
}

Result<NodesByRow> read_nodes_at(db::Connection& conn, const std::vector<int64_t>& rows) {
  NodesByRow nodes;
  auto read = read_batches(conn, rows, Read::ByRow, [&](db::Statement& stmt) -> Status {
    db::context_node::ContextNode node;
    int64_t row = 0;
    if (auto s = read_outline(stmt, node, row); !s) return s;
    if (auto s = db::take(stmt.text(3), node.content); !s) return s;
    nodes.insert_or_assign(row, std::move(node));
    return {};
  });
  if (!read) return fail(read.error());
  return nodes;
}

Result<MeasuredByRow> measure_nodes_at(db::Connection& conn, const std::vector<int64_t>& rows,
                                       const std::function<Sizes(std::string_view)>& measure) {
  MeasuredByRow nodes;
  auto read = read_batches(conn, rows, Read::Measured, [&](db::Statement& stmt) -> Status {
    MeasuredNode measured;
    int64_t row = 0;
    if (auto s = read_outline(stmt, measured.node, row); !s) return s;
    // The content as SQLite holds it for this row: no copy of it is made.
    if (sqlite3_column_type(stmt.get(), 3) != SQLITE_TEXT) return fail(stmt.text(3).error());
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 3));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 3));
    measured.content_bytes = size;
    measured.sizes = measure(std::string_view(data ? data : "", data ? size : 0));
    nodes.insert_or_assign(row, std::move(measured));
    return {};
  });
  if (!read) return fail(read.error());
  return nodes;
}

}  // namespace quorvane::context_engine::node_batch
