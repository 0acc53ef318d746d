/*
 * Keeps three kinds of records: a project's repository connections, and the items and gaps found
 * by scans. Each kind has one column list and one mapper that reads by index, so list and mapper
 * change together. Creation inserts under a generated id and reads the row back, which brings in
 * the table's defaults. A scan id ties items and gaps together, and later lookups take content
 * only from items whose status is 'accepted' or 'edited'. No function opens a transaction, so a
 * caller that needs several writes to stand or fall together supplies it.
 */
#include "db/project_import.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/util.h"

namespace quorvane::db::project_import {

namespace {

// row_to_repo_connection reads these nine by index. folder_device and folder_inode are not among
// them; read_folder_identity fetches those with its own query.
constexpr std::string_view kColumns =
    "SELECT id, project_id, path, last_scanned_at, scan_status, last_observed_head, last_observed_at, created_at, "
    "updated_at FROM repo_connection";

QuorvaneError not_found(std::string_view id) {
  return QuorvaneError::not_found(fmt::format("repo_connection not found: {}", id));
}

// `where` becomes part of the SQL text while `arg` is bound as ?1, so a caller's clause must use
// exactly that one parameter. No row is an empty optional, which get_repo_connection turns into
// not-found.
Result<std::optional<RepoConnection>> read_one(Connection& conn, std::string_view where, std::string_view arg) {
  auto stmt = conn.prepare(fmt::format("{} {}", kColumns, where));
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, arg); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<RepoConnection>{};
  auto record = row_to_repo_connection(*stmt);
  if (!record) return fail(record.error());
  return std::optional<RepoConnection>(std::move(*record));
}

}  // namespace

// The three optional members are written as null when absent, so the object has the same nine keys
// for each connection.
void to_json(nlohmann::ordered_json& out, const RepoConnection& c) {
  auto optional = [](const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["id"] = c.id;
  out["project_id"] = c.project_id;
  out["path"] = c.path;
  out["last_scanned_at"] = optional(c.last_scanned_at);
  out["scan_status"] = c.scan_status;
  out["last_observed_head"] = optional(c.last_observed_head);
  out["last_observed_at"] = optional(c.last_observed_at);
  out["created_at"] = c.created_at;
  out["updated_at"] = c.updated_at;
}

// Columns 3, 5 and 6 are read as optional: a connection that has not been scanned or observed yet
// has no value there. The first column that fails ends the chain and its error is returned.
Result<RepoConnection> row_to_repo_connection(const Statement& row) {
  RepoConnection c;
  Status status;
  if (!(status = take(row.text(0), c.id)) || !(status = take(row.text(1), c.project_id)) ||
      !(status = take(row.text(2), c.path)) || !(status = take(row.optional_text(3), c.last_scanned_at)) ||
      !(status = take(row.text(4), c.scan_status)) || !(status = take(row.optional_text(5), c.last_observed_head)) ||
      !(status = take(row.optional_text(6), c.last_observed_at)) || !(status = take(row.text(7), c.created_at)) ||
      !(status = take(row.text(8), c.updated_at))) {
    return fail(status.error());
  }
  return c;
}

// Only the id, project and path are given; scan_status and the timestamps come from the table's
// defaults, so the row is read back to return them.
Result<RepoConnection> create_repo_connection(Connection& conn, std::string_view project_id, std::string_view path) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute("INSERT INTO repo_connection (id, project_id, path) VALUES (?1, ?2, ?3)", *id,
                            project_id, path);
      !s) {
    return fail(s.error());
  }
  return get_repo_connection(conn, *id);
}

Result<RepoConnection> get_repo_connection(Connection& conn, std::string_view id) {
  auto found = read_one(conn, "WHERE id = ?1", id);
  if (!found) return fail(found.error());
  if (!*found) return fail(not_found(id));
  return std::move(**found);
}

