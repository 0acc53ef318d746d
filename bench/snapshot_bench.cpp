// Whole-state snapshots and restores of a large project, against floors of the same work done
// with plain SQL.
//
//   snapshot_bench [--runs R] [--scale S]...
//
// For each scale S (default 0.1 and 1) it writes, in a scratch folder removed at the end, one
// project with 10,000 x S context nodes (400-byte contents), 20,000 x S file mappings,
// 10,000 x S edges, 500 x S tasks in 10 phases, 50 x S decisions and 20 hooks, plus a small
// second project, and indexes it for search. Then, best and median of R runs (default 5):
//
//   snapshot        collect the ProjectState document and store it in the version database: what
//                   an automatic or milestone snapshot adds to the write that brings it about,
//                   all of it with the main database's lock held
//   parts snapshot  the same state as the application takes it: collected as shared parts, the
//                   new parts kept in short transactions as they are cut, then the row stored;
//                   the first run keeps every part, the later ones find them kept (nothing
//                   changed), as an automatic snapshot of an unchanged state does
//   snapshot floor  read every row of the eight planning tables with one SELECT per table and
//                   write them all as one JSON text
//   restore (same)  the rollback route's work when the state has not changed since: read the
//                   snapshot (version lock only), parse its document (no lock), restore it
//                   (main and version locks held: the "main lock" column)
//   restore (gone)  the same after the project has been deleted: every row inserted afresh
//   restore floor   insert the project's rows, as read before, with plain INSERTs into an empty
//                   database of the same schema, then index it for search, in one transaction
//   project delete  deleting the project (before each "gone" restore): the schema's cascades and
//                   search-index triggers, not part of either restore measured here
//
// Every write is measured on the files on disk (WAL, as the application opens them). It also
// prints the document's size and the growth of the resident set's peak over each scale's runs.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/auto_snapshot.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/hook.h"
#include "db/open.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/rollback.h"
#include "db/search.h"
#include "db/task.h"
#include "db/version.h"
#include "logging/log.h"

namespace {

namespace fs = std::filesystem;
namespace db = quorvane::db;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "snapshot_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(quorvane::Result<T> result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().display()));
  return std::move(*result);
}

