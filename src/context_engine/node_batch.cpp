#include "context_engine/node_batch.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace quorvane::context_engine::node_batch {

namespace {

// The column order db::context_node::row_to_context_node reads.
constexpr std::string_view kNodeColumns =
    "SELECT id, project_id, name, type, scope_level, scope_name, content, active, phase_id, task_id, created_at, "
    "updated_at FROM context_node";

// "?, ?, ..." for `count` parameters; unnumbered, so SQLite numbers them in one pass.
std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

static_assert(std::has_single_bit(kBatchSize));

// The read of `slots` ids, `slots` a power of two up to kBatchSize; the texts are built once.
const std::string& node_batch_sql(std::size_t slots) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (std::size_t n = 1; n <= kBatchSize; n *= 2) {
      out.push_back(fmt::format("{} WHERE id IN ({})", kNodeColumns, placeholders(n)));
    }
    return out;
  }();
  return texts[static_cast<std::size_t>(std::countr_zero(slots))];
}

}  // namespace

Result<NodesById> read_nodes(db::Connection& conn, const std::vector<std::string>& ids) {
  NodesById nodes;
  for (std::size_t start = 0; start < ids.size(); start += kBatchSize) {
    const std::size_t count = std::min(kBatchSize, ids.size() - start);
    // A few statement shapes (powers of two) that the connection keeps prepared, instead of one
    // per count; the spare parameters stay NULL, which no id equals.
    const std::size_t slots = std::bit_ceil(count);
    auto stmt = conn.prepare(node_batch_sql(slots));
    if (!stmt) return fail(stmt.error());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto s = stmt->bind(static_cast<int>(i + 1), ids[start + i]); !s) return fail(s.error());
    }
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto node = db::context_node::row_to_context_node(*stmt);
      if (!node) return fail(node.error());
      std::string id = node->id;
      nodes.insert_or_assign(std::move(id), std::move(*node));
    }
  }
  return nodes;
}

}  // namespace quorvane::context_engine::node_batch
