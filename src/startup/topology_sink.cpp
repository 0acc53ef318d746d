#include "startup/topology_sink.h"

#include <memory>
#include <thread>
#include <utility>

#include "db/topology_run.h"
#include "logging/log.h"

namespace quorvane::startup {

void spawn_topology_sink(const api::StateHandle& state, services::channel::Receiver<api::state::DeriveRequest> derive_rx,
                         context_engine::topology::sink::SinkTiming timing) {
  namespace sink = context_engine::topology::sink;
  std::shared_ptr<api::state::SharedConnection> db = state->db;
  {
    auto conn = db->lock();
    auto closed = db::topology_run::close_interrupted_runs(*conn);
    if (!closed) {
      logging::warn("closing interrupted topology runs failed", {{"error", closed.error().display()}});
    } else if (*closed > 0) {
      logging::info("topology runs left open by an earlier process closed as interrupted", {{"runs", *closed}});
    }
  }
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
