#include "context_engine/node_batch.h"

#include <fmt/format.h>

#include <algorithm>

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

}  // namespace

Result<NodesById> read_nodes(db::Connection& conn, const std::vector<std::string>& ids) {
  NodesById nodes;
  for (std::size_t start = 0; start < ids.size(); start += kBatchSize) {
    const std::size_t count = std::min(kBatchSize, ids.size() - start);
    auto stmt = conn.prepare(fmt::format("{} WHERE id IN ({})", kNodeColumns, placeholders(count)));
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
