/*
 * Stores a project's graph of nodes and edges in SQLite, and moves the copying of the write-ahead
 * log off the thread that commits. Reads map fixed column lists to records by position, while
 * writes go through a writer that keeps its prepared statements between calls. For the log, a
 * commit hook records the log's length and, past a threshold, asks a worker thread with its own
 * connection to checkpoint. Once a whole log has been copied, that worker takes the shared
 * connection's lock and makes a tiny commit so that the log starts over. A process-wide map tells
 * which connections have handed over their checkpoints.
 */
#include "db/topology.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvane::db::topology {

namespace {

// row_to_node reads these columns by number, so a column added or moved here must be moved there
// too.
constexpr std::string_view kNodeColumns =
    "SELECT id, project_id, kind, name, qualifier, source_file, source_line, attrs_json, created_at, updated_at "
    "FROM topology_node";
// The order here is the one row_to_edge counts on. Edges have no updated_at column.
constexpr std::string_view kEdgeColumns =
    "SELECT id, project_id, source_id, target_id, relation, extractor, source_file, source_line, attrs_json, "
    "created_at FROM topology_edge";

// The clause is appended as it is, so it must begin with a space.
std::string sql(std::string_view columns, std::string_view clause) {
  std::string text(columns);
  text += clause;
  return text;
}

// A node's identity is project, kind, name and qualifier. The qualifier is compared with IS
// because "= NULL" is never true in SQL: a node without a qualifier would never be found again,
// and each upsert would try to insert it anew.
const std::string kNodeFind =
    "SELECT id FROM topology_node WHERE project_id = ?1 AND kind = ?2 AND name = ?3 AND qualifier IS ?4";
const std::string kNodeUpdate =
    "UPDATE topology_node SET source_file = ?1, source_line = ?2, attrs_json = ?3, "
    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?4";
// The time takes position 5, after the id, so that positions 1 to 4 match the unstamped update and
// one bind call serves both texts.
const std::string kNodeUpdateStamped =
    "UPDATE topology_node SET source_file = ?1, source_line = ?2, attrs_json = ?3, updated_at = ?5 WHERE id = ?4";
const std::string kNodeInsert =
    "INSERT INTO topology_node (project_id, kind, name, qualifier, source_file, source_line, attrs_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// Built from the constant above it. These strings are initialised in the order they stand in, so
// the plain insert has to come first.
const std::string kNodeInsertReturning = kNodeInsert + " RETURNING id";
const std::string kNodeInsertAs =
    "INSERT INTO topology_node (id, project_id, kind, name, qualifier, source_file, source_line, attrs_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Position 9 is used twice, which gives a new node the same created_at and updated_at from one
// bound value.
const std::string kNodeInsertAsStamped =
    "INSERT INTO topology_node (id, project_id, kind, name, qualifier, source_file, source_line, attrs_json, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
const std::string kNodeById = sql(kNodeColumns, " WHERE id = ?1");
const std::string kNodeByIdentity =
    sql(kNodeColumns, " WHERE project_id = ?1 AND kind = ?2 AND name = ?3 AND qualifier IS ?4");

// The extractor is part of an edge's identity, so two extractors that report the same relation
// between the same nodes each keep their own row.
const std::string kEdgeFind =
    "SELECT id FROM topology_edge WHERE project_id = ?1 AND source_id = ?2 AND target_id = ?3 AND relation = ?4 "
    "AND extractor = ?5";
const std::string kEdgeUpdate = "UPDATE topology_edge SET source_file = ?1, source_line = ?2, attrs_json = ?3 WHERE id = ?4";
const std::string kEdgeInsert =
    "INSERT INTO topology_edge (project_id, source_id, target_id, relation, extractor, source_file, source_line, "
    "attrs_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
const std::string kEdgeInsertReturning = kEdgeInsert + " RETURNING id";
const std::string kEdgeInsertAs =
    "INSERT INTO topology_edge (id, project_id, source_id, target_id, relation, extractor, source_file, source_line, "
    "attrs_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
const std::string kEdgeInsertAsStamped =
    "INSERT INTO topology_edge (id, project_id, source_id, target_id, relation, extractor, source_file, source_line, "
    "attrs_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
const std::string kEdgeById = sql(kEdgeColumns, " WHERE id = ?1");
const std::string kEdgeByIdentity = sql(
    kEdgeColumns, " WHERE project_id = ?1 AND source_id = ?2 AND target_id = ?3 AND relation = ?4 AND extractor = ?5");

// The reset comes first because SQLite refuses to bind a statement that is still part-way through
// its rows. Values fill the positions from 1 upwards, so the argument order at every call must
// follow the numbers in the SQL text.
template <typename... Args>
Status rebind(Statement& stmt, const Args&... args) {
  stmt.reset();
  return stmt.bind_all(args...);
}

// The id of the first row, or none.
Result<std::optional<std::string>> first_id(Statement& stmt) {
  // The statement is left on its row, and the caller resets it once the id has been taken out.
  // Finding no row is a success with an empty value, which the upserts read as "not stored yet".
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::string>{};
  auto id = stmt.text(0);
  if (!id) return fail(id.error());
  return std::optional<std::string>(std::move(*id));
}

// Runs an INSERT ... RETURNING id and answers the id.
Result<std::string> returned_id(Statement& stmt) {
  // One step is enough: SQLite makes all the changes of an INSERT with RETURNING before it hands
  // out the first row. The id is already an own string here, so the reset on the next line cannot
  // invalidate it.
  auto id = first_id(stmt);
  stmt.reset();
  if (!id) return fail(id.error());
  if (!*id) return fail(QuorvaneError::database("insert returned no id", SQLITE_DONE));
  return std::move(**id);
}

// Unlike first_id, this treats a missing row as an error, since its callers have just written or
// found the row they read back. It does not reset the statement; the caller does so after the
// mapping.
template <typename Record, typename Map>
Result<Record> one_row(Statement& stmt, Map map) {
  auto row = stmt.step();
  if (!row) return fail(row.error());
  if (!*row) return fail(QuorvaneError::database("query returned no rows", SQLITE_DONE));
  return map(stmt);
}

// An absent value becomes an explicit null, so the key is still present in the output.
nlohmann::ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json optional_json(const std::optional<int64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The ordered type writes keys in the order they are assigned, so these lines fix the order of the
// output. attrs_json goes out as a string holding JSON text, not as a nested object.
void to_json(nlohmann::ordered_json& out, const TopologyNode& node) {
  out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["project_id"] = node.project_id;
  out["kind"] = node.kind;
  out["name"] = node.name;
  out["qualifier"] = optional_json(node.qualifier);
  out["source_file"] = optional_json(node.source_file);
  out["source_line"] = optional_json(node.source_line);
  out["attrs_json"] = node.attrs_json;
  out["created_at"] = node.created_at;
  out["updated_at"] = node.updated_at;
}

void to_json(nlohmann::ordered_json& out, const TopologyEdge& edge) {
  out = nlohmann::ordered_json::object();
  out["id"] = edge.id;
  out["project_id"] = edge.project_id;
  out["source_id"] = edge.source_id;
  out["target_id"] = edge.target_id;
  out["relation"] = edge.relation;
  out["extractor"] = edge.extractor;
  out["source_file"] = optional_json(edge.source_file);
  out["source_line"] = optional_json(edge.source_line);
  out["attrs_json"] = edge.attrs_json;
  out["created_at"] = edge.created_at;
}

// Positions follow kNodeColumns. Qualifier, source file and source line are read as optional
// because they may be NULL; the first column that cannot be read ends the mapping with its error,
// and no partly filled node is returned.
Result<TopologyNode> row_to_node(Statement& row) {
  TopologyNode node;
  Status s;
  if (s = take(row.text(0), node.id); !s) return fail(s.error());
  if (s = take(row.text(1), node.project_id); !s) return fail(s.error());
  if (s = take(row.text(2), node.kind); !s) return fail(s.error());
  if (s = take(row.text(3), node.name); !s) return fail(s.error());
  if (s = take(row.optional_text(4), node.qualifier); !s) return fail(s.error());
  if (s = take(row.optional_text(5), node.source_file); !s) return fail(s.error());
  if (s = take(row.optional_int64(6), node.source_line); !s) return fail(s.error());
  if (s = take(row.text(7), node.attrs_json); !s) return fail(s.error());
  if (s = take(row.text(8), node.created_at); !s) return fail(s.error());
  if (s = take(row.text(9), node.updated_at); !s) return fail(s.error());
  return node;
}

// Positions follow kEdgeColumns, where the optional pair sits at 6 and 7 rather than at 5 and 6 as
// in a node.
Result<TopologyEdge> row_to_edge(Statement& row) {
  TopologyEdge edge;
  Status s;
  if (s = take(row.text(0), edge.id); !s) return fail(s.error());
  if (s = take(row.text(1), edge.project_id); !s) return fail(s.error());
  if (s = take(row.text(2), edge.source_id); !s) return fail(s.error());
  if (s = take(row.text(3), edge.target_id); !s) return fail(s.error());
  if (s = take(row.text(4), edge.relation); !s) return fail(s.error());
  if (s = take(row.text(5), edge.extractor); !s) return fail(s.error());
  if (s = take(row.optional_text(6), edge.source_file); !s) return fail(s.error());
  if (s = take(row.optional_int64(7), edge.source_line); !s) return fail(s.error());
  if (s = take(row.text(8), edge.attrs_json); !s) return fail(s.error());
  if (s = take(row.text(9), edge.created_at); !s) return fail(s.error());
  return edge;
}

// Nodes that share kind and name and differ only in qualifier come in no fixed order among
// themselves.
Result<std::vector<TopologyNode>> list_topology_nodes(Connection& conn, std::string_view project_id) {
  return read_rows(conn, sql(kNodeColumns, " WHERE project_id = ?1 ORDER BY kind, name"), row_to_node, project_id);
}

Result<std::vector<TopologyEdge>> list_topology_edges(Connection& conn, std::string_view project_id) {
  return read_rows(conn, sql(kEdgeColumns, " WHERE project_id = ?1 ORDER BY created_at"), row_to_edge, project_id);
}

// An edge from the node to itself satisfies both sides of the OR but is still one row, so it is
// listed once.
Result<std::vector<TopologyEdge>> list_topology_edges_for_node(Connection& conn, std::string_view project_id,
                                                               std::string_view node_id) {
  return read_rows(conn,
                   sql(kEdgeColumns, " WHERE project_id = ?1 AND (source_id = ?2 OR target_id = ?2) ORDER BY created_at"),
                   row_to_edge, project_id, node_id);
}

// The project is part of the condition, so an id that exists in another project gives an empty
// result, just like an unknown id.
Result<std::optional<TopologyNode>> get_topology_node_by_id(Connection& conn, std::string_view project_id,
                                                            std::string_view node_id) {
  auto rows = read_rows(conn, sql(kNodeColumns, " WHERE id = ?1 AND project_id = ?2"), row_to_node, node_id, project_id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<TopologyNode>{};
  return std::optional<TopologyNode>(std::move(rows->front()));
}

// The writer lives for this one call, so its statements are prepared and dropped each time. Code
// that writes many rows should keep one TopologyWriter instead.
Result<TopologyNode> upsert_topology_node(Connection& conn, TopologyNodeUpsert input) {
  TopologyWriter writer(conn);
  return writer.upsert_node(input);
}

Result<TopologyEdge> upsert_topology_edge(Connection& conn, TopologyEdgeUpsert input) {
  TopologyWriter writer(conn);
  return writer.upsert_edge(input);
}

// A node goes when no edge of its project names it as source or target, so edges must be written
// before this runs or their new nodes are removed as orphans. The count is read straight after the
// delete, because the next write on the connection would replace it.
Result<int64_t> delete_orphan_topology_nodes(Connection& conn, std::string_view project_id) {
  auto done = conn.execute(
      "DELETE FROM topology_node WHERE project_id = ?1 AND id NOT IN (SELECT source_id FROM topology_edge WHERE "
      "project_id = ?1) AND id NOT IN (SELECT target_id FROM topology_edge WHERE project_id = ?1)",
      project_id);
  if (!done) return fail(done.error());
  return static_cast<int64_t>(conn.changes());
}

// Pages by rowid: the caller passes the last rowid it received as the next `after`. With rowids 3,
// 7 and 9 and a limit of 2, `after` 0 gives 3 and 7, and `after` 7 gives 9. Unlike an offset, this
// skips nothing when rows already read are deleted between pages. A negative limit means no limit
// in SQLite.
Result<std::vector<TopologyNodeKey>> list_topology_node_keys_after(Connection& conn, std::string_view project_id,
                                                                   int64_t after, int64_t limit) {
  return read_rows(
      conn,
      "SELECT rowid, id, kind, name, qualifier, source_file, source_line, attrs_json FROM topology_node "
      "WHERE project_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3",
      [](Statement& row) -> Result<TopologyNodeKey> {
        TopologyNodeKey key;
        Status s;
        if (s = take(row.int64(0), key.rowid); !s) return fail(s.error());
        if (s = take(row.text(1), key.id); !s) return fail(s.error());
        if (s = take(row.text(2), key.kind); !s) return fail(s.error());
        if (s = take(row.text(3), key.name); !s) return fail(s.error());
        if (s = take(row.optional_text(4), key.qualifier); !s) return fail(s.error());
        if (s = take(row.optional_text(5), key.source_file); !s) return fail(s.error());
        if (s = take(row.optional_int64(6), key.source_line); !s) return fail(s.error());
        if (s = take(row.text(7), key.attrs_json); !s) return fail(s.error());
        return key;
      },
      project_id, after, limit);
}

// The same paging as for nodes. The key carries the identity columns together with the ones an
// update can change, so a caller can compare stored edges with new ones without a query for each.
Result<std::vector<TopologyEdgeKey>> list_topology_edge_keys_after(Connection& conn, std::string_view project_id,
                                                                   int64_t after, int64_t limit) {
  return read_rows(
      conn,
      "SELECT rowid, id, source_id, target_id, relation, extractor, source_file, source_line, attrs_json "
      "FROM topology_edge WHERE project_id = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3",
      [](Statement& row) -> Result<TopologyEdgeKey> {
        TopologyEdgeKey key;
        Status s;
        if (s = take(row.int64(0), key.rowid); !s) return fail(s.error());
        if (s = take(row.text(1), key.id); !s) return fail(s.error());
        if (s = take(row.text(2), key.source_id); !s) return fail(s.error());
        if (s = take(row.text(3), key.target_id); !s) return fail(s.error());
        if (s = take(row.text(4), key.relation); !s) return fail(s.error());
        if (s = take(row.text(5), key.extractor); !s) return fail(s.error());
        if (s = take(row.optional_text(6), key.source_file); !s) return fail(s.error());
        if (s = take(row.optional_int64(7), key.source_line); !s) return fail(s.error());
        if (s = take(row.text(8), key.attrs_json); !s) return fail(s.error());
        return key;
      },
      project_id, after, limit);
}

// Rowids that SQLite assigns to a fresh table start at 1, so `after` 0 begins before the first
// row, and -1 lifts the limit.
Result<std::vector<TopologyNodeKey>> list_topology_node_keys(Connection& conn, std::string_view project_id) {
  return list_topology_node_keys_after(conn, project_id, 0, -1);
}

Result<std::vector<TopologyEdgeKey>> list_topology_edge_keys(Connection& conn, std::string_view project_id) {
  return list_topology_edge_keys_after(conn, project_id, 0, -1);
}

// Lowers the connection's flush level for as long as the object lives. Inside an open transaction
// it does nothing, as the level cannot be changed there. When the level cannot be read it is left
// alone too.
DerivedRowsSync::DerivedRowsSync(Connection& conn) : conn_(conn) {
  if (sqlite3_get_autocommit(conn_.get()) == 0) return;
  auto level = conn_.query_int64("PRAGMA synchronous");
  // NORMAL is 1; OFF (0) is already below it.
  if (!level || *level <= 1) return;
  // The old level is remembered only if the change succeeded, so the destructor never restores
  // something that was not lowered. From FULL, which is 2, the connection goes to 1 and later back
  // to 2.
  if (conn_.exec("PRAGMA synchronous = NORMAL;")) restore_ = *level;
}

DerivedRowsSync::~DerivedRowsSync() {
  if (!restore_) return;
  // Only outside a transaction can the level change back; a transaction still open here is
  // the caller's fault and is rolled back by its own guard first.
  (void)conn_.exec(fmt::format("PRAGMA synchronous = {};", *restore_));
}

// Holds back automatic checkpoints while it lives and only notes how long the log has become. The
// hook is given this object's address, so the object must stay in place until its destructor has
// replaced the hook.
DeferredCheckpoint::DeferredCheckpoint(Connection& conn) : conn_(conn) {
  // A connection has a single log hook. Where CheckpointsBeside already uses it, taking it over
  // would stop the requests to its worker, so this object stays passive and its destructor leaves
  // the hook alone.
  if (CheckpointsBeside::handed_over(conn_.get())) {
    inert_ = true;
    return;
  }
  // Read before the hook is replaced: SQLite runs its automatic checkpoint through that same hook,
  // so the setting would no longer be there afterwards.
  threshold_ = static_cast<int>(conn_.query_int64("PRAGMA wal_autocheckpoint").value_or(0));
  sqlite3_wal_hook(conn_.get(), &DeferredCheckpoint::record, this);
}

DeferredCheckpoint::~DeferredCheckpoint() {
  if (inert_) return;
  // Installing the automatic checkpoint replaces the hook again (0 leaves none).
  sqlite3_wal_autocheckpoint(conn_.get(), threshold_);
}

// SQLite passes the total number of frames in the log after a commit, so the value is overwritten
// and not added up. The hook must answer SQLITE_OK, because another code would be reported as an
// error of the commit.
int DeferredCheckpoint::record(void* self, sqlite3*, const char*, int frames) {
  static_cast<DeferredCheckpoint*>(self)->frames_ = frames;
  return SQLITE_OK;
}

// The checkpointer's thread and what it was asked. The connection is used by one thread at a
// time: `use` is held around every checkpoint, whichever thread runs it. Shared with the
// waiters of wait_until_settled, which may outlive the checkpointer.
struct CheckpointerState {
  std::mutex use;
  std::mutex state;
  std::condition_variable changed;
  // A flag and not a queue: requests that arrive while a checkpoint runs are merged into one more
  // round, which copies whatever the log holds by then.
  bool pending = false;
  // Requests made so far, and how many of them the checkpoints ended so far began after.
  uint64_t requested = 0;
  uint64_t answered = 0;
  bool running = false;
  bool stopping = false;
  // The latest failure of the worker, kept until the next request or drain takes it away, so it is
  // reported once.
  std::optional<QuorvaneError> failure;
  // Called on the worker's thread, and only when a checkpoint has copied the entire log.
  std::function<void(int)> after_whole_copy;
  std::thread worker;
};

namespace {

// Guards the one gate that all checkpointers in the process share.
std::mutex copy_gate_mutex;
WalCheckpointer::CopyGate& copy_gate_slot() {
  static WalCheckpointer::CopyGate gate;
  return gate;
}

}  // namespace

// The previous gate is handed back so that the caller can put it in place again. A worker calls
// the gate before each of its checkpoints; a direct call of checkpoint() passes it by.
WalCheckpointer::CopyGate WalCheckpointer::install_copy_gate(CopyGate gate) {
  std::lock_guard lock(copy_gate_mutex);
  return std::exchange(copy_gate_slot(), std::move(gate));
}

WalCheckpointer::WalCheckpointer(Connection conn)
    : conn_(std::move(conn)), background_(std::make_shared<CheckpointerState>()) {}

// The flag is set under the lock so that the worker cannot miss it between testing its condition
// and going to sleep. A copy already under way is finished first, and the join keeps the
// connection alive until then. The notification also releases threads waiting in drain or
// wait_until_settled.
WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(background_->state);
    background_->stopping = true;
  }
  background_->changed.notify_all();
  if (background_->worker.joinable()) background_->worker.join();
}

// A null pointer is a success that means there is nothing to do: the connection is already handed
// over, or the database has no file.
Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::beside(Connection& conn) {
  if (CheckpointsBeside::handed_over(conn.get())) return std::unique_ptr<WalCheckpointer>{};
  // In-memory and temporary databases have an empty name, and a second connection could not reach
  // their contents.
  const char* file = sqlite3_db_filename(conn.get(), "main");
  if (file == nullptr || *file == '\0') return std::unique_ptr<WalCheckpointer>{};
  auto own = Connection::open_read_write(file);
  if (!own) return fail(own.error());
  // A connection opens the file and its log only at its first read; a checkpoint before that
  // would find no log and copy nothing.
  if (auto read = own->query_int64("PRAGMA schema_version"); !read) return fail(read.error());
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(*own)));
}

