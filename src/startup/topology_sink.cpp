#include "startup/topology_sink.h"

#include <memory>
#include <thread>
#include <utility>

namespace quorvane::startup {

void spawn_topology_sink(const api::StateHandle& state, services::channel::Receiver<api::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing) {
  namespace sink = context_engine::topology::sink;
  std::shared_ptr<api::state::SharedConnection> db = state->db;
  auto topology_tx = state->topology_tx;
  std::thread([db = std::move(db), topology_tx = std::move(topology_tx), derive_rx = std::move(derive_rx),
               timing]() mutable {
    const context_engine::topology::deriver::TopologyDeriver deriver;
    const sink::WithDb with_db = [&db](const std::function<void(db::Connection&)>& use) {
      auto conn = db->lock();
      use(*conn);
    };
    sink::topology_sink(deriver, with_db, std::move(topology_tx), std::move(derive_rx), timing);
  }).detach();
}

}  // namespace quorvane::startup