void must(const quorvane::Status& status, const char* what) {
  if (!status) die(fmt::format("{}: {}", what, status.error().display()));
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Sizes {
  int nodes, mappings, edges, tasks, phases, decisions, hooks;
};

Sizes sizes_at(double scale) {
  auto at = [scale](int n) { return std::max(1, static_cast<int>(n * scale)); };
  return {at(10000), at(20000), at(10000), at(500), 10, at(50), 20};
}

// The big project and a small neighbour, written in one transaction and indexed for search.
std::string seed(db::Connection& conn, const Sizes& s) {
  must(conn.exec("BEGIN"), "begin");
  const std::string project = must(db::project::create_project(conn, "Large", "a large graph"), "project").id;
  const std::string other = must(db::project::create_project(conn, "Small", "a neighbour"), "project").id;
  std::vector<std::string> phases, tasks;
  for (int p = 0; p < s.phases; ++p) {
    phases.push_back(must(db::phase::create_phase(conn, {.project_id = project, .name = fmt::format("Phase {}", p),
                                                         .phase_order = p + 1}),
                          "phase")
                         .id);
  }
  for (int t = 0; t < s.tasks; ++t) {
    tasks.push_back(must(db::task::create_task(conn, {.phase_id = phases[t % phases.size()],
                                                      .name = fmt::format("Task {}", t),
                                                      .spec = std::string(200, 't')}),
                         "task")
                        .id);
  }
  for (int d = 0; d < s.decisions; ++d) {
    must(db::decision::create_decision(conn, {.project_id = project,
                                              .task_id = tasks[d % tasks.size()],
                                              .decision = fmt::format("Decision {}", d),
                                              .rationale = std::string(200, 'r'),
                                              .made_by = "user"}),
         "decision");
  }
  for (int h = 0; h < s.hooks; ++h) {
    const std::string name = fmt::format("Hook {}", h);
    must(db::hook::create_hook(conn, {.project_id = project, .name = name, .trigger_event = "stop",
                                      .action = "echo checked", .priority = h}),
         "hook");
  }
  const std::string content(400, 'x');
  std::vector<std::string> nodes;
  nodes.reserve(s.nodes);
  for (int n = 0; n < s.nodes; ++n) {
    const std::string name = fmt::format("Rule {}", n), scope = fmt::format("area{}", n % 50);
    nodes.push_back(must(db::context_node::create_context_node(
                             conn, {.project_id = project, .name = name, .type = n % 2 ? "rule" : "spec",
                                    .scope_level = "feature", .scope_name = scope, .content = content}),
                         "node")
                        .id);
  }
  for (int m = 0; m < s.mappings; ++m) {
    must(db::file_mapping::create_file_mapping(conn, project, fmt::format("src/area{}/m{}/**", m % 50, m),
                                               nodes[m % nodes.size()]),
         "mapping");
  }
  for (int e = 0; e < s.edges; ++e) {
    const auto& from = nodes[e % nodes.size()];
    const auto& to = nodes[(static_cast<size_t>(e) * 7 + 1) % nodes.size()];
    if (from != to) must(db::context_edge::create_context_edge(conn, from, to, "depends_on"), "edge");
  }
  const std::string small_node = must(db::context_node::create_context_node(
                                          conn, {.project_id = other, .name = "Style", .type = "standard",
                                                 .scope_level = "project", .scope_name = "", .content = "tabs"}),
                                      "node")
                                     .id;
  must(db::file_mapping::create_file_mapping(conn, other, "**/*.css", small_node), "mapping");
  must(conn.exec("COMMIT"), "commit");
  must(db::search::reindex_project(conn, project), "index");
  must(db::search::reindex_project(conn, other), "index");
  return project;
}

// One row of any table, every column as SQLite holds it.
struct Cell {
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};
using Row = std::vector<Cell>;

Row read_row(sqlite3_stmt* stmt) {
  Row row(sqlite3_column_count(stmt));
  for (int i = 0; i < static_cast<int>(row.size()); ++i) {
    row[i].type = sqlite3_column_type(stmt, i);
    if (row[i].type == SQLITE_INTEGER) row[i].integer = sqlite3_column_int64(stmt, i);
    if (row[i].type == SQLITE_FLOAT) row[i].real = sqlite3_column_double(stmt, i);
    if (row[i].type == SQLITE_TEXT || row[i].type == SQLITE_BLOB) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row[i].text.assign(text, sqlite3_column_bytes(stmt, i));
    }
  }
  return row;
}

// The eight planning tables in the order their rows can be inserted, each with the selection
// of one project's rows.
struct PlanningTable {
  const char* name;
  const char* rows_of_project;  // ?1 the project id
};
constexpr PlanningTable kPlanningTables[] = {
    {"project", "SELECT * FROM project WHERE id = ?1"},
    {"phase", "SELECT * FROM phase WHERE project_id = ?1"},
    {"task", "SELECT t.* FROM task t JOIN phase p ON p.id = t.phase_id WHERE p.project_id = ?1"},
    {"decision_log", "SELECT * FROM decision_log WHERE project_id = ?1"},
    {"hook", "SELECT * FROM hook WHERE project_id = ?1"},
    {"context_node", "SELECT * FROM context_node WHERE project_id = ?1"},
    {"context_edge",
     "SELECT e.* FROM context_edge e JOIN context_node n ON n.id = e.source_node_id WHERE n.project_id = ?1"},
    {"file_mapping", "SELECT * FROM file_mapping WHERE project_id = ?1"},
};

std::vector<std::vector<Row>> read_planning_rows(db::Connection& conn, const std::string& project) {
  std::vector<std::vector<Row>> tables;
  for (const auto& table : kPlanningTables) {
    auto stmt = must(conn.prepare(table.rows_of_project), "select");
    must(stmt.bind(1, project), "bind");
    std::vector<Row> rows;
    while (must(stmt.step(), "step")) rows.push_back(read_row(stmt.get()));
    tables.push_back(std::move(rows));
  }
  return tables;
}

