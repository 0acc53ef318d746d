/*
 * Fills the slots that threads share on a node's shape, and keys, orders, sizes and reads such
 * shapes. A slot is filled by one compare-and-swap from null, so the first value wins and later
 * ones are dropped. A process-wide counter bounds kept contents: take reserves the bytes before
 * making the object, and the object's destructor gives them back.
 */
#include "context_engine/graph_snapshot_shapes.h"

#include <atomic>
#include <memory>
#include <tuple>
#include <utility>

namespace quorvane::context_engine::graph_snapshot {

void WeightSlot::keep(NodeWeight weight) const {
  const NodeWeight* expected = nullptr;
  auto* kept = new NodeWeight(std::move(weight));
  // The loser was never published, so it can be deleted here; the winner stays put, so pointers
  // from get() outlive later calls.
  if (!weight_.compare_exchange_strong(expected, kept, std::memory_order_acq_rel)) delete kept;
}

void WeightSlot::keep_content(std::shared_ptr<const KeptContent> content) const {
  if (!content) return;
  std::shared_ptr<const KeptContent> expected;
  // A content that loses is released with its last holder, which returns its bytes to the bound.
  content_.compare_exchange_strong(expected, std::move(content), std::memory_order_acq_rel);
}

namespace {
std::atomic<std::size_t> g_kept_content_bytes{0};
}  // namespace

std::shared_ptr<const KeptContent> KeptContent::take(std::string& text) {
  const std::size_t counted = sizeof(KeptContent) + text.capacity() + 32;  // and the shared count's block
  std::size_t held = g_kept_content_bytes.load(std::memory_order_relaxed);
  do {
    if (held + counted > kKeptContentBytes) return nullptr;
  } while (!g_kept_content_bytes.compare_exchange_weak(held, held + counted, std::memory_order_relaxed));
  return std::shared_ptr<const KeptContent>(new KeptContent(std::move(text), counted));
}

std::size_t KeptContent::held_bytes() { return g_kept_content_bytes.load(std::memory_order_relaxed); }

KeptContent::~KeptContent() { g_kept_content_bytes.fetch_sub(counted_, std::memory_order_relaxed); }

}  // namespace quorvane::context_engine::graph_snapshot

namespace quorvane::context_engine::graph_snapshot::detail {

std::string group_key(std::string_view level, std::string_view name) {
  std::string key;
  key.reserve(level.size() + 1 + name.size());
  key.append(level);
  // The NUL keeps pairs apart that would otherwise join alike, such as "a" with "bc" and "ab" with
  // "c".
  key.push_back('\0');
  key.append(name);
  return key;
}

bool older(std::string_view a_created, std::string_view a_id, std::string_view b_created, std::string_view b_id) {
  return std::tie(a_created, a_id) < std::tie(b_created, b_id);
}

bool node_older(const NodeShape* a, const NodeShape* b) { return older(a->created_at, a->id, b->created_at, b->id); }

// A text of 15 characters counts as the string object alone; one of 16 adds 17 bytes.
std::size_t text_bytes(const std::string& text) { return sizeof(std::string) + (text.size() > 15 ? text.size() + 1 : 0); }

// A weight or content kept in the slot is not counted, only the slot itself.
std::size_t shape_bytes(const NodeShape& node) {
  return text_bytes(node.id) + text_bytes(node.type) + text_bytes(node.scope_level) + text_bytes(node.scope_name) +
         text_bytes(node.created_at) + sizeof(bool) + sizeof(WeightSlot) + 64;  // and its index and group entries
}

Result<NodeShape> read_shape(const db::Statement& stmt, int first) {
  NodeShape node;
  int64_t active = 0;
  Status s;
  // The chain stops at the first column that fails, leaving its error in s.
  if (!(s = db::take(stmt.text(first), node.id)) || !(s = db::take(stmt.text(first + 1), node.type)) ||
      !(s = db::take(stmt.text(first + 2), node.scope_level)) ||
      !(s = db::take(stmt.text(first + 3), node.scope_name)) || !(s = db::take(stmt.int64(first + 4), active)) ||
      !(s = db::take(stmt.text(first + 5), node.created_at)) || !(s = db::take(stmt.int64(first + 6), node.row))) {
    return fail(s.error());
  }
  node.active = active != 0;
  return node;
}

}  // namespace quorvane::context_engine::graph_snapshot::detail
