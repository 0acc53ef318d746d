// Wires the topology sink to the application state: its main database and its topology
// broadcast (context_engine::topology::sink::spawn_topology_sink holds only those).
#pragma once

#include "app/state.h"
#include "context_engine/topology/sink.h"

namespace quorvane::startup {

void spawn_topology_sink(const api::StateHandle& state, services::channel::Receiver<api::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing = {});

}  // namespace quorvane::startup
