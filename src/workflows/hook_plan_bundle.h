// The context a hook answer hands over: a bundle rendered as the agent reads it, capped to what
// one answer holds, and read from the database for the nodes a graph snapshot names.
//
// Rendered for the agent, a constraint node is headed "Constraint" (its stored name carries a
// hash), the architecture overview "Architecture Overview", and the Tech Stack and Non-Goals
// nodes' JSON lists are shown as Markdown lists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "context_engine/context_bundle.h"
#include "context_engine/graph_snapshot_shapes.h"
#include "core/error.h"
#include "db/sqlite.h"
#include "integrations/adapters.h"

namespace quorvane::workflows::hook_plan {

// requires: main read.

using context_engine::context_bundle::ContextBundle;

// The contents one answer reads at most; on a network thread only answers up to
// kInlineContextBytes are built.
inline constexpr std::size_t kMaxContextBytes = 256 * 1024;
inline constexpr std::size_t kInlineContextBytes = 16 * 1024;

// "## Rules", "## Specs", "## Standards" sections in this order, each node as "### {name}\n
// {content}\n"; an empty list writes nothing, not even its heading. Contents are printed as they
// stand in the bundle.
std::string format_context_bundle(const ContextBundle& bundle);

// The ids of the bundle's nodes: rules, then specs, then standards, each in list order.
std::vector<std::string> bundle_node_ids(const ContextBundle& bundle);

// Copies of the nodes whose id is in `ids`, each list in the bundle's order.
ContextBundle filter_bundle_to_ids(const ContextBundle& bundle, const std::vector<std::string>& ids);

// The leading nodes of the bundle (rules, specs, standards, each in order) whose rendered text
// fits in `max_bytes`, and at least the first node; their rendered size is `bytes`. A first node
// larger than `max_bytes` on its own is cut to fit, with a note at the cut saying where to read
// it whole.
struct CappedBundle {
  ContextBundle bundle;
  std::size_t bytes = 0;
};
CappedBundle cap_bundle(const ContextBundle& bundle, std::size_t max_bytes);

// What cap_bundle answers for the bundle of these nodes, reading from `conn` only the nodes it
// can hand over (and at most one batch more), with their contents in their envelopes. None when
// a node cannot be read (gone, or for a NodeRef its row no longer holds it): the caller then
// resolves from the database.
Result<std::optional<CappedBundle>> read_delivered(db::Connection& conn,
                                                   const context_engine::graph_snapshot::BundleIds& ids,
                                                   std::size_t max_bytes);
Result<std::optional<CappedBundle>> read_delivered(db::Connection& conn,
                                                   const context_engine::graph_snapshot::BundleNodes& nodes,
                                                   std::size_t max_bytes);

// What one answer's text may hold, in the agent's own unit (integrations::adapters::text_size):
// `room` in this answer, `whole` in an answer that holds nothing else, and whether the agent has
// the Quorvane MCP tools to read a node with. The defaults are the application's own cap.
struct AnswerRoom {
  integrations::adapters::TextUnit unit = integrations::adapters::TextUnit::Utf8;
  std::size_t room = kMaxContextBytes;
  std::size_t whole = kMaxContextBytes;
  bool mcp_tools = true;
};

// The room of an answer for `agent` (its row of integrations::adapters::kHookBudgets; the
// defaults for an agent it does not hold), at most `max_context` when given.
// `mcp_tools` false: the agent's model lacks the MCP tools this session, whatever its install gives.
AnswerRoom answer_room(const std::optional<std::string>& agent, std::optional<uint64_t> max_context,
                       std::optional<bool> mcp_tools = std::nullopt);

// What the nodes left out of an answer belong to: a file of the project (its path), or the
// project as a whole (none: a session start).
struct LeftFor {
  std::optional<std::string> file;
};

// An answer's text and the nodes it hands over.
struct FittedAnswer {
  std::string text;
  std::vector<std::string> delivered;  // in the text's order
  std::size_t left = 0;                // nodes left for later answers
};

// The answer that fits in the room: the nodes of `candidates` whole, in their order (rules,
// specs, standards), each that fits beside those before it (one that does not is passed over
// for the smaller ones after it); then, when any is left (the `unread` ones the caller did not
// read included), a "## Not shown yet" section saying how many more there are, that each comes
// whole with the next tool calls (on files in this folder, or on the project's files for a
// session start) and, when the agent has them, how to read them now through the MCP tools, and
// naming each in a line of its name and id (a quarter of the room is kept for these while nodes
// are taken, and they get what the nodes leave; "- and {n} more" for those it cannot name). A
// node longer than three quarters of `whole` never fits whole: it is cut to that, with a note at
// the cut, and counts as handed over. When not even the notice of what is left fits, the answer
// is empty and hands over nothing.
FittedAnswer fit_answer(const ContextBundle& candidates, std::size_t unread, const AnswerRoom& room,
                        const LeftFor& left_for);

// fit_answer's answer for the bundle of these nodes as read_delivered reads it at kMaxContextBytes
// (the nodes it would not read counted as unread), reading first only each node's name and its
// content's size, and then the contents of the nodes the answer hands over whole (and of the few
// whose size needs them: a list shown as one, a node cut for being longer than any answer). A
// folder's first answers weigh a hundred nodes or more to hand over a few. None when a node cannot
// be read (gone, or its row no longer holds it): the caller then resolves from the database.
Result<std::optional<FittedAnswer>> fit_delivered(db::Connection& conn,
                                                  const context_engine::graph_snapshot::BundleNodes& nodes,
                                                  const AnswerRoom& room, const LeftFor& left_for);

}  // namespace quorvane::workflows::hook_plan
