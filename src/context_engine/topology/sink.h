// The topology sink: the one background task that runs topology derivations.
//
// It takes DeriveRequests off the derive queue and keeps one pending derivation per project, in the
// order the projects first asked: a request for a pending project is merged into it (paths joined,
// the later trigger in the order watcher, apply, manual kept), a request for another project adds
// that project's, so every accepted request gets its pass. The passes start once no request has
// come for `quiet` (250 ms), and at the latest `max_delay` after the first request of the burst, so
// a steady stream of writes cannot postpone them forever; they run one after another. Requests that
// arrive during the passes wait in the queue for the next burst.
//
// run_once holds the main database lock only to find the repository and for the bounded steps of
// the write (write_in_steps): the walk, the extractors and the planning of the write run without
// it. After a successful write it broadcasts a TopologyEvent (skipped when nobody listens) and,
// once the lock is released, runs the edge derivation with the pass's trigger, which takes the lock
// again only to read and to write. Failures are logged; nothing ends the task but the closing of
// the queue.
//
// A request is kept on disk (db::topology_request) from when the sink takes it until its pass has
// run, edges included; a pass that ended in a failure answers it too. A process that ends in
// between leaves it there, and the next start runs it again (see spawn_topology_sink).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/derive_request.h"
#include "context_engine/topology/deriver.h"
#include "context_engine/topology/topology_event.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "db/topology.h"
#include "core/channel.h"

namespace quorvane::context_engine::topology::sink {

struct PendingDerivation {
  std::string project_id;
  std::set<std::string> changed_paths;
  DeriveTrigger trigger = DeriveTrigger::Watcher;
};

using PendingDerivations = std::vector<PendingDerivation>;

void merge_request(PendingDerivations& pending, DeriveRequest request);

struct SinkTiming {
  std::chrono::milliseconds quiet{250};
  std::chrono::milliseconds max_delay{2000};
};

// Lends the main database connection to `use` while holding its lock.
using WithDb = deriver::WithDb;
// What runs after each successful pass, with the lock released; it takes it through with_db.
using EdgeDerivation = std::function<void(const WithDb& with_db, std::string_view project_id, DeriveTrigger trigger)>;

// The edge derivation of a pass: re-derives the project's automatic context edges with the
// pass's trigger, holding the lock only to read and to write; a failure is logged and changes
// nothing. It goes on with a run an earlier pass (or process) left cut off from the same inputs,
// and derives nothing when the project's last run finished from the same inputs (a pass whose
// changes did not touch them, or one run again at start-up for a project that is unchanged).
void derive_edges_after_pass(const WithDb& with_db, std::string_view project_id, DeriveTrigger trigger);

// With a checkpointer, the write's steps leave the write-ahead log's checkpoints to it; with
// lock_wanted, they leave the lock free between them only while someone waits for it (see
// TopologyDeriver::write_in_steps).
void run_once(const deriver::TopologyDeriver& deriver, const WithDb& with_db,
              core::channel::BroadcastSender<events::TopologyEvent>& topology_tx, const std::string& project_id,
              const std::set<std::string>& changed_paths, DeriveTrigger trigger, const EdgeDerivation& derive_edges,
              db::topology::WalCheckpointer* checkpointer = nullptr, const deriver::LockWanted& lock_wanted = {});

// The task body: runs until every sender of the queue is gone. `resumed` are the passes kept
// from an earlier process: they run first, as a burst of their own.
void topology_sink(const deriver::TopologyDeriver& deriver, const WithDb& with_db,
                   core::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                   core::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing = {},
                   EdgeDerivation derive_edges = derive_edges_after_pass,
                   db::topology::WalCheckpointer* checkpointer = nullptr, const deriver::LockWanted& lock_wanted = {},
                   PendingDerivations resumed = {});

// Starts topology_sink on a thread of its own, with a deriver of its own, reading and writing
// the main database through `db` under its lock; it holds only these handles (not the
// application's state), so it ends by itself once every sender of the derive queue is gone.
// Keeps no handle on the thread. Before the thread starts, the runs an earlier process left open
// (it ended mid-write) are closed as interrupted, so no run reads as still going forever; this is
// the only sink of the process, so none of them is live. Their projects, and every request kept
// on disk, are derived again first: a topology cut short is made whole by a run that finishes.
// Before them, an edge derivation cut off after its pass (its progress kept and not done) goes
// on from where it was cut, so it does not wait for the project's next change. The thread keeps a connection of its
// own to the database's file to checkpoint the write-ahead log between write steps.
void spawn_topology_sink(std::shared_ptr<db::SharedConnection> db,
                         core::channel::BroadcastSender<events::TopologyEvent> topology_tx,
                         core::channel::Receiver<DeriveRequest> derive_rx, SinkTiming timing = {});

}  // namespace quorvane::context_engine::topology::sink
