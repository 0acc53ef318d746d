// Wires the topology sink to the application state: its main database and its topology
// broadcast (context_engine::topology::sink::spawn_topology_sink holds only those).
#pragma once

#include "app/state.h"
#include "context_engine/topology/sink.h"

namespace quorvane::startup {

void spawn_topology_sink(const app::StateHandle& state, core::channel::Receiver<app::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing = {});

}  // namespace quorvane::startup