// Passive mode copies what it can without waiting for readers or writers, so it may stop part-way.
// With 1200 frames in the log and 900 copied, the call succeeds but `whole` is false; an empty log
// does not count as whole either.
Status WalCheckpointer::copy(bool& whole, int& frames) {
  std::lock_guard lock(background_->use);
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
  whole = rc == SQLITE_OK && log > 0 && copied == log;
  frames = log;
  // Busy means that another connection is checkpointing at this moment. Nothing is lost, as the
  // frames stay in the log for a later round, so it is not reported as a failure. The message
  // below is read with `use` still held, so it belongs to this call.
  if (rc == SQLITE_OK || rc == SQLITE_BUSY) return {};
  return fail(QuorvaneError::database(sqlite3_errmsg(conn_.get()), sqlite3_extended_errcode(conn_.get())));
}

// Runs on the caller's own thread and waits for the worker if that is using the connection. It
// neither calls the after_whole_copy function nor counts as an answer to earlier requests.
Status WalCheckpointer::checkpoint() {
  bool whole = false;
  int frames = 0;
  return copy(whole, frames);
}

// The worker takes its copy of the function when a round begins, so a round already running still
// uses the previous one.
void WalCheckpointer::after_whole_copy(std::function<void(int frames)> then) {
  std::lock_guard lock(background_->state);
  background_->after_whole_copy = std::move(then);
}

