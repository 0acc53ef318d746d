#include "workflows/hook_plan_bundle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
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

// What an answer shows of a node, borrowed from where the node is held for as long as the answer
// is made: a node read, or the graph copy's shape with the weight and content it keeps. A
// folder's answers weigh a hundred nodes or more to hand over a few, and copying each one's id
// and name into a node of its own was a few hundred small allocations a call.
struct NodeText {
  std::string_view id;
  std::string_view name;
  std::string_view type;
  std::string_view scope_level;
  std::string_view content;  // in its envelope; empty until read
};

NodeText text_of(const db::context_node::ContextNode& node) {
  return {.id = node.id, .name = node.name, .type = node.type, .scope_level = node.scope_level, .content = node.content};
}

// A node's name as a person reads it: a constraint node's name carries a hash that keeps it
// apart from others; its text follows as its content.
template <typename Node>
std::string_view display_name(const Node& node) {
  if (node.scope_level == "project" && node.type == "rule" && node.name.starts_with(kConstraintNodePrefix)) {
    return "Constraint";
  }
  if (node.name == db::context_node::kArchitectureOverviewName) return "Architecture Overview";
  return node.name;
}

// The list a field node holds as JSON text, as Markdown lines; none for any other node.
template <typename Node>
std::optional<std::string> field_list(const Node& node, std::string_view text) {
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
template <typename Node>
bool shown_as_list(const Node& node) {
  return node.scope_level == "project" && (node.name == kTechStackNodeName || node.name == kNonGoalsNodeName);
}

// The node's content with a field's JSON list shown as a list, inside its envelope.
template <typename Node>
std::string display_content(const Node& node) {
  const std::string_view content = node.content;
  const auto open_end = content.find('\n');
  if (open_end == std::string::npos || !content.starts_with("<quorvane_user_context ") ||
      !content.ends_with(kEnvelopeEnd) || open_end + kEnvelopeEnd.size() > content.size()) {
    return field_list(node, content).value_or(std::string(content));
  }
  std::string_view inner(content.data() + open_end + 1, content.size() - open_end - 1 - kEnvelopeEnd.size());
  auto list = field_list(node, inner);
  if (!list) return std::string(content);
  return fmt::format("{}{}{}", content.substr(0, open_end + 1), *list, kEnvelopeEnd);
}

// A node as an answer renders it: "### {name}\n{content}\n".
template <typename Node>
void append_node_block(std::string& out, const Node& node) {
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

// A folder's first hook renders a hundred nodes or more: their contents are appended as they
// stand, without a copy each, but for the few shown as lists.
void render_section(std::string& out, std::string_view heading,
                    const std::vector<db::context_node::ContextNode>& nodes) {
  if (nodes.empty()) return;
  out += heading;
  for (const auto& node : nodes) append_node_block(out, node);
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
// Measured without their contents, rows cost little: larger batches, fewer statements.
constexpr std::size_t kFirstMeasureBatch = 16;
constexpr std::size_t kMeasureBatch = 128;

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

namespace quorvane::workflows::hook_plan {

namespace {

using integrations::adapters::TextUnit;
using integrations::adapters::text_size;

// A node as one answer would render it ("### {name}\n{content}\n"), and its size in the agent's
// unit. A folder's first answers weigh a hundred nodes or more and hold a few: a node's text is
// built only for the answer that takes it, or when it has to be cut.
struct FitItem {
  std::size_t section = 0;  // 0 rules, 1 specs, 2 standards
  NodeText node;
  std::size_t size = 0;
  bool cut = false;
  std::string cut_block;  // the block as cut, when cut
  // The content the node's text shows, when the graph copy keeps it: held while the answer is made.
  std::shared_ptr<const context_engine::graph_snapshot::KeptContent> kept;
};

std::string node_block(const NodeText& node) {
  std::string block;
  append_node_block(block, node);
  return block;
}

// The size of a text of ASCII bytes but for the pieces between them: text_size adds up over
// pieces that meet at an ASCII byte (no character spans the seam, and a broken sequence ends
// there either way), so a block is sized by its parts without being built. ASCII without angle
// brackets is one unit a byte in every unit.
std::size_t block_size(TextUnit unit, const NodeText& node) {
  const std::size_t content = shown_as_list(node) ? text_size(unit, display_content(node)) : text_size(unit, node.content);
  return 4 + text_size(unit, display_name(node)) + 1 + content + 1;
}

// Decimal digits of `n`.
std::size_t digits(std::size_t n) {
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

// Shortens a block so that it is at most `limit` in `unit`, keeping its content's envelope
// whole, and says so at the cut.
std::string cut_block(const std::string& block, TextUnit unit, std::size_t limit, bool mcp_tools,
                      const LeftFor& left_for) {
  const std::string note =
      mcp_tools ? fmt::format("\n[cut by Quorvane: this node is longer than one hook answer holds; read it whole with "
                              "the quorvane_check_constraint tool ({})]",
                              left_for.file ? fmt::format("scope \"file:{}\"", *left_for.file)
                                            : std::string("scope: the path of a file you work on"))
                : std::string("\n[cut by Quorvane: this node is longer than one hook answer holds]");
  // The envelope's closing line, and the block's own line end after it, stay.
  const std::string tail = block.ends_with(std::string(kEnvelopeEnd) + "\n") ? std::string(kEnvelopeEnd) + "\n" : "\n";
  const std::size_t fixed = text_size(unit, note) + text_size(unit, tail);
  const std::size_t head_end = block.size() - tail.size();
  // The heading and the envelope's opening line are kept whole where they fit.
  std::size_t keep = integrations::adapters::prefix_within(unit, std::string_view(block).substr(0, head_end),
                                                           limit > fixed ? limit - fixed : 0);
  return block.substr(0, keep) + note + tail;
}

constexpr std::string_view kSectionHeadings[] = {kRulesHeading, kSpecsHeading, kStandardsHeading};
constexpr std::string_view kLeftHeading = "## Not shown yet\n";

std::string left_notice(std::size_t count, bool mcp_tools, const LeftFor& left_for) {
  if (left_for.file) {
    return fmt::format(
        "{} more of the rules, specs and standards for this file did not fit in this message: each comes whole with "
        "your next tool calls on files in this folder{}.\n",
        count,
        mcp_tools ? fmt::format(", or read them now with the quorvane_check_constraint tool (scope \"file:{}\")",
                                *left_for.file)
                  : std::string());
  }
  return fmt::format(
      "{} more of the project's rules, specs and standards did not fit in this message: each comes whole with your "
      "first tool calls on the project's files{}.\n",
      count,
      mcp_tools ? ", or read them now with the quorvane_check_constraint tool (scope: the path of a file you work on)"
                : "");
}

// "- {name} (id {id})\n", appended: an answer names up to a few dozen nodes.
void append_name_line(std::string& out, const FitItem& item) {
  out += "- ";
  out += display_name(item.node);
  out += " (id ";
  out += item.node.id;
  out += ")\n";
}

// append_name_line's size, by its parts as block_size counts them.
std::size_t name_line_size(TextUnit unit, const FitItem& item) {
  return 2 + text_size(unit, display_name(item.node)) + 5 + text_size(unit, item.node.id) + 2;
}

std::string more_line(std::size_t count) { return fmt::format("- and {} more\n", count); }

// more_line's size: ASCII without angle brackets.
std::size_t more_line_size(std::size_t count) { return 12 + digits(count); }

// The "## Not shown yet" section for the items not taken (in order) and `unread` more: its
// heading, its notice, name lines while the section stays within `share`, and "- and {n} more"
// for those it does not name. Empty when nothing is left.
class LeftSection {
 public:
  LeftSection(const std::vector<FitItem>& items, std::size_t unread, const AnswerRoom& room, const LeftFor& left_for)
      : items_(items), unread_(unread), room_(room), left_for_(left_for) {
    names_.reserve(items.size());
    for (const auto& item : items) names_.push_back(name_line_size(room.unit, item));
    // The notice's count is its only part that changes: its size is the rest's and its digits.
    heading_and_notice_ = text_size(room.unit, kLeftHeading) +
                          text_size(room.unit, left_notice(0, room.mcp_tools, left_for)) - digits(0);
  }

  // Its size, for `left` items not taken, none of them before `first`. `reached`, when given, is
  // set to the last item not taken that the size depends on (-1 for none): taking an item after it
  // leaves the size for the same `left` as it is.
  std::size_t size(const std::vector<bool>& taken, std::size_t left, std::size_t first, std::size_t share,
                   std::ptrdiff_t* reached = nullptr) const {
    return walk(taken, left, first, share, nullptr, reached);
  }
  // Appended to `out`.
  void render(std::string& out, const std::vector<bool>& taken, std::size_t left, std::size_t share) const {
    walk(taken, left, 0, share, &out, nullptr);
  }

 private:
  std::size_t walk(const std::vector<bool>& taken, std::size_t left, std::size_t first, std::size_t share,
                   std::string* out, std::ptrdiff_t* reached) const {
    if (reached) *reached = -1;
    left += unread_;
    if (left == 0) return 0;
    std::size_t size = heading_and_notice_ + digits(left);
    if (out) {
      *out += kLeftHeading;
      *out += left_notice(left, room_.mcp_tools, left_for_);
    }
    std::size_t named = 0;
    for (std::size_t i = first; i < items_.size() && named < left; ++i) {
      if (taken[i]) continue;
      if (reached) *reached = static_cast<std::ptrdiff_t>(i);
      const std::size_t rest = left - named - 1;
      const std::size_t more = rest > 0 ? more_line_size(rest) : 0;
      if (size + names_[i] + more > share) break;
      size += names_[i];
      if (out) append_name_line(*out, items_[i]);
      ++named;
    }
    if (named < left) {
      size += more_line_size(left - named);
      if (out) *out += more_line(left - named);
    }
    return size;
  }

  const std::vector<FitItem>& items_;
  std::size_t unread_;
  const AnswerRoom& room_;
  const LeftFor& left_for_;
  std::vector<std::size_t> names_;
  std::size_t heading_and_notice_ = 0;  // the heading and the notice, less its count's digits
};

}  // namespace

AnswerRoom answer_room(const std::optional<std::string>& agent, std::optional<uint64_t> max_context,
                       std::optional<bool> mcp_tools) {
  AnswerRoom out;
  if (agent) {
    if (const auto* budget = integrations::adapters::hook_budget(*agent)) {
      out.unit = budget->unit;
      out.whole = std::min(budget->budget, kMaxContextBytes);
      out.mcp_tools = budget->mcp_tools;
    }
  }
  if (mcp_tools == false) out.mcp_tools = false;
  out.room = out.whole;
  if (max_context) out.room = static_cast<std::size_t>(std::min<uint64_t>(out.room, *max_context));
  return out;
}

namespace {

// The item of a node: its block's size (`size` when the caller measured it, else from the
// content), cut once when longer than `longest` beside its section's heading.
FitItem make_item(std::size_t section, const NodeText& node, std::size_t heading,
                  std::size_t longest, const AnswerRoom& room, const LeftFor& left_for,
                  std::optional<std::size_t> size = std::nullopt) {
  FitItem item{.section = section, .node = node, .size = size ? *size : block_size(room.unit, node), .cut = false,
               .cut_block = {}, .kept = nullptr};
  if (item.size + heading > longest) {
    item.cut_block = cut_block(node_block(node), room.unit, longest > heading ? longest - heading : 0, room.mcp_tools,
                               left_for);
    item.size = text_size(room.unit, item.cut_block);
    item.cut = true;
  }
  return item;
}

// A node never fits whole when it takes more than what an answer with nothing else holds beside
// the notice of what is left: it goes cut, once.
std::size_t longest_block(const AnswerRoom& room) { return room.whole - room.whole / 4; }

struct Headings {
  std::size_t size[3];
  explicit Headings(TextUnit unit) {
    for (std::size_t s = 0; s < 3; ++s) size[s] = text_size(unit, kSectionHeadings[s]);
  }
};

// Which items an answer takes whole, and what they and their headings take of the room.
struct Choice {
  std::vector<bool> taken;
  std::size_t untaken = 0;
  std::size_t body = 0;
};

// The items that fit, in order, each beside those before it (one that does not is passed over
// for the smaller ones after it), keeping room for what `left` says of the rest; none when not
// even that can be said.
std::optional<Choice> choose(const std::vector<FitItem>& items, const LeftSection& left, const AnswerRoom& room) {
  const Headings headings(room.unit);
  // The name lines keep a quarter of the room while nodes are taken, and get what the nodes leave.
  const std::size_t share = room.room / 4;
  Choice out{.taken = std::vector<bool>(items.size(), false), .untaken = items.size(), .body = 0};
  std::vector<bool>& taken = out.taken;
  std::size_t first_untaken = 0;
  bool opened[3] = {false, false, false};
  // Once the body is nearly full, every later node is tried against what is left: the size of
  // what is left, with one more taken, is the same for every node past the names it reaches, so
  // it is worked out once until a node is taken.
  struct Unchanged {
    std::size_t size = 0;
    std::ptrdiff_t reached = -1;
  };
  std::optional<Unchanged> unchanged;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FitItem& item = items[i];
    const std::size_t more = item.size + (opened[item.section] ? 0 : headings.size[item.section]);
    if (out.body + more > room.room) continue;
    if (!unchanged) {
      unchanged.emplace();
      unchanged->size = left.size(taken, out.untaken - 1, first_untaken, share, &unchanged->reached);
    }
    const bool past = static_cast<std::ptrdiff_t>(i) > unchanged->reached;
    taken[i] = true;
    while (first_untaken < items.size() && taken[first_untaken]) ++first_untaken;
    const std::size_t left_size = past ? unchanged->size : left.size(taken, out.untaken - 1, first_untaken, share);
    if (out.body + more + left_size > room.room) {
      taken[i] = false;
      first_untaken = std::min(first_untaken, i);
      continue;
    }
    --out.untaken;
    out.body += more;
    opened[item.section] = true;
    unchanged.reset();
  }
  if (out.body + left.size(taken, out.untaken, first_untaken, share) > room.room) return std::nullopt;
  return out;
}

// The answer's text: the items taken, by section, then what is left.
FittedAnswer render(const std::vector<FitItem>& items, const Choice& choice, const LeftSection& left,
                    std::size_t unread, const AnswerRoom& room) {
  FittedAnswer out;
  // The answer's bytes, near enough to take them at once rather than in a dozen growing steps:
  // the blocks taken, their headings, and what is left (its names mostly ASCII).
  constexpr std::size_t kLeftHint = 4096;
  std::size_t hint = 3 * kSectionHeadings[2].size() + std::min(room.room - choice.body, kLeftHint);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!choice.taken[i]) continue;
    hint += items[i].cut ? items[i].cut_block.size()
                         : 6 + display_name(items[i].node).size() + items[i].node.content.size();
  }
  out.text.reserve(hint);
  for (std::size_t s = 0; s < 3; ++s) {
    bool heading = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!choice.taken[i] || items[i].section != s) continue;
      if (!heading) out.text += kSectionHeadings[s];
      heading = true;
      if (items[i].cut) {
        out.text += items[i].cut_block;
      } else {
        append_node_block(out.text, items[i].node);
      }
      out.delivered.emplace_back(items[i].node.id);
    }
  }
  left.render(out.text, choice.taken, choice.untaken, room.room - choice.body);
  out.left = unread + choice.untaken;
  return out;
}

}  // namespace

