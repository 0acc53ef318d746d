// A request to the topology sink to re-derive part of a project's code topology.
// Placeholder: the record is empty until the topology work fills it in.
#pragma once

namespace quorvane::context_engine::topology::sink {

struct DeriveRequest {};

}  // namespace quorvane::context_engine::topology::sink