Result<std::optional<RepoConnection>> get_repo_connection_by_project(Connection& conn, std::string_view project_id) {
  // Connections made within the same millisecond share created_at; the one inserted first wins.
  return read_one(conn, "WHERE project_id = ?1 ORDER BY created_at, rowid LIMIT 1", project_id);
}

Status update_scan_status(Connection& conn, std::string_view id, std::string_view status) {
  if (auto s = conn.execute(
          "UPDATE repo_connection SET scan_status = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
          "WHERE id = ?2",
          status, id);
      !s) {
    return s;
  }
  // SQLite counts a matched row as changed even when the new value equals the old. Zero therefore
  // means that no row has this id, and setting the same status again still succeeds.
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

Status update_last_scanned(Connection& conn, std::string_view id) {
  if (auto s = conn.execute(
          "UPDATE repo_connection SET last_scanned_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
          "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
          id);
      !s) {
    return s;
  }
  if (conn.changes() == 0) return fail(not_found(id));
  return {};
}

// Goes by project id and so updates all of the project's connections. The row count is not
// checked: a project without a connection ends in success with nothing written.
Status update_last_observed_head(Connection& conn, std::string_view project_id, std::string_view head) {
  return conn.execute(
      "UPDATE repo_connection SET last_observed_head = ?1, last_observed_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
      "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE project_id = ?2",
      head, project_id);
}

// Returns how many connections really moved. The `path <> ?1` test leaves out those already there,
// so their updated_at stays too: with connections at /a and /b, moving the project to /b returns
// 1, and a second call returns 0.
Result<std::size_t> set_repo_connection_path(Connection& conn, std::string_view project_id, std::string_view path) {
  auto moved = conn.execute(
      "UPDATE repo_connection SET path = ?1, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
      "WHERE project_id = ?2 AND path <> ?1",
      path, project_id);
  if (!moved) return fail(moved.error());
  return static_cast<std::size_t>(conn.changes());
}

// Writes to all of the project's connections. Without an identity both columns become NULL, which
// read_folder_identity reports as none. An inode of 18446744073709551615 is stored as -1 and cast
// back to the same number on reading. updated_at is left as it was.
Status record_folder_identity(Connection& conn, std::string_view project_id,
                              const std::optional<core::folder_identity::FolderIdentity>& identity) {
  // Inode and device numbers are unsigned 64-bit; they are kept bit for bit in the signed column.
  std::optional<int64_t> device;
  std::optional<int64_t> inode;
  if (identity) {
    device = static_cast<int64_t>(identity->device);
    inode = static_cast<int64_t>(identity->inode);
  }
  return conn.execute("UPDATE repo_connection SET folder_device = ?1, folder_inode = ?2 WHERE project_id = ?3", device,
                      inode, project_id);
}

Result<std::optional<core::folder_identity::FolderIdentity>> read_folder_identity(Connection& conn,
                                                                                  std::string_view project_id) {
  auto stmt = conn.prepare(
      "SELECT folder_device, folder_inode FROM repo_connection WHERE project_id = ?1 ORDER BY created_at, rowid LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  using Identity = core::folder_identity::FolderIdentity;
  if (!*row) return std::optional<Identity>();
  auto device = stmt->optional_int64(0);
  if (!device) return fail(device.error());
  auto inode = stmt->optional_int64(1);
  if (!inode) return fail(inode.error());
  // Device and inode identify a folder only as a pair, so one NULL is enough to report none, the
  // same answer as for a project without a connection.
  if (!*device || !*inode) return std::optional<Identity>();
  return std::optional<Identity>(Identity{static_cast<uint64_t>(**device), static_cast<uint64_t>(**inode)});
}

// The inner query picks one rowid per project before the empty-path test applies. A project whose
// oldest connection has an empty path is thus left out, even if a later connection has one.
Result<std::vector<ConnectedFolder>> list_connected_folders(Connection& conn) {
  // The oldest connection of each project, as get_repo_connection_by_project picks it.
  return read_rows(
      conn,
      "SELECT r.project_id, r.path FROM repo_connection r WHERE r.rowid = (SELECT o.rowid FROM repo_connection o "
      "WHERE o.project_id = r.project_id ORDER BY o.created_at, o.rowid LIMIT 1) AND r.path <> '' "
      "ORDER BY r.project_id",
      [](const Statement& row) -> Result<ConnectedFolder> {
        ConnectedFolder folder;
        if (auto s = take(row.text(0), folder.project_id); !s) return fail(s.error());
        if (auto s = take(row.text(1), folder.path); !s) return fail(s.error());
        return folder;
      });
}

namespace {

// Matches row_to_ingestion_item by index. scope_level and scope_name stand last, at 13 and 14,
// after the timestamps, although to_json writes them before.
constexpr std::string_view kItemColumns =
    "SELECT id, project_id, scan_id, pass, category, source_path, title, content, confidence, status, change_type, "
    "created_at, updated_at, scope_level, scope_name FROM ingestion_item";
constexpr std::string_view kGapColumns =
    "SELECT id, project_id, scan_id, category, description, suggested_sources, selected, processed_at, created_at, "
    "updated_at FROM ingestion_gap";
// Formatted into the statements as an SQL expression; a bound parameter would store the text
// itself.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

QuorvaneError row_not_found(std::string_view table, std::string_view id) {
  return QuorvaneError::not_found(fmt::format("{} not found: {}", table, id));
}

Result<IngestionItem> insert_item(Connection& conn, const NewIngestionItem& item,
                                  std::optional<std::string_view> change_type) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  Status stored;
  // Without a change type the column is left out of the INSERT so that the table's default
  // applies. Binding an empty optional would ask for NULL instead, and row_to_ingestion_item reads
  // that column as plain text. status is left to its default in both forms.
  if (change_type) {
    stored = conn.execute(
        "INSERT INTO ingestion_item (id, project_id, scan_id, pass, category, source_path, title, content, "
        "confidence, change_type, scope_level, scope_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        *id, item.project_id, item.scan_id, item.pass, item.category, item.source_path, item.title, item.content,
        item.confidence, *change_type, item.scope_level, item.scope_name);
  } else {
    stored = conn.execute(
        "INSERT INTO ingestion_item (id, project_id, scan_id, pass, category, source_path, title, content, "
        "confidence, scope_level, scope_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
        *id, item.project_id, item.scan_id, item.pass, item.category, item.source_path, item.title, item.content,
        item.confidence, item.scope_level, item.scope_name);
  }
  if (!stored) return fail(stored.error());
  return get_ingestion_item(conn, *id);
}

// The caller's execute() is an argument and has finished by the time this body runs, so changes()
// still refers to that statement. A failed statement is returned before the count is read, since
// the count would then say nothing about it.
Status expect_changed(Connection& conn, Status status, std::string_view table, std::string_view id) {
  if (!status) return status;
  if (conn.changes() == 0) return fail(row_not_found(table, id));
  return {};
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const IngestionItem& item) {
  out = nlohmann::ordered_json::object();
  out["id"] = item.id;
  out["project_id"] = item.project_id;
  out["scan_id"] = item.scan_id;
  out["pass"] = item.pass;
  out["category"] = item.category;
  out["source_path"] = item.source_path;
  out["title"] = item.title;
  out["content"] = item.content;
  out["confidence"] = item.confidence;
  out["status"] = item.status;
  out["change_type"] = item.change_type;
  out["scope_level"] = item.scope_level;
  out["scope_name"] = item.scope_name;
  out["created_at"] = item.created_at;
  out["updated_at"] = item.updated_at;
}

void to_json(nlohmann::ordered_json& out, const IngestionGap& gap) {
  out = nlohmann::ordered_json::object();
  out["id"] = gap.id;
  out["project_id"] = gap.project_id;
  out["scan_id"] = gap.scan_id;
  out["category"] = gap.category;
  out["description"] = gap.description;
  out["suggested_sources"] = gap.suggested_sources;
  // Goes out as the integer that was read from the column, not as a JSON boolean.
  out["selected"] = gap.selected;
  out["processed_at"] = gap.processed_at ? nlohmann::ordered_json(*gap.processed_at) : nlohmann::ordered_json(nullptr);
  out["created_at"] = gap.created_at;
  out["updated_at"] = gap.updated_at;
}

Result<IngestionItem> row_to_ingestion_item(const Statement& row) {
  IngestionItem item;
  Status s;
  // The indices follow kItemColumns and not the key order of to_json. Most neighbours are text, so
  // two swapped indices would fill the wrong members without an error.
  if (!(s = take(row.text(0), item.id)) || !(s = take(row.text(1), item.project_id)) ||
      !(s = take(row.text(2), item.scan_id)) || !(s = take(row.int64(3), item.pass)) ||
      !(s = take(row.text(4), item.category)) || !(s = take(row.text(5), item.source_path)) ||
      !(s = take(row.text(6), item.title)) || !(s = take(row.text(7), item.content)) ||
      !(s = take(row.real(8), item.confidence)) || !(s = take(row.text(9), item.status)) ||
      !(s = take(row.text(10), item.change_type)) || !(s = take(row.text(11), item.created_at)) ||
      !(s = take(row.text(12), item.updated_at)) || !(s = take(row.text(13), item.scope_level)) ||
      !(s = take(row.text(14), item.scope_name))) {
    return fail(s.error());
  }
  return item;
}

Result<IngestionGap> row_to_ingestion_gap(const Statement& row) {
  IngestionGap gap;
  Status s;
  if (!(s = take(row.text(0), gap.id)) || !(s = take(row.text(1), gap.project_id)) ||
      !(s = take(row.text(2), gap.scan_id)) || !(s = take(row.text(3), gap.category)) ||
      !(s = take(row.text(4), gap.description)) || !(s = take(row.text(5), gap.suggested_sources)) ||
      !(s = take(row.int64(6), gap.selected)) || !(s = take(row.optional_text(7), gap.processed_at)) ||
      !(s = take(row.text(8), gap.created_at)) || !(s = take(row.text(9), gap.updated_at))) {
    return fail(s.error());
  }
  return gap;
}

Result<IngestionItem> create_ingestion_item(Connection& conn, const NewIngestionItem& item) {
  return insert_item(conn, item, std::nullopt);
}

Result<IngestionItem> create_ingestion_item_with_change_type(Connection& conn, const NewIngestionItem& item,
                                                             std::string_view change_type) {
  return insert_item(conn, item, change_type);
}

// read_rows returns a vector, so a missing id shows up as an empty one and has to be caught before
// front() is used.
Result<IngestionItem> get_ingestion_item(Connection& conn, std::string_view id) {
  auto rows = read_rows(conn, fmt::format("{} WHERE id = ?1", kItemColumns), row_to_ingestion_item, id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(row_not_found("ingestion_item", id));
  return std::move(rows->front());
}

// Without a status, items of every status are returned. rowid settles equal created_at values,
// which keeps the order stable for items stored within the same millisecond.
Result<std::vector<IngestionItem>> list_ingestion_items(Connection& conn, std::string_view scan_id,
                                                        const std::optional<std::string>& status) {
  if (status) {
    return read_rows(conn, fmt::format("{} WHERE scan_id = ?1 AND status = ?2 ORDER BY created_at, rowid", kItemColumns),
                     row_to_ingestion_item, scan_id, *status);
  }
  return read_rows(conn, fmt::format("{} WHERE scan_id = ?1 ORDER BY created_at, rowid", kItemColumns),
                   row_to_ingestion_item, scan_id);
}

// With `edited` the content is replaced together with the status in one statement; without it the
// content stays. An empty string counts as given and empties the content. The status text is
// stored as passed, and the lookups below find only 'accepted' and 'edited'.
Status update_ingestion_item_status(Connection& conn, std::string_view id, std::string_view status,
                                    const std::optional<std::string>& edited) {
  if (edited) {
    return expect_changed(
        conn,
        conn.execute(fmt::format("UPDATE ingestion_item SET status = ?1, content = ?2, updated_at = {} WHERE id = ?3", kNow),
                     status, *edited, id),
        "ingestion_item", id);
  }
  return expect_changed(
      conn, conn.execute(fmt::format("UPDATE ingestion_item SET status = ?1, updated_at = {} WHERE id = ?2", kNow), status, id),
      "ingestion_item", id);
}

Status update_ingestion_item_scope(Connection& conn, std::string_view id, std::string_view scope_level,
                                   std::string_view scope_name) {
  return expect_changed(
      conn,
      conn.execute(
          fmt::format("UPDATE ingestion_item SET scope_level = ?1, scope_name = ?2, updated_at = {} WHERE id = ?3", kNow),
          scope_level, scope_name, id),
      "ingestion_item", id);
}

// Removes only items still 'pending', over all scans of the project; items with another status
// stay. Returns the number deleted, and 0 is a normal result.
Result<int64_t> delete_pending_ingestion_items(Connection& conn, std::string_view project_id) {
  if (auto s = conn.execute("DELETE FROM ingestion_item WHERE project_id = ?1 AND status = 'pending'", project_id); !s) {
    return fail(s.error());
  }
  return static_cast<int64_t>(conn.changes());
}

Result<IngestionGap> create_ingestion_gap(Connection& conn, std::string_view project_id, std::string_view scan_id,
                                          std::string_view category, std::string_view description,
                                          std::string_view suggested_sources) {
  auto id = util::generate_id(conn);
  if (!id) return fail(id.error());
  if (auto s = conn.execute(
          "INSERT INTO ingestion_gap (id, project_id, scan_id, category, description, suggested_sources) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          *id, project_id, scan_id, category, description, suggested_sources);
      !s) {
    return fail(s.error());
  }
  // Reads the new row back for selected, processed_at and the timestamps, which the INSERT leaves
  // to the table's defaults.
  auto rows = read_rows(conn, fmt::format("{} WHERE id = ?1", kGapColumns), row_to_ingestion_gap, *id);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return fail(row_not_found("ingestion_gap", *id));
  return std::move(rows->front());
}

Result<std::vector<IngestionGap>> list_ingestion_gaps(Connection& conn, std::string_view scan_id) {
  return read_rows(conn, fmt::format("{} WHERE scan_id = ?1 ORDER BY created_at, rowid", kGapColumns),
                   row_to_ingestion_gap, scan_id);
}

// Unlike the deletion of items, this has no status condition: selected and processed gaps go as
// well.
Result<int64_t> delete_ingestion_gaps_for_project(Connection& conn, std::string_view project_id) {
  if (auto s = conn.execute("DELETE FROM ingestion_gap WHERE project_id = ?1", project_id); !s) return fail(s.error());
  return static_cast<int64_t>(conn.changes());
}

// Replaces the scan's selection: all its gaps are cleared first, then the listed ones are set.
// With a and b selected, passing b and c leaves b and c. An empty list selects none, and clearing
// after the loop would undo it. An id that is unknown or belongs to another scan matches no row
// and is passed over. Each id is its own statement, so an error midway keeps the earlier changes
// unless the caller holds a transaction.
Status select_ingestion_gaps(Connection& conn, std::string_view scan_id, const std::vector<std::string>& gap_ids) {
  if (auto s = conn.execute(fmt::format("UPDATE ingestion_gap SET selected = 0, updated_at = {} WHERE scan_id = ?1", kNow),
                            scan_id);
      !s) {
    return s;
  }
  for (const auto& id : gap_ids) {
    if (auto s = conn.execute(
            fmt::format("UPDATE ingestion_gap SET selected = 1, updated_at = {} WHERE id = ?1 AND scan_id = ?2", kNow),
            id, scan_id);
        !s) {
      return s;
    }
  }
  return {};
}

// The IS NULL condition keeps the first processing time: a second call changes nothing and still
// succeeds, as does an unknown id. {0} puts the same expression in twice, and SQLite holds 'now'
// constant within one statement step, so both columns get the same time.
Status mark_ingestion_gap_processed(Connection& conn, std::string_view id) {
  return conn.execute(
      fmt::format("UPDATE ingestion_gap SET processed_at = {0}, updated_at = {0} WHERE id = ?1 AND processed_at IS NULL",
                  kNow),
      id);
}

// Looks at items and gaps together, so a scan that produced only gaps is found too. The scan of
// the newest row wins; a project with neither gives none.
Result<std::optional<std::string>> latest_scan_id(Connection& conn, std::string_view project_id) {
  return conn.query_optional_text(
      "SELECT scan_id FROM (SELECT scan_id, created_at FROM ingestion_item WHERE project_id = ?1 UNION ALL "
      "SELECT scan_id, created_at FROM ingestion_gap WHERE project_id = ?1) ORDER BY created_at DESC LIMIT 1",
      project_id);
}

// UNION, unlike UNION ALL, drops repeats, so each project appears once however many items and gaps
// the scan left in it. ORDER BY 1 sorts the combined result by project id.
Result<std::vector<std::string>> scan_project_ids(Connection& conn, std::string_view scan_id) {
  return read_rows(
      conn,
      "SELECT project_id FROM ingestion_item WHERE scan_id = ?1 UNION SELECT project_id FROM ingestion_gap "
      "WHERE scan_id = ?1 ORDER BY 1",
      [](Statement& row) { return row.text(0); }, scan_id);
}

// Only the column is lowered here, so `lower_path` must arrive in lower case: "docs/readme.md"
// finds "Docs/README.md", but "Docs/README.md" finds nothing. SQLite's built-in LOWER changes
// ASCII letters only, and the caller's lowering has to agree with that.
Result<std::optional<std::string>> find_reviewed_content_by_lower_path(Connection& conn, std::string_view project_id,
                                                                       std::string_view lower_path) {
  return conn.query_optional_text(
      "SELECT content FROM ingestion_item WHERE project_id = ?1 AND LOWER(source_path) = ?2 "
      "AND status IN ('accepted', 'edited') LIMIT 1",
      project_id, lower_path);
}

// The same lookup with the path compared as written, for callers that need the letter case to
// match.
Result<std::optional<std::string>> find_reviewed_content_by_path(Connection& conn, std::string_view project_id,
                                                                 std::string_view path) {
  return conn.query_optional_text(
      "SELECT content FROM ingestion_item WHERE project_id = ?1 AND source_path = ?2 "
      "AND status IN ('accepted', 'edited') LIMIT 1",
      project_id, path);
}

// Each pattern tests only the end of the lowered path, so the file is found in any folder:
// "sub/CLAUDE.md" matches '%claude.md'. A path with several reviewed items is listed once per
// item, in the order they were stored.
Result<std::vector<std::string>> list_reviewed_instruction_doc_paths(Connection& conn, std::string_view project_id) {
  // The name conditions stay inside their parentheses: without them an OR would reach past the
  // project and status filters to every project's findings.
  return read_rows(
      conn,
      "SELECT source_path FROM ingestion_item WHERE project_id = ?1 AND status IN ('accepted', 'edited') "
      "AND category = 'doc' AND (LOWER(source_path) LIKE '%claude.md' OR LOWER(source_path) LIKE '%agents.md' "
      "OR LOWER(source_path) LIKE '%gemini.md' OR LOWER(source_path) LIKE '%copilot.md') "
      "ORDER BY created_at, rowid",
      [](Statement& row) { return row.text(0); }, project_id);
}

}  // namespace quorvane::db::project_import