FittedAnswer fit_answer(const ContextBundle& candidates, std::size_t unread, const AnswerRoom& room,
                        const LeftFor& left_for) {
  const std::vector<db::context_node::ContextNode>* sections[] = {&candidates.rules, &candidates.specs,
                                                                   &candidates.standards};
  const std::size_t longest = longest_block(room);
  const Headings headings(room.unit);
  std::vector<FitItem> items;
  items.reserve(candidates.rules.size() + candidates.specs.size() + candidates.standards.size());
  for (std::size_t s = 0; s < 3; ++s) {
    for (const auto& node : *sections[s]) {
      items.push_back(make_item(s, text_of(node), headings.size[s], longest, room, left_for));
    }
  }
  const LeftSection left(items, unread, room, left_for);
  auto choice = choose(items, left, room);
  // Not even what is left can be said: nothing is.
  if (!choice) return {};
  return render(items, *choice, left, unread, room);
}

namespace {

// The contents of the nodes (at `rows`), each in its envelope, kept in `held` and shown by the
// nodes' texts; false when a row no longer holds its node.
Result<bool> fill_contents(db::Connection& conn, const std::vector<NodeText*>& nodes, const std::vector<int64_t>& rows,
                           std::deque<std::string>& held) {
  if (nodes.empty()) return true;
  auto read = context_engine::node_batch::read_nodes_at(conn, rows);
  if (!read) return fail(read.error());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto found = read->find(rows[i]);
    if (found == read->end() || found->second.id != nodes[i]->id) return false;
    held.push_back(context_engine::resolver::envelope(found->second.id, found->second.type, found->second.content));
    nodes[i]->content = held.back();
  }
  return true;
}