// Returns without waiting for the checkpoint. An error returned here comes from an earlier round;
// the new request has been placed all the same.
Status WalCheckpointer::request() {
  CheckpointerState& bg = *background_;
  std::unique_lock lock(bg.state);
  // The thread starts with the first request, so a checkpointer used only through checkpoint()
  // never has one. The lambda may hold `this` and a plain reference to the state because the
  // destructor joins the thread before either goes.
  if (!bg.worker.joinable()) {
    bg.worker = std::thread([this, &bg] {
      std::unique_lock held(bg.state);
      while (true) {
        bg.changed.wait(held, [&] { return bg.pending || bg.stopping; });
        // A checkpoint only saves the log's length: one still pending at the end is dropped.
        if (bg.stopping) break;
        bg.pending = false;
        bg.running = true;
        // Only requests made before the copy starts count as answered by it. If `requested` is 5
        // here and two more arrive during the copy, `answered` becomes 5 while `requested` is 7,
        // and the pending flag brings another round.
        const uint64_t answers = bg.requested;
        const auto then = bg.after_whole_copy;
        // The copy runs without the state lock, so a commit that calls request() in the meantime
        // does not wait for the disk.
        held.unlock();
        CopyGate gate;
        {
          std::lock_guard gate_lock(copy_gate_mutex);
          gate = copy_gate_slot();
        }
        if (gate) gate();
        bool whole = false;
        int frames = 0;
        auto status = copy(whole, frames);
        // Must be called without the state lock. The function installed by CheckpointsBeside waits
        // for the shared connection, whose holder may be inside a commit hook waiting for this
        // very lock in request(). `running` is still true here, so drain also waits for the
        // function to end.
        if (status && whole && then) then(frames);
        held.lock();
        bg.running = false;
        bg.answered = answers;
        // A later failure replaces one that nobody has collected, and a later success does not
        // clear it.
        if (!status) bg.failure = status.error();
        bg.changed.notify_all();
      }
      bg.running = false;
      bg.changed.notify_all();
    });
  }
  bg.pending = true;
  ++bg.requested;
  // Taken out and cleared in one step, so the same failure is not returned by two calls.
  std::optional<QuorvaneError> failure = std::exchange(bg.failure, std::nullopt);
  lock.unlock();
  bg.changed.notify_all();
  if (failure) return fail(std::move(*failure));
  return {};
}

