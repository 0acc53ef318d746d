#include "workflows/hook_plan_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "context_engine/node_batch.h"
#include "context_engine/resolver.h"
#include "ingest/tech_stack_list.h"

namespace quorvane::workflows::hook_plan {

namespace {

using context_engine::graph_snapshot::BundleIds;
using context_engine::graph_snapshot::BundleNodes;
using context_engine::graph_snapshot::NodeRef;

// The synthetic spec node that mirrors a project's tech stack.
constexpr std::string_view kTechStackNodeName = "Tech Stack";
using context_engine::resolver::kEnvelopeEnd;
constexpr std::string_view kConstraintNodePrefix = "Constraint [";
constexpr std::string_view kNonGoalsNodeName = "Non-Goals";

// A node's name as a person reads it: a constraint node's name carries a hash that keeps it
// apart from others; its text follows as its content.
std::string_view display_name(const db::context_node::ContextNode& node) {
  if (node.scope_level == "project" && node.type == "rule" && node.name.starts_with(kConstraintNodePrefix)) {
    return "Constraint";
  }
  if (node.name == db::context_node::kArchitectureOverviewName) return "Architecture Overview";
  return node.name;
}

// The list a field node holds as JSON text, as Markdown lines; none for any other node.
std::optional<std::string> field_list(const db::context_node::ContextNode& node, std::string_view text) {
  if (node.scope_level != "project" || (node.name != kTechStackNodeName && node.name != kNonGoalsNodeName)) {
    return std::nullopt;
  }
  if (node.name == kTechStackNodeName) {
    std::string lines = ingest::tech_stack_list::entry_lines(text);
    if (lines.empty()) return std::nullopt;
    lines.pop_back();
    return lines;
  }
  auto items = nlohmann::json::parse(text, nullptr, false);
  if (!items.is_array()) return std::nullopt;
  std::string lines;
  for (const auto& item : items) {
    if (!item.is_string()) return std::nullopt;
    lines += fmt::format("{}- {}", lines.empty() ? "" : "\n", item.get_ref<const std::string&>());
  }
  return lines;
}

// Whether the node is one whose content display_content shows otherwise than it stands.
bool shown_as_list(const db::context_node::ContextNode& node) {
  return node.scope_level == "project" && (node.name == kTechStackNodeName || node.name == kNonGoalsNodeName);
}

// The node's content with a field's JSON list shown as a list, inside its envelope.
std::string display_content(const db::context_node::ContextNode& node) {
  const std::string& content = node.content;
  const auto open_end = content.find('\n');
  if (open_end == std::string::npos || !content.starts_with("<quorvane_user_context ") ||
      !content.ends_with(kEnvelopeEnd) || open_end + kEnvelopeEnd.size() > content.size()) {
    return field_list(node, content).value_or(content);
  }
  std::string_view inner(content.data() + open_end + 1, content.size() - open_end - 1 - kEnvelopeEnd.size());
  auto list = field_list(node, inner);
  if (!list) return content;
  return fmt::format("{}{}{}", std::string_view(content).substr(0, open_end + 1), *list, kEnvelopeEnd);
}

// A folder's first hook renders a hundred nodes or more: their contents are appended as they
// stand, without a copy each, but for the few shown as lists.
void render_section(std::string& out, std::string_view heading,
                    const std::vector<db::context_node::ContextNode>& nodes) {
  if (nodes.empty()) return;
  out += heading;
  for (const auto& node : nodes) {
    out += "### ";
    out += display_name(node);
    out += '\n';
    if (shown_as_list(node)) {
      out += display_content(node);
    } else {
      out += node.content;
    }
    out += '\n';
  }
}

// The bytes render_section writes for the bundle, near enough to reserve them at once.
std::size_t rendered_size_hint(const ContextBundle& bundle) {
  std::size_t bytes = 64;
  for (const auto* list : {&bundle.rules, &bundle.specs, &bundle.standards}) {
    for (const auto& node : *list) bytes += node.name.size() + node.content.size() + 8;
  }
  return bytes;
}

// The bytes render_section writes for one node, and for a heading.
std::size_t rendered_node_size(const db::context_node::ContextNode& node) {
  return 4 + node.name.size() + 1 + node.content.size() + 1;
}
constexpr std::string_view kRulesHeading = "## Rules\n";
constexpr std::string_view kSpecsHeading = "## Specs\n";
constexpr std::string_view kStandardsHeading = "## Standards\n";

// A bundle's contents are read a few nodes at first, then in batches that double up to
// kContentBatch: an answer capped short (a network thread's) stops after reading little more
// than it holds, and a long one still takes few statements.
constexpr std::size_t kFirstContentBatch = 4;
constexpr std::size_t kContentBatch = 32;

// One batch of a bundle's nodes, read in their order; none when one of them is gone.
Result<std::optional<std::vector<db::context_node::ContextNode>>> read_batch(db::Connection& conn,
                                                                           std::span<const std::string> ids) {
  auto nodes = context_engine::node_batch::read_nodes(conn, std::vector<std::string>(ids.begin(), ids.end()));
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    auto found = nodes->find(id);
    if (found == nodes->end()) return std::nullopt;
    out.push_back(std::move(found->second));
  }
  return out;
}

// The same by the rows the snapshot knows them at: a row that no longer holds its node (gone,
// or its place taken) counts as gone.
Result<std::optional<std::vector<db::context_node::ContextNode>>> read_batch(
    db::Connection& conn, std::span<const context_engine::graph_snapshot::NodeRef> refs) {
  std::vector<int64_t> rows;
  rows.reserve(refs.size());
  for (const auto& ref : refs) rows.push_back(ref.row);
  auto nodes = context_engine::node_batch::read_nodes_at(conn, rows);
  if (!nodes) return fail(nodes.error());
  std::vector<db::context_node::ContextNode> out;
  out.reserve(refs.size());
  for (const auto& ref : refs) {
    auto found = nodes->find(ref.row);
    if (found == nodes->end() || found->second.id != ref.id) return std::nullopt;
    out.push_back(std::move(found->second));
  }
  return out;
}

// cap_bundle, moving the nodes it keeps out of `bundle` when handed one to consume.
template <typename Bundle>
CappedBundle cap_bundle_of(Bundle&& bundle, std::size_t max_bytes);

// What cap_bundle answers for the bundle of these nodes (BundleIds or BundleNodes), reading from
// the database only the nodes it can hand over (and at most one batch more), with their contents
// in their envelopes. None when a node the snapshot names cannot be read: the caller then
// resolves from the database.
template <typename Bundle>
Result<std::optional<CappedBundle>> read_delivered_of(db::Connection& conn, const Bundle& ids, std::size_t max_bytes) {
  ContextBundle read;
  std::size_t bytes = 0;
  using Entry = typename decltype(ids.rules)::value_type;
  struct Section {
    const std::vector<Entry>* ids;
    std::vector<db::context_node::ContextNode>* nodes;
    std::string_view heading;
  };
  const Section sections[] = {{&ids.rules, &read.rules, kRulesHeading},
                              {&ids.specs, &read.specs, kSpecsHeading},
                              {&ids.standards, &read.standards, kStandardsHeading}};
  bool full = false;
  std::size_t batch = kFirstContentBatch;
  for (const auto& section : sections) {
    for (std::size_t start = 0, count = 0; start < section.ids->size() && !full; start += count) {
      count = std::min(section.ids->size() - start, batch);
      batch = std::min(batch * 2, kContentBatch);
      auto nodes = read_batch(conn, std::span<const Entry>(section.ids->data() + start, count));
      if (!nodes) return fail(nodes.error());
      if (!*nodes) return std::optional<CappedBundle>();
      for (auto& node : **nodes) {
        node.content = context_engine::resolver::envelope(node.id, node.type, node.content);
        bytes += rendered_node_size(node) + (section.nodes->empty() ? section.heading.size() : 0);
        section.nodes->push_back(std::move(node));
      }
      full = bytes > max_bytes;
    }
    if (full) break;
  }
  return std::optional<CappedBundle>(cap_bundle_of(std::move(read), max_bytes));
}

}  // namespace

