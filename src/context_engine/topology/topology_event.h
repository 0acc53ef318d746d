// An event of the code topology, broadcast to the topology event-stream clients.
// Placeholder: the record is empty until the topology work fills it in.
#pragma once

namespace quorvane::context_engine::topology::events {

struct TopologyEvent {};

}  // namespace quorvane::context_engine::topology::events
