/*
 * Passes on the state's database and topology sender and moves the request receiver into the sink,
 * so one call uses it up.
 */
#include "startup/topology_sink.h"

#include <utility>

namespace quorvane::startup {

void spawn_topology_sink(const app::StateHandle& state, core::channel::Receiver<app::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing) {
  context_engine::topology::sink::spawn_topology_sink(state->db, state->topology_tx, std::move(derive_rx), timing);
}

}  // namespace quorvane::startup