std::string format_context_bundle(const ContextBundle& bundle) {
  std::string out;
  out.reserve(rendered_size_hint(bundle));
  render_section(out, kRulesHeading, bundle.rules);
  render_section(out, kSpecsHeading, bundle.specs);
  render_section(out, kStandardsHeading, bundle.standards);
  return out;
}

std::vector<std::string> bundle_node_ids(const ContextBundle& bundle) {
  std::vector<std::string> ids;
  ids.reserve(bundle.rules.size() + bundle.specs.size() + bundle.standards.size());
  for (const auto* list : {&bundle.rules, &bundle.specs, &bundle.standards}) {
    for (const auto& node : *list) ids.push_back(node.id);
  }
  return ids;
}

ContextBundle filter_bundle_to_ids(const ContextBundle& bundle, const std::vector<std::string>& ids) {
  ContextBundle out;
  if (ids.empty()) return out;
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  auto keep = [&](const std::vector<db::context_node::ContextNode>& from, std::vector<db::context_node::ContextNode>& to) {
    for (const auto& node : from) {
      if (wanted.contains(node.id)) to.push_back(node);
    }
  };
  keep(bundle.rules, out.rules);
  keep(bundle.specs, out.specs);
  keep(bundle.standards, out.standards);
  return out;
}

namespace {

// Shortens the node's content by at least `excess` bytes (its envelope kept whole, no character
// split) and says so at the cut.
void cut_content(db::context_node::ContextNode& node, std::size_t excess) {
  std::string& content = node.content;
  const bool enveloped = content.ends_with(kEnvelopeEnd);
  const std::size_t tail = enveloped ? kEnvelopeEnd.size() : 0;
  const std::size_t head = enveloped ? content.find('\n') + 1 : 0;
  const std::string note = fmt::format(
      "\n[cut by Quorvane: this node is longer than one hook answer holds; read it whole with the "
      "quorvane_check_constraint tool for the file]");
  const std::size_t inner = content.size() - head - tail;
  const std::size_t drop = std::min(inner, excess + note.size());
  std::size_t keep = head + inner - drop;
  while (keep > head && (static_cast<unsigned char>(content[keep]) & 0xC0) == 0x80) --keep;
  content = fmt::format("{}{}{}", std::string_view(content).substr(0, keep), note,
                        std::string_view(content).substr(content.size() - tail));
}

}  // namespace