// The floor of a snapshot: every row of the eight tables read once and written as JSON.
size_t read_every_planning_row(db::Connection& conn) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& table : kPlanningTables) {
    auto stmt = must(conn.prepare(fmt::format("SELECT * FROM {}", table.name)), "select");
    nlohmann::json rows = nlohmann::json::array();
    while (must(stmt.step(), "step")) {
      nlohmann::json row = nlohmann::json::array();
      for (const auto& cell : read_row(stmt.get())) {
        if (cell.type == SQLITE_INTEGER) row.push_back(cell.integer);
        else if (cell.type == SQLITE_FLOAT) row.push_back(cell.real);
        else if (cell.type == SQLITE_NULL) row.push_back(nullptr);
        else row.push_back(cell.text);
      }
      rows.push_back(std::move(row));
    }
    document[table.name] = std::move(rows);
  }
  return document.dump().size();
}

// The floor of a restore: the project's rows inserted as they were read into a database that
// lacks them, then indexed for search; rolled back so that every run starts from the same state.
void reinsert_plainly(db::Connection& conn, const std::string& project, const std::vector<std::vector<Row>>& rows) {
  must(conn.exec("BEGIN"), "begin");
  for (size_t t = 0; t < rows.size(); ++t) {
    if (rows[t].empty()) continue;
    std::string marks;
    for (size_t c = 0; c < rows[t][0].size(); ++c) marks += c ? ", ?" : "?";
    auto insert = must(conn.prepare(fmt::format("INSERT INTO {} VALUES ({})", kPlanningTables[t].name, marks)), "insert");
    for (const auto& row : rows[t]) {
      sqlite3_reset(insert.get());
      for (size_t c = 0; c < row.size(); ++c) {
        const int index = static_cast<int>(c) + 1;
        switch (row[c].type) {
          case SQLITE_INTEGER: sqlite3_bind_int64(insert.get(), index, row[c].integer); break;
          case SQLITE_FLOAT: sqlite3_bind_double(insert.get(), index, row[c].real); break;
          case SQLITE_NULL: sqlite3_bind_null(insert.get(), index); break;
          default:
            sqlite3_bind_text(insert.get(), index, row[c].text.data(), static_cast<int>(row[c].text.size()),
                              SQLITE_STATIC);
        }
      }
      if (sqlite3_step(insert.get()) != SQLITE_DONE) die(sqlite3_errmsg(conn.get()));
    }
  }
  must(db::search::reindex_project(conn, project), "index");
  must(conn.exec("ROLLBACK"), "rollback");
}

struct Timing {
  std::vector<double> total, main_lock;
};

double best(std::vector<double> v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* label, const std::vector<double>& total, const std::vector<double>& main_lock) {
  std::printf("  %-16s %10.1f %10.1f %12.1f %12.1f\n", label, best(total), median(total), best(main_lock),
              median(main_lock));
}

