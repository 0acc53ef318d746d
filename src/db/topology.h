// The code topology of a project: nodes found in its sources and typed edges between them.
//
// A node's identity is (project, kind, name, qualifier), an absent qualifier matching only an
// absent one; an edge's is (project, source, target, relation, extractor). Upserts look the
// identity up and update the row in place (its id and created_at survive) or insert it, and
// answer the stored row. Lists: nodes by kind then name, edges by creation time. Database
// failures are the Database kind; the caller holds the main database lock.
//
// TopologyWriter keeps the upsert statements prepared for one run of many upserts on one
// connection; the free upsert functions prepare afresh per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/shared_connection.h"
#include "db/sqlite.h"

namespace quorvane::db::topology {

// requires: main lock; main read for the lists and gets (WalCheckpointer and CheckpointsBeside say their
//   own).

struct TopologyNode {
  std::string id;
  std::string project_id;
  std::string kind;
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
  std::string created_at;
  std::string updated_at;
};

struct TopologyEdge {
  std::string id;
  std::string project_id;
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::string extractor;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
  std::string created_at;
};

struct TopologyNodeUpsert {
  std::string project_id;
  std::string kind;
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json = "{}";
};

struct TopologyEdgeUpsert {
  std::string project_id;
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::string extractor;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json = "{}";
};

void to_json(nlohmann::ordered_json& out, const TopologyNode& node);
void to_json(nlohmann::ordered_json& out, const TopologyEdge& edge);

Result<TopologyNode> row_to_node(Statement& row);
Result<TopologyEdge> row_to_edge(Statement& row);

Result<std::vector<TopologyNode>> list_topology_nodes(Connection& conn, std::string_view project_id);
Result<std::vector<TopologyEdge>> list_topology_edges(Connection& conn, std::string_view project_id);
Result<std::vector<TopologyEdge>> list_topology_edges_for_node(Connection& conn, std::string_view project_id,
                                                               std::string_view node_id);
Result<std::optional<TopologyNode>> get_topology_node_by_id(Connection& conn, std::string_view project_id,
                                                            std::string_view node_id);

Result<TopologyNode> upsert_topology_node(Connection& conn, TopologyNodeUpsert input);
Result<TopologyEdge> upsert_topology_edge(Connection& conn, TopologyEdgeUpsert input);
// Deletes every node of the project that no edge of the project touches; answers how many.
Result<int64_t> delete_orphan_topology_nodes(Connection& conn, std::string_view project_id);

// The identity, id and written values of a stored node, without its timestamps; rowid orders
// the pages of a paged read.
struct TopologyNodeKey {
  int64_t rowid = 0;
  std::string id;
  std::string kind;
  std::string name;
  std::optional<std::string> qualifier;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
};

// The identity, id and written values of a stored edge.
struct TopologyEdgeKey {
  int64_t rowid = 0;
  std::string id;
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::string extractor;
  std::optional<std::string> source_file;
  std::optional<int64_t> source_line;
  std::string attrs_json;
};

Result<std::vector<TopologyNodeKey>> list_topology_node_keys(Connection& conn, std::string_view project_id);
Result<std::vector<TopologyEdgeKey>> list_topology_edge_keys(Connection& conn, std::string_view project_id);
// At most `limit` keys of the project whose rowid is above `after`, in rowid order: pages that a
// caller may read under separate holds of the lock.
Result<std::vector<TopologyNodeKey>> list_topology_node_keys_after(Connection& conn, std::string_view project_id,
                                                                   int64_t after, int64_t limit);
Result<std::vector<TopologyEdgeKey>> list_topology_edge_keys_after(Connection& conn, std::string_view project_id,
                                                                   int64_t after, int64_t limit);

// Lowers the connection's synchronous level to NORMAL while it lives, for commits whose loss
// costs only their redoing, and puts back the level it found when it goes. In WAL mode a commit
// at NORMAL is not flushed to disk by itself: a power loss may take the last such commits with it
// (never corrupting the file), and the next commit at FULL or the next checkpoint flushes it
// with everything before. Losing derived rows costs a re-derivation and nothing else (topology
// rows: a run left open is closed as interrupted at the next start; automatic context edges with
// their removal proposals and run records: the next edge run refreshes what it finds); losing a
// snapshot's parts before the row naming them commits costs that snapshot. So their commits need
// not wait for the disk; every other write of the connection keeps its level. Inside a
// transaction the level cannot change, so there it changes nothing.
class DerivedRowsSync {
 public:
  explicit DerivedRowsSync(Connection& conn);
  ~DerivedRowsSync();
  DerivedRowsSync(const DerivedRowsSync&) = delete;
  DerivedRowsSync& operator=(const DerivedRowsSync&) = delete;

