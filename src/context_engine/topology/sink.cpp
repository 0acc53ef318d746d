#include "context_engine/topology/sink.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "core/free_memory.h"
#include "context_engine/edges/deriver.h"
#include "db/edge_derive_run.h"
#include "db/topology_request.h"
#include "db/topology_run.h"
#include "logging/log.h"

namespace quorvane::context_engine::topology::sink {

namespace {

using Clock = std::chrono::steady_clock;

void log_failure(const QuorvaneError& error, const std::string& project_id) {
  logging::error("topology derive_full failed", {{"error", error.display()}, {"project_id", project_id}});
}

DeriveTrigger trigger_from_text(std::string_view text) {
  if (text == "apply") return DeriveTrigger::Apply;
  if (text == "manual") return DeriveTrigger::Manual;
  return DeriveTrigger::Watcher;
}

// Takes a request off the queue into the pending set, and onto the disk when it is news there
// (a project not pending yet, or a stronger trigger), so a kill before its pass has run loses
// nothing.
void accept_request(PendingDerivations& pending, DeriveRequest request, const WithDb& with_db) {
  auto same = std::find_if(pending.begin(), pending.end(),
                           [&](const PendingDerivation& entry) { return entry.project_id == request.project_id; });
  const bool news = same == pending.end() || request.trigger > same->trigger;
  if (news) {
    Status kept;
    with_db([&](db::Connection& conn) {
      kept = db::topology_request::request_derivation(conn, request.project_id, trigger_text(request.trigger));
    });
    if (!kept) {
      logging::warn("topology derive request not kept on disk",
                    {{"project_id", request.project_id}, {"error", kept.error().display()}});
    }
  }
  merge_request(pending, std::move(request));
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

namespace {

// A derivation's log fields followed by its lock holds (the benchmarks read these names).
std::vector<logging::Field> with_holds(std::vector<logging::Field> fields, const LockHolds& holds) {
  fields.insert(fields.end(), {{"lock_holds", holds.count},
                               {"longest_hold_ms", std::round(holds.longest_ms * 10) / 10},
                               {"longest_hold_cpu_ms", std::round(holds.longest_cpu_ms * 10) / 10},
                               {"longest_hold_waiting_ms", std::round(holds.longest_waiting_ms * 10) / 10},
                               {"total_hold_ms", std::round(holds.total_ms)}});
  return fields;
}

}  // namespace

void derive_edges_after_pass(const WithDb& with_db, std::string_view project_id, DeriveTrigger trigger) {
  const auto edges = edges::deriver::EdgeDeriver::with_default_signals();
  auto result = edges.derive_full(with_db, project_id, trigger, edges::deriver::Unchanged::Skip);
  if (!result) {
    logging::error("edge derive_full failed",
                   {{"error", result.error().display()}, {"project_id", std::string(project_id)}});
    return;
  }
  if (result->skipped) {
    logging::info("edge derive skipped: inputs unchanged since its last run",
                  {{"project_id", std::string(project_id)}, {"run_id", result->run_id}});
    return;
  }
  logging::info("edge derive complete", with_holds({{"project_id", std::string(project_id)},
                                         {"run_id", result->run_id},
                                         {"edges_added", result->edges_added},
                                         {"edges_refreshed", result->edges_refreshed},
                                         {"removals_proposed", result->removals_proposed}},
                                         result->holds));
}

void run_once(const deriver::TopologyDeriver& deriver, const WithDb& with_db,
              core::channel::BroadcastSender<events::TopologyEvent>& topology_tx, const std::string& project_id,
              const std::set<std::string>&, DeriveTrigger trigger, const EdgeDerivation& derive_edges,
              db::topology::WalCheckpointer* checkpointer, const deriver::LockWanted& lock_wanted) {
  // The request kept on disk is answered by this pass, whatever its outcome, unless another
  // came in meanwhile: that one waits for the next pass.
  std::optional<int64_t> generation;
  std::optional<Result<std::optional<std::string>>> repo_path;
  with_db([&](db::Connection& conn) {
    if (auto pending = db::topology_request::pending_generation(conn, project_id); pending) generation = *pending;
    repo_path = deriver.find_repo_path(conn, project_id);
  });
  struct Answered {
    const WithDb& with_db;
    const std::string& project_id;
    std::optional<int64_t> generation;
    ~Answered() {
      if (!generation) return;
      Status done;
      with_db([&](db::Connection& conn) { done = db::topology_request::finish_derivation(conn, project_id, *generation); });
      if (!done) {
        logging::warn("topology derive request not cleared", {{"project_id", project_id}, {"error", done.error().display()}});
      }
    }
  } answered{with_db, project_id, generation};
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
  logging::info("topology pass written in steps",
                with_holds({{"project_id", project_id}, {"run_id", result->run_id}, {"files", result->files_processed}},
                           result->holds));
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
                   core::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                   core::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing,
                   EdgeDerivation derive_edges, db::topology::WalCheckpointer* checkpointer,
                   const deriver::LockWanted& lock_wanted, PendingDerivations resumed) {
  PendingDerivations pending = std::move(resumed);
  while (true) {
    if (pending.empty()) {
      auto first = derive_rx.recv();
      if (!first) {
        logging::info("topology sink channel closed; exiting");
        return;
      }
      accept_request(pending, std::move(*first), with_db);
    }
    const auto latest = Clock::now() + timing.max_delay;
    auto quiet_until = Clock::now() + timing.quiet;
    while (true) {
      bool closed = false;
      auto next = derive_rx.recv_until(std::min(quiet_until, latest), closed);
      if (next) {
        accept_request(pending, std::move(*next), with_db);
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
                         core::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                         core::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing) {
  std::shared_ptr<db::topology::WalCheckpointer> checkpointer;
  PendingDerivations resumed;
  PendingDerivations edges_resumed;
  {
    auto conn = db->lock();
    // Without a connection of its own, the steps' commits checkpoint as every commit does.
    if (auto opened = db::topology::WalCheckpointer::beside(*conn); !opened) {
      logging::warn("topology sink: no connection for checkpoints", {{"error", opened.error().display()}});
    } else {
      checkpointer = std::move(*opened);
    }
    // A pass an earlier process did not finish (cut short, or never started) is asked for again
    // before its open run is closed as interrupted; the thread runs them first.
    if (auto asked = db::topology_request::request_interrupted_derivations(*conn); !asked) {
      logging::warn("asking again for interrupted topology derivations failed", {{"error", asked.error().display()}});
    }
    if (auto kept = db::topology_request::list_pending_derivations(*conn); !kept) {
      logging::warn("reading pending topology derivations failed", {{"error", kept.error().display()}});
    } else {
      for (const auto& request : *kept) {
        merge_request(resumed, DeriveRequest{request.project_id, {}, trigger_from_text(request.trigger)});
      }
      if (!resumed.empty()) {
        logging::info("topology derivations left pending by an earlier process run again", {{"projects", resumed.size()}});
      }
    }
    // An edge derivation cut off (its topology pass had finished) goes on from where it was cut;
    // a project with a pass to run again gets its edges after that pass anyway.
    if (auto unfinished = db::edge_derive_run::list_unfinished_runs(*conn); !unfinished) {
      logging::warn("reading interrupted edge derivations failed", {{"error", unfinished.error().display()}});
    } else {
      for (auto& run : *unfinished) {
        const auto pending = [&](const auto& list) {
          return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.project_id == run.project_id; });
        };
        if (pending(resumed) || pending(edges_resumed)) continue;
        edges_resumed.push_back(PendingDerivation{std::move(run.project_id), {}, trigger_from_text(run.trigger)});
      }
    }
    auto closed = db::topology_run::close_interrupted_runs(*conn);
    if (!closed) {
      logging::warn("closing interrupted topology runs failed", {{"error", closed.error().display()}});
    } else if (*closed > 0) {
      logging::info("topology runs left open by an earlier process closed as interrupted", {{"runs", *closed}});
    }
  }
  std::thread([db = std::move(db), topology_tx = std::move(topology_tx), derive_rx = std::move(derive_rx), timing,
               checkpointer = std::move(checkpointer), resumed = std::move(resumed),
               edges_resumed = std::move(edges_resumed)]() mutable {
    const deriver::TopologyDeriver deriver;
    const WithDb with_db = [&db](const std::function<void(db::Connection&)>& use) {
      auto conn = db->lock();
      use(*conn);
    };
    if (!edges_resumed.empty()) {
      logging::info("edge derivations cut off in an earlier process go on", {{"projects", edges_resumed.size()}});
    }
    for (const auto& derivation : edges_resumed) derive_edges_after_pass(with_db, derivation.project_id, derivation.trigger);
    const deriver::LockWanted lock_wanted = [&db] { return db->contended(); };
    topology_sink(deriver, with_db, std::move(topology_tx), std::move(derive_rx), timing, derive_edges_after_pass,
                  checkpointer.get(), lock_wanted, std::move(resumed));
  }).detach();
}

}  // namespace quorvane::context_engine::topology::sink