// Waits until the worker is idle, which can take longer than the requests made so far if others
// keep coming. The caller must not hold a lock that the after_whole_copy function needs, or both
// would wait for ever.
Status WalCheckpointer::drain() {
  CheckpointerState& bg = *background_;
  std::unique_lock lock(bg.state);
  bg.changed.wait(lock, [&] { return !(bg.pending || bg.running) || bg.stopping; });
  if (auto failure = std::exchange(bg.failure, std::nullopt)) return fail(std::move(*failure));
  return {};
}

namespace {

// The connections whose commits hand their checkpoints to a CheckpointsBeside, with the state
// of the checkpointer each hands them to.
std::mutex handed_over_mutex;
// Never destroyed: the last holder of a state may let it go on a thread that outlives main (a
// detached follow-up's), and its CheckpointsBeside then ends after the static destructors ran.
std::unordered_map<sqlite3*, std::shared_ptr<CheckpointerState>>& handed_over_map() {
  static auto* const map = new std::unordered_map<sqlite3*, std::shared_ptr<CheckpointerState>>();
  return *map;
}

}  // namespace

// The connection stays locked from reading the threshold to setting the hook, so no commit falls
// between the two. A null pointer means that SQLite goes on as before.
Result<std::unique_ptr<CheckpointsBeside>> CheckpointsBeside::install(SharedConnection& shared) {
  auto conn = shared.lock();
  auto threshold = conn->query_int64("PRAGMA wal_autocheckpoint");
  if (!threshold) return fail(threshold.error());
  // With automatic checkpoints turned off there is nothing to take over, and the connection's own
  // choice is respected.
  if (*threshold <= 0) return std::unique_ptr<CheckpointsBeside>{};
  auto checkpointer = WalCheckpointer::beside(*conn);
  if (!checkpointer) return fail(checkpointer.error());
  if (!*checkpointer) return std::unique_ptr<CheckpointsBeside>{};
  std::unique_ptr<CheckpointsBeside> beside(
      new CheckpointsBeside(shared, conn->get(), static_cast<int>(*threshold), std::move(*checkpointer)));
  // The raw pointer holds because the object is on the heap and owns the checkpointer, whose
  // destructor joins the thread that makes this call.
  beside->checkpointer_->after_whole_copy([raw = beside.get()](int frames) { raw->begin_log_again(frames); });
  {
    // Entered in the map before the hook is set, so a connection whose commits already go to the
    // worker is also known to handed_over and wait_until_settled.
    std::lock_guard lock(handed_over_mutex);
    handed_over_map()[beside->db_] = beside->checkpointer_->background_;
  }
  sqlite3_wal_hook(beside->db_, &CheckpointsBeside::committed, beside.get());
  return beside;
}