void run_scale(const fs::path& folder, double scale, int runs) {
  const Sizes s = sizes_at(scale);
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto main_db = must(db::open(folder / "quorvane.db"), "open main");
  auto version_db = must(db::open_version(folder / "quorvane.version.db"), "open version");
  auto empty_db = must(db::open(folder / "empty.db"), "open empty");
  const std::string project = seed(main_db, s);
  std::printf("\nscale %.1f: %d nodes, %d mappings, %d edges, %d tasks, %d phases, %d decisions, %d hooks\n", scale,
              s.nodes, s.mappings, s.edges, s.tasks, s.phases, s.decisions, s.hooks);

  const auto planning_rows = read_planning_rows(main_db, project);
  const long rss_before = status_kib("VmRSS:");
  reset_peak_rss();

  Timing snapshot, parts_first, parts_again, snapshot_floor, same, gone, restore_floor, project_delete;
  int64_t snapshot_id = 0;
  size_t document_bytes = 0;
  for (int r = 0; r < runs; ++r) {
    // Snapshot: both locks are held by the writer whose events bring it about.
    auto start = Clock::now();
    const std::string document = must(db::auto_snapshot::collect_project_state(main_db), "collect");
    snapshot_id = must(db::version::create_snapshot(version_db, document, "manual", std::nullopt), "store");
    snapshot.total.push_back(ms_since(start));
    snapshot.main_lock.push_back(snapshot.total.back());
    document_bytes = document.size();

    // As the application takes it: new parts kept batch by batch, each batch in a transaction.
    auto keep = [&version_db](std::vector<db::snapshot_store::Part>& parts) {
      must(version_db.exec("BEGIN"), "begin");
      auto kept = db::snapshot_store::keep_parts(version_db, parts);
      must(version_db.exec("COMMIT"), "commit");
      return kept;
    };
    for (Timing* timing : {&parts_first, &parts_again}) {
      if (timing == &parts_first) must(version_db.exec("DELETE FROM spec_snapshot_part"), "forget the parts");
      start = Clock::now();
      const std::string list = must(db::auto_snapshot::collect_parts(main_db, keep), "collect parts");
      must(db::auto_snapshot::store_parts_snapshot(version_db, list, "auto", std::nullopt, false), "store parts");
      timing->total.push_back(ms_since(start));
      timing->main_lock.push_back(0);
    }

    start = Clock::now();
    if (read_every_planning_row(main_db) == 0) die("no rows");
    snapshot_floor.total.push_back(ms_since(start));
    snapshot_floor.main_lock.push_back(snapshot_floor.total.back());

    // Restore as the route runs it: fetch (version lock), parse (no lock), restore (both locks).
    for (Timing* timing : {&same, &gone}) {
      if (timing == &gone) {
        start = Clock::now();
        must(db::project::delete_project(main_db, project), "delete");
        project_delete.total.push_back(ms_since(start));
        project_delete.main_lock.push_back(project_delete.total.back());
      }
      start = Clock::now();
      const auto stored = must(db::version::get_snapshot(version_db, snapshot_id), "fetch");
      const auto state = must(db::rollback::parse_project_state(stored.project_state), "parse");
      const auto locked = Clock::now();
      must(db::rollback::restore_project_state(main_db, version_db, snapshot_id, state), "restore");
      timing->main_lock.push_back(ms_since(locked));
      timing->total.push_back(ms_since(start));
    }

    start = Clock::now();
    reinsert_plainly(empty_db, project, planning_rows);
    restore_floor.total.push_back(ms_since(start));
    restore_floor.main_lock.push_back(restore_floor.total.back());
  }

  std::printf("  document: %.1f MiB\n", document_bytes / (1024.0 * 1024.0));
  std::printf("  %-16s %10s %10s %12s %12s   (ms, %d runs)\n", "", "best", "median", "lock best", "lock median",
              runs);
  print("snapshot", snapshot.total, snapshot.main_lock);
  print("parts, first", parts_first.total, parts_first.main_lock);
  print("parts, again", parts_again.total, parts_again.main_lock);
  print("snapshot floor", snapshot_floor.total, snapshot_floor.main_lock);
  print("restore (same)", same.total, same.main_lock);
  print("restore (gone)", gone.total, gone.main_lock);
  print("restore floor", restore_floor.total, restore_floor.main_lock);
  print("project delete", project_delete.total, project_delete.main_lock);
  std::printf("  ratios (median): parts snapshot first %.2fx, again %.2fx the floor\n",
              median(parts_first.total) / median(snapshot_floor.total),
              median(parts_again.total) / median(snapshot_floor.total));
  std::printf("  ratios (median): snapshot %.2fx its floor; restore same %.2fx, gone %.2fx the floor\n",
              median(snapshot.total) / median(snapshot_floor.total), median(same.total) / median(restore_floor.total),
              median(gone.total) / median(restore_floor.total));
  std::printf("  resident set: %ld MiB before the runs, peak %ld MiB during them\n", rss_before / 1024,
              status_kib("VmHWM:") / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::vector<double> scales;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--scale" && i + 1 < argc) {
      scales.push_back(std::atof(argv[++i]));
    } else {
      die("usage: snapshot_bench [--runs R] [--scale S]...");
    }
  }
  if (scales.empty()) scales = {0.1, 1.0};
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  const fs::path folder = fs::temp_directory_path() / fmt::format("snapshot_bench.{}", ::getpid());
  for (double scale : scales) run_scale(folder, scale, runs);
  fs::remove_all(folder);
  return 0;
}