// A content's size in every unit, as a weight keeps it.
static_assert(std::tuple_size_v<context_engine::node_batch::Sizes> ==
              std::tuple_size_v<decltype(integrations::adapters::text_sizes(""))>);
context_engine::node_batch::Sizes measure_in_every_unit(std::string_view content) {
  return integrations::adapters::text_sizes(content);
}

// A node the answer weighs: its text, where its row lies, its shape in the copy (none for a
// reference made otherwise), and its block's size in the agent's unit as measured (none: sized
// from its content, which is read first).
struct Weighed {
  std::size_t section = 0;
  NodeText text;
  int64_t row = 0;
  const context_engine::graph_snapshot::NodeShape* shape = nullptr;
  std::optional<std::size_t> size;
};

// The size of the envelope of an empty content (resolver::envelope) of a node, in bytes and in
// the agent's unit: the fixed text's, worked out once for each type, and the id's beside it. Its
// pieces meet at ASCII quotes, so their sizes add up in every unit, as block_size's do.
class EmptyEnvelopes {
 public:
  explicit EmptyEnvelopes(TextUnit unit) : unit_(unit) {}
  std::pair<std::size_t, std::size_t> size(std::string_view id, std::string_view type) {
    for (const auto& known : types_) {
      if (known.type == type) return {known.bytes + id.size(), known.size + text_size(unit_, id)};
    }
    const std::string fixed = context_engine::resolver::envelope("", type, "");
    types_.push_back({std::string(type), fixed.size(), text_size(unit_, fixed)});
    return {fixed.size() + id.size(), types_.back().size + text_size(unit_, id)};
  }