CheckpointsBeside::CheckpointsBeside(SharedConnection& shared, sqlite3* db, int threshold,
                                     std::unique_ptr<WalCheckpointer> checkpointer)
    : shared_(shared), db_(db), threshold_(threshold), checkpointer_(std::move(checkpointer)) {}

CheckpointsBeside::~CheckpointsBeside() {
  {
    // Under the lock: no commit is running the hook while it is replaced, and the
    // checkpointer's thread begins no log again after this.
    auto conn = shared_.lock();
    // Tells a begin_log_again that is waiting for this lock to give up once it gets it. The block
    // must end before the checkpointer is destroyed: that joins the worker, which may be waiting
    // for the same lock, and neither would move on.
    closing_ = true;
    sqlite3_wal_autocheckpoint(db_, threshold_);
    std::lock_guard lock(handed_over_mutex);
    handed_over_map().erase(db_);
  }
  // The checkpointer's thread ends with it; a checkpoint still pending is dropped, as the
  // log keeps every row until a later one copies it.
}

bool CheckpointsBeside::handed_over(sqlite3* db) {
  std::lock_guard lock(handed_over_mutex);
  return handed_over_map().contains(db);
}

void CheckpointsBeside::wait_until_settled(sqlite3* db) {
  // A shared copy, so the state outlives a checkpointer that ends during the wait. The map's lock
  // is let go before the wait, or installing and removing other connections would be blocked for
  // as long.
  std::shared_ptr<CheckpointerState> bg;
  {
    std::lock_guard lock(handed_over_mutex);
    if (auto found = handed_over_map().find(db); found != handed_over_map().end()) bg = found->second;
  }
  if (!bg) return;
  std::unique_lock lock(bg->state);
  // Only the checkpoints asked for so far: writers that go on asking for more while a reader
  // keeps the log from being copied whole do not keep the caller waiting.
  const uint64_t until = bg->requested;
  bg->changed.wait(lock, [&] { return bg->answered >= until || bg->stopping; });
}