 private:
  Connection& conn_;
  std::optional<int64_t> restore_;
};

// Keeps the commits made on `conn` while it lives from checkpointing the write-ahead log (the
// automatic checkpoint copies the log into the database file and waits for the disk, inside the
// commit and so inside whatever lock the caller holds), records how many frames the log held
// after the last of them, and puts the connection's automatic checkpoint back when it goes. The
// caller checkpoints through a WalCheckpointer once the lock is free.
class DeferredCheckpoint {
 public:
  explicit DeferredCheckpoint(Connection& conn);
  ~DeferredCheckpoint();
  DeferredCheckpoint(const DeferredCheckpoint&) = delete;
  DeferredCheckpoint& operator=(const DeferredCheckpoint&) = delete;

  // Frames in the log after the last commit made meanwhile; 0 when there was none.
  int wal_frames() const { return frames_; }
  // The automatic checkpoint's threshold that was in force (frames); 0 when it was off.
  int threshold() const { return threshold_; }

 private:
  static int record(void* self, sqlite3* db, const char* name, int frames);

  Connection& conn_;
  bool inert_ = false;  // the connection's commits already hand their checkpoints over
  int threshold_ = 0;
  int frames_ = 0;
};

struct CheckpointerState;

// A connection of its own to the file of another connection, for passive checkpoints that run
// beside the other connection's readers and writer without its lock. None for an in-memory or
// temporary database, which has no log to checkpoint, or for a connection whose commits already
// hand their checkpoints to a CheckpointsBeside.
//
// request() hands the checkpoint to a thread of the checkpointer's own and returns at once, so
// the writer neither waits for the copy and its flush to disk nor is the thread the kernel slows
// down for the pages the copy dirties (a writer that holds a lock while it is throttled makes
// everyone behind the lock wait). Requests made while a checkpoint runs make one more after it.
class WalCheckpointer {
 public:
  static Result<std::unique_ptr<WalCheckpointer>> beside(Connection& conn);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Copies what the log holds into the database as far as no reader still needs it, on the
  // caller's thread; a checkpoint already running elsewhere is left to finish its work.
  Status checkpoint();
  // Asks for a checkpoint on the checkpointer's thread. Answers the failure of an earlier
  // requested checkpoint not reported yet (a failed checkpoint loses nothing: the log keeps
  // the rows and a later checkpoint copies them).
  Status request();
  // Waits until no requested checkpoint is pending or running; answers, like request(), a
  // failure not reported yet.
  Status drain();

  // Runs on the checkpointer's thread after each requested checkpoint that copied the whole
  // log, with the log's length in frames, before the checkpoint counts as done. Set before the
  // first request.
  void after_whole_copy(std::function<void(int frames)> then);

  // Runs, when installed, on the checkpointer's thread inside every requested checkpoint, before
  // it copies: a seam that lets tests hold a checkpoint while it runs. Answers the gate it replaces.
  using CopyGate = std::function<void()>;
  static CopyGate install_copy_gate(CopyGate gate);

 private:
  friend class CheckpointsBeside;
  explicit WalCheckpointer(Connection conn);
  // A passive checkpoint on the caller's thread; `whole` tells whether it copied every frame
  // of a log that had any, and `frames` how many the log held.
  Status copy(bool& whole, int& frames);
  Connection conn_;
  std::shared_ptr<CheckpointerState> background_;
};

// Takes the automatic checkpoint out of every commit on a shared connection for as long as it
// lives. A commit that leaves the log at or past the automatic checkpoint's threshold asks a
// WalCheckpointer's thread for the checkpoint, instead of copying the log into the database
// and waiting for the disk itself: inside the commit, and so inside the connection's lock,
// where every other writer waits for it. The automatic checkpoint is put back when it goes.
// A DeferredCheckpoint on such a connection leaves it as it is.
//
// The first commit after a checkpoint has copied the whole log begins the log again, and SQLite
// flushes the log's new header to disk in that commit whatever the connection's synchronous
// level: on a busy disk that one flush takes tens to hundreds of milliseconds, inside the
// lock. So once a checkpoint has copied the whole log, the checkpointer's thread begins the
// log again itself, under the lock, with a commit that rewrites the database's user version
// unchanged; work that writes in short holds of the lock waits for it (wait_until_settled)
// before each hold, so that none of its holds is the one that flushes.
class CheckpointsBeside {
 public:
  // None for an in-memory or temporary database, or one whose automatic checkpoint is off.
  static Result<std::unique_ptr<CheckpointsBeside>> install(SharedConnection& shared);
  ~CheckpointsBeside();
  CheckpointsBeside(const CheckpointsBeside&) = delete;
  CheckpointsBeside& operator=(const CheckpointsBeside&) = delete;