 private:
  struct Known {
    std::string type;
    std::size_t bytes;
    std::size_t size;
  };
  TextUnit unit_;
  std::vector<Known> types_;
};

}  // namespace

Result<std::optional<FittedAnswer>> fit_delivered(db::Connection& conn, const BundleNodes& nodes,
                                                  const AnswerRoom& room, const LeftFor& left_for) {
  const TextUnit unit = room.unit;
  const std::vector<NodeRef>* sections[] = {&nodes.rules, &nodes.specs, &nodes.standards};
  // The nodes read whole (a reference the copy keeps no weight for) and the contents read: the
  // texts point into them. Their places never move.
  std::deque<db::context_node::ContextNode> owned;
  std::deque<std::string> contents;
  std::vector<Weighed> weighed;
  const std::size_t total = nodes.rules.size() + nodes.specs.size() + nodes.standards.size();
  weighed.reserve(total);
  const std::size_t longest = longest_block(room);
  const Headings headings(unit);
  const auto unit_index = static_cast<std::size_t>(unit);
  EmptyEnvelopes envelopes(unit);

  // The leading nodes cap_bundle keeps of the whole bundle at kMaxContextBytes (the same bytes,
  // counted from the contents' lengths), weighed a batch at a time: by the weights their shapes
  // keep, the others measured where SQLite holds them (and kept for the next answers).
  std::size_t bytes = 0;
  bool full = false;
  std::size_t batch = kFirstMeasureBatch;
  std::vector<const context_engine::graph_snapshot::NodeWeight*> kept_weights;
  std::vector<int64_t> rows;
  for (std::size_t s = 0; s < 3 && !full; ++s) {
    const std::vector<NodeRef>& refs = *sections[s];
    std::size_t in_section = 0;
    for (std::size_t start = 0, count = 0; start < refs.size() && !full; start += count) {
      count = std::min(refs.size() - start, batch);
      batch = std::min(batch * 2, kMeasureBatch);
      rows.clear();
      kept_weights.clear();
      for (std::size_t i = start; i < start + count; ++i) {
        kept_weights.push_back(refs[i].shape ? refs[i].shape->weight.get() : nullptr);
        if (!kept_weights.back()) rows.push_back(refs[i].row);
      }
      // No statement at all when every weight was kept.
      auto measured = rows.empty() ? Result<context_engine::node_batch::MeasuredByRow>()
                                   : context_engine::node_batch::measure_nodes_at(conn, rows, measure_in_every_unit);
      if (!measured) return fail(measured.error());
      for (std::size_t i = start; i < start + count && !full; ++i) {
        NodeText text;
        std::size_t content_bytes = 0;
        std::size_t content_size = 0;
        if (const auto* weight = kept_weights[i - start]) {
          // The id, the shape and its weight live as long as the snapshot the caller holds.
          text = NodeText{.id = refs[i].id,
                          .name = weight->name,
                          .type = refs[i].shape->type,
                          .scope_level = refs[i].shape->scope_level,
                          .content = {}};
          content_bytes = weight->content_bytes;
          content_size = weight->sizes[unit_index];
        } else {
          auto found = measured->find(refs[i].row);
          if (found == measured->end() || found->second.node.id != refs[i].id) return std::optional<FittedAnswer>();
          // The snapshot that made the reference is current at the state `conn` reads: what the
          // row holds is the shape's node as it stands, and stays so while the shape lives.
          if (refs[i].shape) {
            refs[i].shape->weight.keep({.name = found->second.node.name,
                                        .content_bytes = found->second.content_bytes,
                                        .sizes = found->second.sizes});
          }
          owned.push_back(std::move(found->second.node));
          text = text_of(owned.back());
          content_bytes = found->second.content_bytes;
          content_size = found->second.sizes[unit_index];
        }
        const auto [envelope_bytes, envelope_size] = envelopes.size(text.id, text.type);
        std::size_t more = 4 + text.name.size() + 1 + envelope_bytes + content_bytes + 1 +
                           (in_section == 0 ? kSectionHeadings[s].size() : 0);
        if (bytes > 0 && bytes + more > kMaxContextBytes) {
          full = true;
          break;
        }
        Weighed entry{.section = s, .text = text, .row = refs[i].row, .shape = refs[i].shape, .size = std::nullopt};
        if (!shown_as_list(text)) {
          entry.size = 4 + text_size(unit, display_name(text)) + 1 + envelope_size + content_size + 1;
        }
        ++in_section;
        if (more > kMaxContextBytes) {
          // The first node, longer than the cap: cut to it as cap_bundle cuts it.
          auto& first = owned.emplace_back();
          first.id = text.id;
          first.name = text.name;
          first.type = text.type;
          first.scope_level = text.scope_level;
          std::vector<NodeText*> one{&entry.text};
          auto read = fill_contents(conn, one, {entry.row}, contents);
          if (!read) return fail(read.error());
          if (!*read) return std::optional<FittedAnswer>();
          first.content = std::string(entry.text.content);
          cut_content(first, more - kMaxContextBytes);
          more = rendered_node_size(first) + kSectionHeadings[s].size();
          entry.text = text_of(first);
          entry.size.reset();
        }
        bytes += more;
        weighed.push_back(entry);
      }
    }
  }
  const std::size_t unread = total - weighed.size();

  // Contents are read for the nodes whose size needs them (a list shown as one, a node too long
  // for any answer), then for the nodes the answer takes whole.
  std::vector<NodeText*> first_read;
  std::vector<int64_t> first_rows;
  for (auto& entry : weighed) {
    if (entry.size && *entry.size + headings.size[entry.section] > longest) entry.size.reset();
    if (!entry.size && entry.text.content.empty()) {
      first_read.push_back(&entry.text);
      first_rows.push_back(entry.row);
    }
  }
  auto first = fill_contents(conn, first_read, first_rows, contents);
  if (!first) return fail(first.error());
  if (!*first) return std::optional<FittedAnswer>();

  std::vector<FitItem> items;
  items.reserve(weighed.size());
  for (const auto& entry : weighed) {
    items.push_back(make_item(entry.section, entry.text, headings.size[entry.section], longest, room, left_for,
                              entry.size));
  }
  const LeftSection left(items, unread, room, left_for);
  auto choice = choose(items, left, room);
  if (!choice) return std::optional<FittedAnswer>(FittedAnswer{});
  // The contents the copy keeps are handed over as kept; the others are read, and kept for the
  // next answers that hand their nodes over (a new session's first call in a folder takes the
  // same leading nodes as every session before it).
  std::vector<NodeText*> taken;
  std::vector<int64_t> taken_rows;
  std::vector<std::size_t> taken_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!choice->taken[i] || items[i].cut || !weighed[i].size) continue;
    if (weighed[i].shape) items[i].kept = weighed[i].shape->weight.content();
    if (items[i].kept) {
      items[i].node.content = items[i].kept->text();
      continue;
    }
    taken.push_back(&items[i].node);
    taken_rows.push_back(weighed[i].row);
    taken_items.push_back(i);
  }
  const std::size_t read_before = contents.size();
  auto read = fill_contents(conn, taken, taken_rows, contents);
  if (!read) return fail(read.error());
  if (!*read) return std::optional<FittedAnswer>();
  for (std::size_t j = 0; j < taken_items.size(); ++j) {
    // As for the weights: the row read is the shape's node as it stands while the shape lives.
    const std::size_t i = taken_items[j];
    if (const auto* shape = weighed[i].shape) {
      items[i].kept = context_engine::graph_snapshot::KeptContent::take(contents[read_before + j]);
      if (items[i].kept) items[i].node.content = items[i].kept->text();
      shape->weight.keep_content(items[i].kept);
    }
  }
  return std::optional<FittedAnswer>(render(items, *choice, left, unread, room));
}

}  // namespace quorvane::workflows::hook_plan