// SQLite starts writing at the front of the log again only when a commit finds it fully copied and
// no reader using it. This makes such a commit at once, so the log does not keep growing from its
// old end. Every way out but success just leaves the log as it was.
void CheckpointsBeside::begin_log_again(int frames) {
  auto conn = shared_.lock();
  // A commit since the copy has begun the log again itself, or added to it.
  if (closing_ || frames_.load() != frames || !conn->autocommit()) return;
  // Read under the same lock that covers the write, so the value written back is the current one
  // and the commit changes nothing a reader could notice.
  auto version = conn->query_int64("PRAGMA user_version");
  if (!version) return;
  // Nothing this commit writes can be lost: it need not wait for the disk beyond the header's
  // flush, which SQLite makes anyway.
  const DerivedRowsSync sync(*conn);
  // Its own commit of one frame asks for no checkpoint, however low the threshold.
  restarting_ = true;
  // Clears the flag on every way out, while the connection is still locked, so the next ordinary
  // commit can ask for checkpoints again.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{restarting_};
  // If the statements stop after BEGIN, a transaction would stay open on the shared connection,
  // hence the rollback. Its result is ignored, because when BEGIN itself failed there is nothing
  // to roll back.
  if (auto begun = conn->exec(fmt::format("BEGIN IMMEDIATE; PRAGMA user_version = {}; COMMIT;", *version)); !begun) {
    (void)conn->exec("ROLLBACK");
    logging::debug("WAL log not begun again beside the writers", {{"error", begun.error().display()}});
  }
}