  // Whether the commits on `db` hand their checkpoints to a CheckpointsBeside now.
  static bool handed_over(sqlite3* db);

  // Waits, without the lock, while a checkpoint of `db`'s log is asked for or runs, with the
  // log's new beginning after it. Returns at once when `db`'s checkpoints are not handed over.
  // requires: no main lock (the checkpointer's thread takes it).
  static void wait_until_settled(sqlite3* db);

 private:
  CheckpointsBeside(SharedConnection& shared, sqlite3* db, int threshold, std::unique_ptr<WalCheckpointer> checkpointer);
  static int committed(void* self, sqlite3* db, const char* name, int frames);
  // Begins the log again if it is still the `frames` a checkpoint copied whole.
  void begin_log_again(int frames);

  SharedConnection& shared_;
  sqlite3* db_;
  int threshold_;
  std::atomic<int> frames_{0};  // in the log after the last commit on the connection
  bool closing_ = false;        // guarded by the connection's lock
  bool restarting_ = false;     // the same
  std::unique_ptr<WalCheckpointer> checkpointer_;
};

class TopologyWriter {
 public:
  explicit TopologyWriter(Connection& conn);
  TopologyWriter(const TopologyWriter&) = delete;
  TopologyWriter& operator=(const TopologyWriter&) = delete;

  Result<TopologyNode> upsert_node(const TopologyNodeUpsert& input);
  Result<TopologyEdge> upsert_edge(const TopologyEdgeUpsert& input);

  // One statement each, for a caller that already knows whether the row exists: an update
  // rewrites the located values (and a node's updated_at) of the row with that id, an insert
  // answers the new row's id.
  Status update_node(std::string_view id, const TopologyNodeUpsert& input);
  Result<std::string> insert_node(const TopologyNodeUpsert& input);
  Status update_edge(std::string_view id, const TopologyEdgeUpsert& input);
  Result<std::string> insert_edge(const TopologyEdgeUpsert& input);
  // Inserts under an id the caller chose (32 lowercase hexadecimal characters, as the default).
  Status insert_node_as(std::string_view id, const TopologyNodeUpsert& input);
  Status insert_edge_as(std::string_view id, const TopologyEdgeUpsert& input);
  // The same from the texts of a row wherever the caller keeps them, with no upsert built.
  Status update_node(std::string_view id, const std::optional<std::string>& source_file,
                     std::optional<int64_t> source_line, std::string_view attrs_json);
  Status insert_node_as(std::string_view id, std::string_view project_id, std::string_view kind, std::string_view name,
                        const std::optional<std::string>& qualifier, const std::optional<std::string>& source_file,
                        std::optional<int64_t> source_line, std::string_view attrs_json);
  Status update_edge(std::string_view id, const std::optional<std::string>& source_file,
                     std::optional<int64_t> source_line, std::string_view attrs_json);
  Status insert_edge_as(std::string_view id, std::string_view project_id, std::string_view source_id,
                        std::string_view target_id, std::string_view relation, std::string_view extractor,
                        const std::optional<std::string>& source_file, std::optional<int64_t> source_line,
                        std::string_view attrs_json);

  // From now on the id-given inserts stamp their rows, and the updates of a node its updated_at,
  // with `now` (the tables' own timestamp text, as db::util::now_timestamp() gives it) instead of
  // the database's clock: the clock's default is formatted anew for every row, a sixth of the
  // cost of inserting a node. A writer of many rows in one transaction takes the time once.
  void stamp_with(std::string now);

 private:
  Result<Statement*> cached(std::unique_ptr<Statement>& slot, std::string_view sql);

  Connection& conn_;
  std::unique_ptr<Statement> node_find_, node_update_, node_insert_, node_by_id_, node_by_identity_, node_insert_id_,
      node_insert_as_;
  std::unique_ptr<Statement> edge_find_, edge_update_, edge_insert_, edge_by_id_, edge_by_identity_, edge_insert_id_,
      edge_insert_as_;
  std::optional<std::string> stamp_;
  std::unique_ptr<Statement> node_update_stamped_, node_insert_as_stamped_, edge_insert_as_stamped_;
};

}  // namespace quorvane::db::topology
