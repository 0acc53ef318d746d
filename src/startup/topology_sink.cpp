#include "startup/topology_sink.h"

#include <utility>

namespace quorvane::startup {

void spawn_topology_sink(const api::StateHandle& state, services::channel::Receiver<api::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing) {
  context_engine::topology::sink::spawn_topology_sink(state->db, state->topology_tx, std::move(derive_rx), timing);
}

}  // namespace quorvane::startup