// Runs inside the commit, on the thread that holds the connection, so it only notes the length and
// asks the worker. The length is stored before any return, as begin_log_again compares against it.
// With a threshold of 1000, a commit that leaves 999 frames asks for nothing and one that leaves
// 1000 does.
int CheckpointsBeside::committed(void* self, sqlite3*, const char*, int frames) {
  auto* beside = static_cast<CheckpointsBeside*>(self);
  beside->frames_.store(frames);
  if (frames < beside->threshold_ || beside->restarting_) return SQLITE_OK;
  // The commit has already succeeded, so a checkpoint failure is logged and not returned.
  if (auto requested = beside->checkpointer_->request(); !requested) {
    logging::warn("WAL checkpoint beside the writers failed", {{"error", requested.error().display()}});
  }
  return SQLITE_OK;
}

TopologyWriter::TopologyWriter(Connection& conn) : conn_(conn) {}

// Prepares the text on first use and keeps the statement in its slot. Later calls ignore the text,
// so a slot must be used with one text only. A failed prepare leaves the slot empty, and the next
// call tries again.
Result<Statement*> TopologyWriter::cached(std::unique_ptr<Statement>& slot, std::string_view text) {
  if (!slot) {
    auto stmt = conn_.prepare(text);
    if (!stmt) return fail(stmt.error());
    slot = std::make_unique<Statement>(std::move(*stmt));
  }
  return slot.get();
}

// Looks the node up by identity, updates or inserts it, and reads the stored row back. These are
// separate statements without a transaction of their own, so the caller must keep other writers
// out between them. The time set by stamp_with is not used here.
Result<TopologyNode> TopologyWriter::upsert_node(const TopologyNodeUpsert& in) {
  auto find = cached(node_find_, kNodeFind);
  if (!find) return fail(find.error());
  if (auto s = rebind(**find, in.project_id, in.kind, in.name, in.qualifier); !s) return fail(s.error());
  // The id is copied out and the statement reset before the result is examined. A cached query
  // left on its row would keep its read open on the connection, even on the error path.
  auto found = first_id(**find);
  (*find)->reset();
  if (!found) return fail(found.error());
  if (*found) {
    auto update = cached(node_update_, kNodeUpdate);
    if (!update) return fail(update.error());
    // The id is bound last, as position 4. Only the source position and the attributes change; the
    // identity columns and created_at stay.
    if (auto s = rebind(**update, in.source_file, in.source_line, in.attrs_json, **found); !s) return fail(s.error());
    if (auto s = (*update)->run(); !s) return fail(s.error());
    auto read = cached(node_by_id_, kNodeById);
    if (!read) return fail(read.error());
    if (auto s = rebind(**read, **found); !s) return fail(s.error());
    auto node = one_row<TopologyNode>(**read, row_to_node);
    (*read)->reset();
    return node;
  }
  // The database gives the new row its id, which this insert does not return, so the row is read
  // back by its identity.
  auto insert = cached(node_insert_, kNodeInsert);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, in.project_id, in.kind, in.name, in.qualifier, in.source_file, in.source_line,
                      in.attrs_json);
      !s)
    return fail(s.error());
  if (auto s = (*insert)->run(); !s) return fail(s.error());
  auto read = cached(node_by_identity_, kNodeByIdentity);
  if (!read) return fail(read.error());
  if (auto s = rebind(**read, in.project_id, in.kind, in.name, in.qualifier); !s) return fail(s.error());
  auto node = one_row<TopologyNode>(**read, row_to_node);
  (*read)->reset();
  return node;
}

// Follows the same path as upsert_node, with project, both ends, relation and extractor as the
// identity.
Result<TopologyEdge> TopologyWriter::upsert_edge(const TopologyEdgeUpsert& in) {
  auto find = cached(edge_find_, kEdgeFind);
  if (!find) return fail(find.error());
  if (auto s = rebind(**find, in.project_id, in.source_id, in.target_id, in.relation, in.extractor); !s)
    return fail(s.error());
  auto found = first_id(**find);
  (*find)->reset();
  if (!found) return fail(found.error());
  // An update leaves created_at alone, so an edge seen again keeps its place in lists ordered by
  // that column.
  if (*found) {
    auto update = cached(edge_update_, kEdgeUpdate);
    if (!update) return fail(update.error());
    if (auto s = rebind(**update, in.source_file, in.source_line, in.attrs_json, **found); !s) return fail(s.error());
    if (auto s = (*update)->run(); !s) return fail(s.error());
    auto read = cached(edge_by_id_, kEdgeById);
    if (!read) return fail(read.error());
    if (auto s = rebind(**read, **found); !s) return fail(s.error());
    auto edge = one_row<TopologyEdge>(**read, row_to_edge);
    (*read)->reset();
    return edge;
  }
  auto insert = cached(edge_insert_, kEdgeInsert);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, in.project_id, in.source_id, in.target_id, in.relation, in.extractor, in.source_file,
                      in.source_line, in.attrs_json);
      !s)
    return fail(s.error());
  if (auto s = (*insert)->run(); !s) return fail(s.error());
  auto read = cached(edge_by_identity_, kEdgeByIdentity);
  if (!read) return fail(read.error());
  if (auto s = rebind(**read, in.project_id, in.source_id, in.target_id, in.relation, in.extractor); !s)
    return fail(s.error());
  auto edge = one_row<TopologyEdge>(**read, row_to_edge);
  (*read)->reset();
  return edge;
}

// Only the source position and attributes are taken from the input; its project, kind, name and
// qualifier are ignored, as the id already selects the row.
Status TopologyWriter::update_node(std::string_view id, const TopologyNodeUpsert& in) {
  return update_node(id, in.source_file, in.source_line, in.attrs_json);
}

