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

namespace quorvane::workflows::hook_plan {

// requires: main read.

using context_engine::context_bundle::ContextBundle;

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

}  // namespace quorvane::workflows::hook_plan
