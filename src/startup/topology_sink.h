// Starts the topology sink on a thread of its own, with its own handles on the main database
// and the topology broadcast (not on the whole state), so it ends by itself once every sender
// of the derive queue is gone. Keeps no handle on the thread. Before the thread starts, the runs
// an earlier process left open (it ended mid-write) are closed as interrupted, so no run reads
// as still going forever; this is the only sink of the process, so none of them is live.
#pragma once

#include "api/state.h"
#include "context_engine/topology/sink.h"

namespace quorvane::startup {

void spawn_topology_sink(const api::StateHandle& state, services::channel::Receiver<api::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing = {});

}  // namespace quorvane::startup