Status TopologyWriter::update_node(std::string_view id, const std::optional<std::string>& source_file,
                                   std::optional<int64_t> source_line, std::string_view attrs_json) {
  // Each text has its own slot, so setting a stamp after some unstamped writes does not reuse the
  // wrong statement.
  auto update = stamp_ ? cached(node_update_stamped_, kNodeUpdateStamped) : cached(node_update_, kNodeUpdate);
  if (!update) return fail(update.error());
  if (auto s = rebind(**update, source_file, source_line, attrs_json, id); !s) return s;
  if (stamp_) {
    if (auto s = (*update)->bind(5, std::string_view(*stamp_)); !s) return s;
  }
  auto ran = (*update)->run();
  (*update)->reset();
  return ran;
}

// Inserts without looking first, so the caller must know that the node is not stored yet. It saves
// the lookup and the reading back, and answers only the new id.
Result<std::string> TopologyWriter::insert_node(const TopologyNodeUpsert& in) {
  auto insert = cached(node_insert_id_, kNodeInsertReturning);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, in.project_id, in.kind, in.name, in.qualifier, in.source_file, in.source_line,
                      in.attrs_json);
      !s)
    return fail(s.error());
  return returned_id(**insert);
}

Status TopologyWriter::update_edge(std::string_view id, const TopologyEdgeUpsert& in) {
  return update_edge(id, in.source_file, in.source_line, in.attrs_json);
}

// Edges carry no time of change, so a stamp has no effect here.
Status TopologyWriter::update_edge(std::string_view id, const std::optional<std::string>& source_file,
                                   std::optional<int64_t> source_line, std::string_view attrs_json) {
  auto update = cached(edge_update_, kEdgeUpdate);
  if (!update) return fail(update.error());
  if (auto s = rebind(**update, source_file, source_line, attrs_json, id); !s) return s;
  auto ran = (*update)->run();
  (*update)->reset();
  return ran;
}

Result<std::string> TopologyWriter::insert_edge(const TopologyEdgeUpsert& in) {
  auto insert = cached(edge_insert_id_, kEdgeInsertReturning);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, in.project_id, in.source_id, in.target_id, in.relation, in.extractor, in.source_file,
                      in.source_line, in.attrs_json);
      !s)
    return fail(s.error());
  return returned_id(**insert);
}

Status TopologyWriter::insert_node_as(std::string_view id, const TopologyNodeUpsert& in) {
  return insert_node_as(id, in.project_id, in.kind, in.name, in.qualifier, in.source_file, in.source_line,
                        in.attrs_json);
}

// The caller chooses the id, so edges can refer to the node without asking the database for it.
Status TopologyWriter::insert_node_as(std::string_view id, std::string_view project_id, std::string_view kind,
                                      std::string_view name, const std::optional<std::string>& qualifier,
                                      const std::optional<std::string>& source_file,
                                      std::optional<int64_t> source_line, std::string_view attrs_json) {
  auto insert = stamp_ ? cached(node_insert_as_stamped_, kNodeInsertAsStamped) : cached(node_insert_as_, kNodeInsertAs);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, id, project_id, kind, name, qualifier, source_file, source_line, attrs_json); !s) {
    return s;
  }
  // The call above filled positions 1 to 8. The single value bound here serves both time columns;
  // without a stamp, the database's defaults fill them.
  if (stamp_) {
    if (auto s = (*insert)->bind(9, std::string_view(*stamp_)); !s) return s;
  }
  auto ran = (*insert)->run();
  (*insert)->reset();
  return ran;
}

Status TopologyWriter::insert_edge_as(std::string_view id, const TopologyEdgeUpsert& in) {
  return insert_edge_as(id, in.project_id, in.source_id, in.target_id, in.relation, in.extractor, in.source_file,
                        in.source_line, in.attrs_json);
}

// Both node ids are bound as given, so the caller must already know them.
Status TopologyWriter::insert_edge_as(std::string_view id, std::string_view project_id, std::string_view source_id,
                                      std::string_view target_id, std::string_view relation,
                                      std::string_view extractor, const std::optional<std::string>& source_file,
                                      std::optional<int64_t> source_line, std::string_view attrs_json) {
  auto insert = stamp_ ? cached(edge_insert_as_stamped_, kEdgeInsertAsStamped) : cached(edge_insert_as_, kEdgeInsertAs);
  if (!insert) return fail(insert.error());
  if (auto s = rebind(**insert, id, project_id, source_id, target_id, relation, extractor, source_file, source_line,
                      attrs_json);
      !s) {
    return s;
  }
  // Position 10 and not 9, because an edge has one more identity column than a node.
  if (stamp_) {
    if (auto s = (*insert)->bind(10, std::string_view(*stamp_)); !s) return s;
  }
  auto ran = (*insert)->run();
  (*insert)->reset();
  return ran;
}

// Used from now on by update_node, insert_node_as and insert_edge_as. The text is stored as given,
// and edge lists sort created_at as text, so it should have the form that the plain update writes
// with strftime.
void TopologyWriter::stamp_with(std::string now) { stamp_ = std::move(now); }

}  // namespace quorvane::db::topology
