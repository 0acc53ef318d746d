#include "context_engine/topology/sink.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include "core/free_memory.h"
#include "context_engine/edges/deriver.h"
#include "db/topology_run.h"
#include "logging/log.h"

namespace quorvane::context_engine::topology::sink {

namespace {

using Clock = std::chrono::steady_clock;

void log_failure(const QuorvaneError& error, const std::string& project_id) {
  logging::error("topology derive_full failed", {{"error", error.display()}, {"project_id", project_id}});
}

}  // namespace

void merge_request(PendingDerivations& pending, DeriveRequest request) {
  auto same = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingDerivation& entry) { return entry.project_id == request.project_id; });
  if (same == pending.end()) {
    same = pending.insert(pending.end(), PendingDerivation{std::move(request.project_id), {}, request.trigger});
  }
  for (auto& path : request.changed_paths) same->changed_paths.insert(std::move(path));
  if (request.trigger > same->trigger) same->trigger = request.trigger;
}

void derive_edges_after_pass(const WithDb& with_db, std::string_view project_id, DeriveTrigger trigger) {
  const auto edges = edges::deriver::EdgeDeriver::with_default_signals();
  auto result = edges.derive_full(with_db, project_id, trigger);
  if (!result) {
    logging::error("edge derive_full failed",
                   {{"error", result.error().display()}, {"project_id", std::string(project_id)}});
    return;
  }
  logging::info("edge derive complete", {{"project_id", std::string(project_id)},
                                         {"run_id", result->run_id},
                                         {"edges_added", result->edges_added},
                                         {"edges_refreshed", result->edges_refreshed},
                                         {"removals_proposed", result->removals_proposed}});
}

void run_once(const deriver::TopologyDeriver& deriver, const WithDb& with_db,
              services::channel::BroadcastSender<events::TopologyEvent>& topology_tx, const std::string& project_id,
              const std::set<std::string>&, DeriveTrigger trigger, const EdgeDerivation& derive_edges,
              db::topology::WalCheckpointer* checkpointer, const deriver::LockWanted& lock_wanted) {
  std::optional<Result<std::optional<std::string>>> repo_path;
  with_db([&](db::Connection& conn) { repo_path = deriver.find_repo_path(conn, project_id); });
  if (!repo_path || !*repo_path) {
    if (repo_path) log_failure(repo_path->error(), project_id);
    return;
  }
  // The walk and the extractors run without the database lock: other requests go on meanwhile.
  auto extraction = deriver.extract(project_id, **repo_path);
  if (!extraction) {
    log_failure(extraction.error(), project_id);
    return;
  }
  auto result = deriver.write_in_steps(with_db, project_id, trigger, std::move(*extraction), checkpointer, lock_wanted);
  if (!result) {
    log_failure(result.error(), project_id);
    return;
  }
  const events::TopologyEvent event{project_id,          result->run_id,        result->nodes_upserted,
                                    result->edges_upserted, result->nodes_deleted, result->edges_deleted};
  if (topology_tx.receiver_count() == 0) {
    logging::debug("topology event skipped (no subscribers)");
  } else if (topology_tx.send(event) == 0) {
    logging::debug("topology event send failed", {{"error", "no receiver left"}});
  }
  if (derive_edges) derive_edges(with_db, project_id, trigger);
  give_back_free_memory();
}

void topology_sink(const deriver::TopologyDeriver& deriver, const WithDb& with_db,
                   services::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                   services::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing,
                   EdgeDerivation derive_edges, db::topology::WalCheckpointer* checkpointer,
                   const deriver::LockWanted& lock_wanted) {
  PendingDerivations pending;
  while (true) {
    auto first = derive_rx.recv();
    if (!first) {
      logging::info("topology sink channel closed; exiting");
      return;
    }
    merge_request(pending, std::move(*first));
    const auto latest = Clock::now() + timing.max_delay;
    auto quiet_until = Clock::now() + timing.quiet;
    while (true) {
      bool closed = false;
      auto next = derive_rx.recv_until(std::min(quiet_until, latest), closed);
      if (next) {
        merge_request(pending, std::move(*next));
        quiet_until = Clock::now() + timing.quiet;
        continue;
      }
      if (closed) {
        logging::info("topology sink channel closed during debounce");
        return;
      }
      if (Clock::now() >= std::min(quiet_until, latest)) break;
    }
    PendingDerivations work = std::move(pending);
    pending.clear();
    for (const auto& derivation : work) {
      run_once(deriver, with_db, topology_tx, derivation.project_id, derivation.changed_paths, derivation.trigger,
               derive_edges, checkpointer, lock_wanted);
    }
  }
}

void spawn_topology_sink(std::shared_ptr<db::SharedConnection> db,
                         services::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                         services::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing) {
  std::shared_ptr<db::topology::WalCheckpointer> checkpointer;
  {
    auto conn = db->lock();
    // Without a connection of its own, the steps' commits checkpoint as every commit does.
    if (auto opened = db::topology::WalCheckpointer::beside(*conn); !opened) {
      logging::warn("topology sink: no connection for checkpoints", {{"error", opened.error().display()}});
    } else {
      checkpointer = std::move(*opened);
    }
    auto closed = db::topology_run::close_interrupted_runs(*conn);
    if (!closed) {
      logging::warn("closing interrupted topology runs failed", {{"error", closed.error().display()}});
    } else if (*closed > 0) {
      logging::info("topology runs left open by an earlier process closed as interrupted", {{"runs", *closed}});
    }
  }
  std::thread([db = std::move(db), topology_tx = std::move(topology_tx), derive_rx = std::move(derive_rx), timing,
               checkpointer = std::move(checkpointer)]() mutable {
    const deriver::TopologyDeriver deriver;
    const WithDb with_db = [&db](const std::function<void(db::Connection&)>& use) {
      auto conn = db->lock();
      use(*conn);
    };
    const deriver::LockWanted lock_wanted = [&db] { return db->contended(); };
    topology_sink(deriver, with_db, std::move(topology_tx), std::move(derive_rx), timing, derive_edges_after_pass,
                  checkpointer.get(), lock_wanted);
  }).detach();
}

}  // namespace quorvane::context_engine::topology::sink
