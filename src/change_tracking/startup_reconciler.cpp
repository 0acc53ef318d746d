/*
 * Records what changed in a project since a stored cursor, which is either the last observed
 * commit or a snapshot of the files. reconcile takes the git path when the root has a `.git` and
 * the snapshot path when it has none or the git path fails or does not apply. Each path is an
 * attempt run by settle: it reads the cursor, compares it with the present state, then writes the
 * changes and the new cursor together, but only if the cursor is still the one it read. Otherwise
 * it answers Retry and settle runs it again.
 */
#include "change_tracking/startup_reconciler.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "db/fs_snapshot.h"
#include "db/project_import.h"
#include "db/savepoint.h"
#include "db/util.h"
#include "logging/log.h"
#include "change_tracking/fs_walk.h"
#include "change_tracking/git_monitor.h"
#include "change_tracking/ignore_set.h"

namespace quorvane::change_tracking::startup_reconciler {

namespace {

namespace fs = std::filesystem;
namespace snapshot = db::fs_snapshot;

// Two tries that take the database only in short calls, then one that holds it throughout.
constexpr int kAttempts = 3;

// How one attempt ended: Retry means the cursor moved and nothing was written, NotGit that the
// snapshot path is to be used. `report` has meaning only with Done.
struct Outcome {
  enum class Kind { Done, Retry, NotGit };
  Kind kind = Kind::Done;
  ReconcileReport report;
};
using Attempt = std::function<Result<Outcome>(const WithDatabase&)>;

Outcome done(ReconcileSource source, std::optional<std::string> batch_id = std::nullopt, SyncCounts counts = {}) {
  return Outcome{Outcome::Kind::Done, ReconcileReport{source, std::move(batch_id), counts}};
}
Outcome retry() { return Outcome{Outcome::Kind::Retry, {}}; }
Outcome not_git() { return Outcome{Outcome::Kind::NotGit, {}}; }

// Runs the attempt until no cursor moved under it; the last time with the database held
// throughout, so that nothing can move.
Result<Outcome> settle(const WithDatabase& with_db, const Attempt& attempt) {
  for (int i = 1; i < kAttempts; ++i) {
    auto outcome = attempt(with_db);
    // Only a moved cursor is worth another try; an error, like a result, is answered at once.
    if (!outcome || outcome->kind != Outcome::Kind::Retry) return outcome;
  }
  Result<Outcome> last = fail_other("reconciliation did not run");
  auto held = with_db([&](db::Connection& conn) -> Status {
    // The attempt's own database calls run directly on the connection already held, instead of
    // asking with_db for it a second time from within.
    const WithDatabase reuse = [&conn](const DatabaseWork& work) { return work(conn); };
    // The result leaves through `last` and the work itself reports success, so an error of the
    // attempt is not mistaken for one of with_db.
    last = attempt(reuse);
    return {};
  });
  if (!held) return fail(held.error());
  if (last && last->kind == Outcome::Kind::Retry) return fail_other("change cursor kept moving during reconciliation");
  return last;
}

// All of the work or nothing of it, nested in the caller's transaction if there is one.
Status atomically(db::Connection& conn, const DatabaseWork& work) {
  return db::savepoint::in_unit(conn, "reconcile_write", [&]() -> Status { return work(conn); });
}

// ---- The git path --------------------------------------------------------------------------

Result<std::optional<db::project_import::RepoConnection>> read_connection(db::Connection& conn,
                                                                          const std::string& project_id) {
  return db::project_import::get_repo_connection_by_project(conn, project_id);
}

// HEAD's commit in the words reconciliation logs.
Result<std::string> head_for_reconcile(const fs::path& root) {
  auto head = git_monitor::read_head(root);
  if (head) return head;
  std::string text = head.error().display();
  if (text.starts_with("git open failed: ")) {
    // 17 is the length of "git open failed: " and of "git HEAD failed: " alike: "git open failed:
    // x" becomes "git open: x".
    text = "git open: " + text.substr(17);
  } else if (text.starts_with("git HEAD failed: ")) {
    text = "git head: " + text.substr(17);
  } else if (text == "HEAD is not a direct reference") {
    text = "HEAD is symbolic, not direct";
  }
  return fail_other(std::move(text));
}

// The database is asked for once to read the cursor and once to write, and not while git reads and
// diffs; the write therefore tests the cursor again.
Result<Outcome> git_attempt(const WithDatabase& with_db, const std::string& project_id, const fs::path& root) {
  std::optional<db::project_import::RepoConnection> connection;
  auto read = with_db([&](db::Connection& conn) -> Status {
    auto found = read_connection(conn, project_id);
    if (!found) return fail(found.error());
    connection = std::move(*found);
    return {};
  });
  if (!read) return fail(read.error());
  if (!connection) return not_git();

  auto head = head_for_reconcile(root);
  if (!head) {
    logging::warn("read HEAD failed; treating as non-git", {{"error", head.error().display()}});
    return not_git();
  }
  const std::string present = *head;
  const std::optional<std::string> prior = connection->last_observed_head;
  if (prior && *prior == present) return done(ReconcileSource::Noop);

  // Writes `work` unless the cursor moved since it was read.
  auto write = [&](const std::function<Status(db::Connection&)>& work) -> Result<bool> {
    bool settled = false;
    auto wrote = with_db([&](db::Connection& conn) -> Status {
      auto now = read_connection(conn, project_id);
      if (!now) return fail(now.error());
      // Answers false, without an error, when the project's connection is gone or another run has
      // stored a different head. Both sides are optionals, so a cursor never set matches one still
      // not set.
      if (!*now || (*now)->last_observed_head != prior) return {};
      settled = true;
      return atomically(conn, work);
    });
    if (!wrote) return fail(wrote.error());
    return settled;
  };
  auto set_head = [&](db::Connection& conn) { return db::project_import::update_last_observed_head(conn, project_id, present); };

  if (!prior) {
    auto wrote = write(set_head);
    if (!wrote) return fail(wrote.error());
    if (!*wrote) return retry();
    logging::info("git cursor seeded (first observation)", {{"head", present}});
    return done(ReconcileSource::Seed);
  }

  auto changes = git_monitor::manual_sync(root, project_id, prior);
  if (!changes) {
    // The old commit may be gone, as after a history rewrite. Keeping it would fail again at the
    // next run, so the present head replaces it and no change is reported.
    logging::warn("prior HEAD unresolvable; re-seeding", {{"error", changes.error().display()}, {"prior", *prior}});
    auto wrote = write(set_head);
    if (!wrote) return fail(wrote.error());
    if (!*wrote) return retry();
    return done(ReconcileSource::Seed);
  }
  // Different commits can hold the same tree, as after an empty commit. The head is stored all the
  // same, or the next run would do this diff again.
  if (changes->empty()) {
    auto wrote = write(set_head);
    if (!wrote) return fail(wrote.error());
    if (!*wrote) return retry();
    return done(ReconcileSource::Noop);
  }

  std::string batch_id;
  SyncCounts counts;
  // Changes and cursor are written in one unit. Were the head stored alone, the changes would be
  // lost; were the changes stored alone, the next run would ingest them again.
  auto wrote = write([&](db::Connection& conn) -> Status {
    auto id = db::util::generate_id(conn);
    if (!id) return fail(id.error());
    batch_id = std::move(*id);
    auto ingested = sync_service::ingest_raw_changes(conn, *changes, batch_id);
    if (!ingested) return fail(ingested.error());
    counts = *ingested;
    return set_head(conn);
  });
  if (!wrote) return fail(wrote.error());
  if (!*wrote) return retry();
  logging::info("git reconciliation completed",
                {{"project_id", project_id}, {"changes", counts.total}, {"head", present}});
  return done(ReconcileSource::Git, std::move(batch_id), counts);
}

// ---- The snapshot path ---------------------------------------------------------------------

// Changes whenever a row of the project's snapshot is written or removed.
Result<std::string> snapshot_fingerprint(db::Connection& conn, const std::string& project_id) {
  auto stmt = conn.prepare(
      "SELECT count(*), coalesce(max(observed_at), ''), total(mtime_ms), total(size) FROM fs_snapshot "
      "WHERE project_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind(1, project_id); !bound) return fail(bound.error());
  // An aggregate without GROUP BY gives one row even for a project with no files, so the columns
  // can be read without a test: that row prints as "0||0.0|0.0|".
  auto row = stmt->step();
  if (!row) return fail(row.error());
  std::string print;
  for (int i = 0; i < 4; ++i) {
    const auto* text = sqlite3_column_text(stmt->get(), i);
    print += text ? reinterpret_cast<const char*>(text) : "";
    print += '|';
  }
  return print;
}

// Tells whether the path lies strictly below one of the folders: `src` covers `src/a.c` but
// neither `src2/a.c` nor `src` itself. An empty name stands for the root and covers every path.
bool under_any(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (folder.empty() || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

// The tree is walked between the two database calls. Snapshot and fingerprint are read in the same
// call, so that `print` describes the very rows `stored` holds.
Result<Outcome> fs_attempt(const WithDatabase& with_db, const std::string& project_id, const fs::path& root) {
  snapshot::SnapshotMap stored;
  std::string print;
  auto read = with_db([&](db::Connection& conn) -> Status {
    auto loaded = snapshot::load_snapshot(conn, project_id);
    if (!loaded) return fail(loaded.error());
    auto fingerprint = snapshot_fingerprint(conn, project_id);
    if (!fingerprint) return fail(fingerprint.error());
    stored = std::move(*loaded);
    print = std::move(*fingerprint);
    return {};
  });
  if (!read) return fail(read.error());

  std::vector<std::string> unreadable;
  auto walked = fs_walk::walk_snapshot(root, ignore_set::build_ignore_set(root), &unreadable);
  if (!walked) return fail(walked.error());
  snapshot::SnapshotMap& present = *walked;

  auto write = [&](const DatabaseWork& work) -> Result<bool> {
    bool settled = false;
    auto wrote = with_db([&](db::Connection& conn) -> Status {
      auto now = snapshot_fingerprint(conn, project_id);
      if (!now) return fail(now.error());
      if (*now != print) return {};
      settled = true;
      return atomically(conn, work);
    });
    if (!wrote) return fail(wrote.error());
    return settled;
  };

  // What is stored below a folder that could not be listed stays as it is.
  std::vector<snapshot::SnapshotEntry> entries;
  entries.reserve(present.size());
  for (const auto& [path, entry] : present) entries.push_back(entry);
  if (!unreadable.empty()) {
    for (const auto& [path, entry] : stored) {
      // Copied into the walked map so the diff sees these files as unchanged; without that, a
      // folder that lost its read permission would have all its files reported as deleted.
      if (under_any(path, unreadable)) {
        present.emplace(path, entry);
        entries.push_back(entry);
      }
    }
  }

  // With nothing stored the tree is taken as the starting point, or each file would be reported as
  // added. With both sides empty the diff below finds nothing and answers Noop.
  if (stored.empty() && !present.empty()) {
    auto wrote = write([&](db::Connection& conn) { return snapshot::replace_snapshot(conn, project_id, entries); });
    if (!wrote) return fail(wrote.error());
    if (!*wrote) return retry();
    logging::info("fs snapshot seeded", {{"project_id", project_id}, {"files", entries.size()}});
    return done(ReconcileSource::Seed);
  }

  const auto deltas = snapshot::diff_snapshots(stored, present);
  if (deltas.empty()) return done(ReconcileSource::Noop);
  const auto changes = snapshot::deltas_to_raw_changes(project_id, root, deltas);

  std::string batch_id;
  SyncCounts counts;
  auto wrote = write([&](db::Connection& conn) -> Status {
    auto id = db::util::generate_id(conn);
    if (!id) return fail(id.error());
    batch_id = std::move(*id);
    auto ingested = sync_service::ingest_raw_changes(conn, changes, batch_id);
    if (!ingested) return fail(ingested.error());
    counts = *ingested;
    // The stored set is the one compared (its fingerprint is unchanged), so writing the
    // differences leaves exactly the walked set, without rewriting every row of a large tree.
    for (const auto& delta : deltas) {
      Status step = delta.kind == snapshot::SnapshotDelta::Kind::Deleted
                        ? snapshot::delete_entry(conn, project_id, delta.path())
                        : snapshot::upsert_entry(conn, project_id, delta.entry);
      // An error here makes the unit undo the ingested changes too, so the history and the
      // snapshot stay in step.
      if (!step) return step;
    }
    return {};
  });
  if (!wrote) return fail(wrote.error());
  if (!*wrote) return retry();
  logging::info("fs snapshot reconciliation completed",
                {{"project_id", project_id}, {"changes", counts.total}, {"files", entries.size()}});
  return done(ReconcileSource::FsSnapshot, std::move(batch_id), counts);
}

}  // namespace

std::string_view reconcile_source_name(ReconcileSource source) {
  switch (source) {
    case ReconcileSource::Git:
      return "Git";
    case ReconcileSource::FsSnapshot:
      return "FsSnapshot";
    case ReconcileSource::Seed:
      return "Seed";
    case ReconcileSource::Noop:
      return "Noop";
  }
  return "Noop";
}

void to_json(nlohmann::ordered_json& out, const ReconcileReport& report) {
  out = nlohmann::ordered_json::object();
  out["source"] = reconcile_source_name(report.source);
  // Written as null when there is no batch, so the key is there in each report.
  out["batch_id"] = report.batch_id ? nlohmann::ordered_json(*report.batch_id) : nlohmann::ordered_json(nullptr);
  out["counts"] = nlohmann::ordered_json(report.counts);
}

Result<ReconcileReport> fs_snapshot_reconcile(const WithDatabase& with_db, const std::string& project_id,
                                              const fs::path& root) {
  auto outcome = settle(with_db, [&](const WithDatabase& db) { return fs_attempt(db, project_id, root); });
  if (!outcome) return fail(outcome.error());
  // fs_attempt does not answer NotGit and settle turns a last Retry into an error, so this report
  // comes from Done.
  return outcome->report;
}

Result<ReconcileReport> reconcile(const WithDatabase& with_db, const std::string& project_id, const fs::path& root) {
  struct stat info {};
  // Any kind of `.git` counts, as a linked work tree has a file there and not a folder.
  if (::stat((root / ".git").c_str(), &info) != 0) return fs_snapshot_reconcile(with_db, project_id, root);
  auto outcome = settle(with_db, [&](const WithDatabase& db) { return git_attempt(db, project_id, root); });
  if (!outcome) {
    logging::warn("git reconciliation failed; falling back to fs snapshot", {{"error", outcome.error().display()}});
    return fs_snapshot_reconcile(with_db, project_id, root);
  }
  if (outcome->kind == Outcome::Kind::NotGit) return fs_snapshot_reconcile(with_db, project_id, root);
  return outcome->report;
}

Result<ReconcileReport> reconcile(db::Connection& conn, const std::string& project_id, const fs::path& root) {
  // Each piece of work runs at once on the caller's connection, and its writes join the caller's
  // transaction if one is open.
  const WithDatabase held = [&conn](const DatabaseWork& work) { return work(conn); };
  return reconcile(held, project_id, root);
}

}  // namespace quorvane::change_tracking::startup_reconciler