namespace {

// cap_bundle's work, copying the nodes it keeps from a bundle held by the caller, or moving them
// out of one it was handed.
template <typename Bundle>
CappedBundle cap_bundle_of(Bundle&& bundle, std::size_t max_bytes) {
  constexpr bool kMoved = !std::is_lvalue_reference_v<Bundle>;
  CappedBundle out;
  bool full = false;
  auto take = [&](std::string_view heading, auto& from, std::vector<db::context_node::ContextNode>& to) {
    for (auto& node : from) {
      if (full) return;
      std::size_t more = rendered_node_size(node) + (to.empty() ? heading.size() : 0);
      bool first = out.bytes == 0;
      if (!first && out.bytes + more > max_bytes) {
        full = true;
        return;
      }
      if constexpr (kMoved) {
        to.push_back(std::move(node));
      } else {
        to.push_back(node);
      }
      if (more > max_bytes) {
        // One node larger than a whole answer: its beginning, and where to read the rest.
        cut_content(to.back(), more - max_bytes);
        more = rendered_node_size(to.back()) + (to.size() == 1 ? heading.size() : 0);
      }
      out.bytes += more;
    }
  };
  take(kRulesHeading, bundle.rules, out.bundle.rules);
  take(kSpecsHeading, bundle.specs, out.bundle.specs);
  take(kStandardsHeading, bundle.standards, out.bundle.standards);
  return out;
}

}  // namespace

CappedBundle cap_bundle(const ContextBundle& bundle, std::size_t max_bytes) { return cap_bundle_of(bundle, max_bytes); }


Result<std::optional<CappedBundle>> read_delivered(db::Connection& conn, const BundleIds& ids, std::size_t max_bytes) {
  return read_delivered_of(conn, ids, max_bytes);
}

Result<std::optional<CappedBundle>> read_delivered(db::Connection& conn, const BundleNodes& nodes,
                                                   std::size_t max_bytes) {
  return read_delivered_of(conn, nodes, max_bytes);
}

}  // namespace quorvane::workflows::hook_plan
