// A large project against its floors, in one run: hooks, the first hook after a change, hooks
// while the same project is written, context resolution, paging, project updates that replace
// thousands of constraints, an import through the API and the spec-node sync as the start-up
// back-fill makes it, memory, and start-up, each next to what the same machine does at that
// moment without the application's work (health on the same server, the sqlite3 command line on
// the same database, plain SQL writing the same rows, /bin/true for starting a process).
//
//   build-rel/bench/scale_bench [--nodes N] [--mappings M] [--seconds S] [--clients C] [--writers W]
//                               [--no-startup] [--only 1,3,7] [--seed-cache FILE] [--sync-normal]
//
// --writers W: how many other processes create nodes and mappings through the API while the
// hooks are measured in section 3 (4 by default); the program runs itself for each, in a mode
// of its own (--api-writer PORT PROJECT INDEX LIMIT, not for use by hand). --rounds R repeats
// those hooks R times, each round with no writes, writes in the hooks' project and writes in
// another (1 by default), and prints each round's figures with the hooks' own traces.
//
// --sync-normal has the main and version databases commit without waiting for the disk
// (synchronous = NORMAL), to tell the disk's share of a write's cost.
//
// --seed-cache keeps a copy of the seeded database in FILE (made on the first run with those
// counts) and starts later runs from it instead of seeding again: seeding 10x takes minutes.
// --only runs just the numbered sections (seeding and the first read of the graph copy always
// run; 7, memory, then reports what the chosen sections left behind).
//
// Run it at 1x (the default: 5,000 nodes, 10,000 mappings) and at 10x (--nodes 50000
// --mappings 100000) and compare the ratios to the floors, not the raw figures: the machine is
// shared. The data set is written straight into a scratch home's data folder: one project with
// 20 project-level nodes, N/100 domains and feature nodes for the rest, each with 1.5 KB of
// content (75 MB at 50,000), M file mappings (per feature a directory pattern, a test-file
// pattern, an exact file, and every 50th mapping one without a literal prefix), N/2
// "depends_on" edges, and 50 live sessions; a second project takes the constraint updates.
// After the in-process figures the application itself is started twice on that home (the first
// start back-fills, the second finds its stamps) and timed against PRAGMA integrity_check run by
// the sqlite3 command line on the same file.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "api/handlers/hook_runtime.h"
#include "workflows/import_apply.h"
#include "api/routes.h"
#include "api/server.h"
#include "app/state.h"
#include "context_engine/graph_snapshot.h"
#include "context_engine/mapping_matcher.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/open.h"
#include "db/project.h"
#include "db/project_import.h"
#include "keepalive_clients.h"
#include "scale_seed.h"
#include "logging/log.h"
#include "workflows/followups.h"
#include "quiet_followups.h"
#include "workflows/spec_node_sync.h"

extern char** environ;

using namespace quorvane;
using namespace quorvane::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kScaleProjectNodes = scale_seed::kProjectNodes;
constexpr int kScaleSessions = 50;
const std::string kScaleToken(64, '0');
const std::string kScaleHookSecret(64, '1');

// The data set and its sizes are the shared generator's (bench/scale_seed.h).
using scale_seed::domains;
using scale_seed::feature_id;
using scale_seed::feature_scope;
using scale_seed::features;
using scale_seed::g_mappings;
using scale_seed::g_nodes;
using scale_seed::seed;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the calling thread: what a write did itself, apart from what it waited for.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long rss_mb(const char* field = "VmRSS:") {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + length) / 1024;
  }
  return -1;
}

// Resident memory, and of it the process's own and the database file's pages the read
// connections map (the kernel's file cache, counted once per mapping, given back unmapped when
// they idle).
std::string resident_text() {
  return fmt::format("{} MB (own {} MB, file mapped {} MB)", rss_mb(), rss_mb("RssAnon:"), rss_mb("RssFile:"));
}

long written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

std::string answer_of(const std::string& buffer) {
  auto end = buffer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : buffer.substr(end + 4);
}

std::string request(uint16_t port, std::string_view method, std::string_view path, const std::string& body = "") {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                     "X-Quorvane-Local-Token: {}\r\nX-Quorvane-Hook-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
                     method, path, port, kScaleToken, kScaleHookSecret, body.size(), body);
}

// One request on its own connection; dies on anything but a 200.
json call(uint16_t port, std::string_view method, std::string_view path, const json& body = nullptr) {
  int fd = connect_to(port);
  std::string buffer;
  bool ok = round_trip(fd, request(port, method, path, body.is_null() ? "" : body.dump()), buffer);
  ::close(fd);
  if (!ok) {
    // Creations answer 201, which round_trip does not count as 200.
    if (buffer.size() < 12 || buffer.compare(9, 3, "201") != 0) {
      std::fprintf(stderr, "%.*s %.*s failed: %.300s\n", int(method.size()), method.data(), int(path.size()),
                   path.data(), buffer.c_str());
      std::exit(1);
    }
  }
  return json::parse(answer_of(buffer), nullptr, false);
}

// Wall time of a program run with its output dropped, in ms.
double run_ms(std::vector<std::string> argv, const std::string& input = "") {
  int to_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) std::exit(1);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  auto begin = Clock::now();
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  if (!input.empty()) (void)!::write(to_child[1], input.data(), input.size());
  ::close(to_child[1]);
  ::close(null_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ms_since(begin);
}

// The median of `runs` timings.
double median_ms(int runs, const std::function<double()>& once) {
  std::vector<double> all;
  for (int i = 0; i < runs; ++i) all.push_back(once());
  std::sort(all.begin(), all.end());
  return all[all.size() / 2];
}

struct Timings {
  double p50 = 0, p99 = 0, max = 0;
};

Timings summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}


// The time SQLite spent in each insert of a node, an edge and a mapping on one connection, in
// the order they ran: from the statement's start to its end as SQLite reports them (triggers and
// the statement journal's upkeep included), timed here (SQLite's own figure counts whole
// milliseconds). A cost that grows with what the transaction wrote before shows as later
// inserts slower than earlier ones.
struct InsertTimes {
  std::vector<double> node_us, edge_us, mapping_us;
  std::vector<std::pair<void*, Clock::time_point>> running;  // statements begun and not ended

  static int record(unsigned event, void* self, void* statement, void* detail) {
    auto& times = *static_cast<InsertTimes*>(self);
    if (event == SQLITE_TRACE_STMT) {
      // A trigger's program reports itself as "-- TRIGGER name" under its statement.
      if (!std::string_view(static_cast<const char*>(detail)).starts_with("--")) {
        times.running.emplace_back(statement, Clock::now());
      }
      return 0;
    }
    auto begun = std::find_if(times.running.begin(), times.running.end(),
                              [&](const auto& entry) { return entry.first == statement; });
    if (begun == times.running.end()) return 0;
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - begun->second).count();
    times.running.erase(begun);
    const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql.starts_with("INSERT INTO context_node ")) times.node_us.push_back(us);
    else if (sql.starts_with("INSERT INTO context_edge ")) times.edge_us.push_back(us);
    else if (sql.starts_with("INSERT INTO file_mapping ")) times.mapping_us.push_back(us);
    return 0;
  }
  // requires: the connection's lock, for both.
  void start(db::Connection& conn) {
    sqlite3_trace_v2(conn.get(), SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, &InsertTimes::record, this);
  }
  static void stop(db::Connection& conn) { sqlite3_trace_v2(conn.get(), 0, nullptr, nullptr); }

  // The mean of the first and of the last tenth of [first, end).
  static std::string early_late(const std::vector<double>& us, std::size_t first, std::size_t end) {
    end = std::min(end, us.size());
    if (end <= first || end - first < 10) return "too few";
    const std::size_t tenth = (end - first) / 10;
    double early = 0, late = 0;
    for (std::size_t i = 0; i < tenth; ++i) {
      early += us[first + i];
      late += us[end - tenth + i];
    }
    return fmt::format("{:.1f} -> {:.1f} us", early / tenth, late / tenth);
  }
};

void row(const std::string& what, const std::string& figure, const std::string& floor, const std::string& ratio) {
  std::printf("%-46s %-30s %-30s %s\n", what.c_str(), figure.c_str(), floor.c_str(), ratio.c_str());
}

std::string us(const Figures& f) { return fmt::format("p50 {:.0f} p99 {:.0f} us", f.p50_us, f.p99_us); }

using api::handlers::hook_runtime::HookTrace;

// The hooks' own account of a window: their p99 as the server saw it (arrival to answer ready),
// the share answered on a worker, and where the slowest percent spent their time (mean ms).
std::string trace_text(std::vector<HookTrace> traces) {
  if (traces.empty()) return "none";
  std::sort(traces.begin(), traces.end(),
            [](const HookTrace& a, const HookTrace& b) { return a.total_us < b.total_us; });
  const std::size_t n = traces.size();
  std::size_t on_worker = 0;
  for (const auto& t : traces) on_worker += t.on_worker;
  const std::size_t slow_from = std::min(n - 1, n * 99 / 100);
  HookTrace sum;
  std::size_t slow_on_worker = 0;
  for (std::size_t i = slow_from; i < n; ++i) {
    const auto& t = traces[i];
    sum.inline_us += t.inline_us;
    sum.queue_us += t.queue_us;
    sum.lease_us += t.lease_us;
    sum.snapshot_us += t.snapshot_us;
    sum.plan_us += t.plan_us;
    sum.session_us += t.session_us;
    sum.serialise_us += t.serialise_us;
    sum.total_us += t.total_us;
    slow_on_worker += t.on_worker;
  }
  const double k = 1000.0 * static_cast<double>(n - slow_from);
  return fmt::format(
      "server p99 {:.2f} ms, {:.1f}% on a worker; slowest {} ({} on a worker): total {:.2f} = inline {:.2f} + "
      "queue {:.2f} + lease {:.2f} + copy {:.2f} + plan {:.2f} + session {:.2f} + serialise {:.2f} ms",
      traces[slow_from].total_us / 1000, 100.0 * on_worker / n, n - slow_from, slow_on_worker, sum.total_us / k,
      sum.inline_us / k, sum.queue_us / k, sum.lease_us / k, sum.snapshot_us / k, sum.plan_us / k,
      sum.session_us / k, sum.serialise_us / k);
}

// How many snapshots the version database holds.
int64_t snapshot_count(app::AppState& state) {
  auto version_db = state.version_db.lock();
  return version_db->query_int64("SELECT COUNT(*) FROM spec_snapshot").value_or(-1);
}

// One client of another process creating nodes and their mappings in the project through the
// API, one request at a time on a keep-alive connection, as users make them: `limit` pairs, or
// (limit 0) until its standard input ends. It then prints one JSON line: how many rows it made,
// how many requests failed, and each kind of request's p50, p99 and max in ms.
int api_writer_main(uint16_t port, const std::string& project, int index, int limit) {
  int fd = connect_to(port);
  if (fd < 0) {
    std::printf("{\"rows\":0,\"failed\":1}\n");
    return 1;
  }
  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  auto input_open = [] {
    char scratch[64];
    ssize_t n = ::read(STDIN_FILENO, scratch, sizeof(scratch));
    return n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  std::string buffer;
  std::vector<double> node_ms, mapping_ms;
  int rows = 0, failed = 0;
  auto created = [&](std::string_view path, const json& body, std::vector<double>& times) -> json {
    auto begin = Clock::now();
    bool ok = round_trip(fd, request(port, "POST", path, body.dump()), buffer) ||
              (buffer.size() >= 12 && buffer.compare(9, 3, "201") == 0);
    times.push_back(ms_since(begin));
    if (!ok) {
      ++failed;
      return nullptr;
    }
    return json::parse(answer_of(buffer), nullptr, false);
  };
  for (int k = 0; limit > 0 ? k < limit : input_open(); ++k) {
    json node = created("/api/v1/internal/context-nodes",
                        {{"project_id", project}, {"name", fmt::format("Api bulk {}-{}", index, k)},
                         {"type", "rule"}, {"scope_level", "feature"},
                         {"scope_name", fmt::format("api-bulk-{}", index)}, {"content", "bulk"}},
                        node_ms);
    if (!node.is_object() || !node.contains("id")) break;
    ++rows;
    json mapping = created("/api/v1/internal/file-mappings",
                           {{"project_id", project}, {"glob_pattern", fmt::format("api-bulk/{}/{}/**", index, k)},
                            {"context_node_id", node["id"]}},
                           mapping_ms);
    if (mapping.is_null()) break;
    ++rows;
  }
  ::close(fd);
  auto node_t = summarise(node_ms), mapping_t = summarise(mapping_ms);
  std::printf("%s\n", json{{"rows", rows},
                           {"failed", failed},
                           {"node", {node_t.p50, node_t.p99, node_t.max}},
                           {"mapping", {mapping_t.p50, mapping_t.p99, mapping_t.max}}}
                          .dump()
                          .c_str());
  return failed == 0 ? 0 : 1;
}

// API writers running as processes of their own (this program again, in its writer mode).
class WriterProcesses {
 public:
  struct Totals {
    int rows = 0, failed = 0;
    Timings node, mapping;  // the slowest writer's p50, p99 and max
  };

  WriterProcesses(int count, uint16_t port, const std::string& project, int first_index, int limit = 0) {
    for (int w = 0; w < count; ++w) {
      int to_child[2], from_child[2];
      if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
      std::vector<std::string> argv = {"/proc/self/exe", "--api-writer", std::to_string(port), project,
                                       std::to_string(first_index + w), std::to_string(limit)};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ) != 0) std::exit(1);
      posix_spawn_file_actions_destroy(&actions);
      ::close(to_child[0]);
      ::close(from_child[1]);
      children_.push_back({pid, to_child[1], from_child[0]});
    }
  }

  // Ends the writers (their input closes) and sums what they report.
  Totals finish() {
    for (auto& child : children_) ::close(child.input);
    Totals totals;
    for (auto& child : children_) {
      std::string text;
      char scratch[4096];
      for (ssize_t n; (n = ::read(child.output, scratch, sizeof(scratch))) > 0;) text.append(scratch, n);
      ::close(child.output);
      int status = 0;
      ::waitpid(child.pid, &status, 0);
      json report = json::parse(text, nullptr, false);
      if (!report.is_object()) {
        ++totals.failed;
        continue;
      }
      totals.rows += report.value("rows", 0);
      totals.failed += report.value("failed", 0);
      auto worst = [](Timings& into, const json& figures) {
        if (!figures.is_array() || figures.size() != 3) return;
        into.p50 = std::max(into.p50, figures[0].get<double>());
        into.p99 = std::max(into.p99, figures[1].get<double>());
        into.max = std::max(into.max, figures[2].get<double>());
      };
      worst(totals.node, report["node"]);
      worst(totals.mapping, report["mapping"]);
    }
    children_.clear();
    return totals;
  }

  ~WriterProcesses() {
    if (!children_.empty()) (void)finish();
  }

 private:
  struct Child {
    pid_t pid;
    int input;
    int output;
  };
  std::vector<Child> children_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--api-writer") {
    return api_writer_main(static_cast<uint16_t>(std::atoi(argv[2])), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  double seconds = 3;
  int clients = 8;
  int api_writers = 4;
  int rounds = 1;
  bool startup = true;
  bool sync_normal = false;
  std::string only;
  std::string seed_cache;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--nodes" && i + 1 < argc) g_nodes = std::atoi(argv[++i]);
    else if (arg == "--mappings" && i + 1 < argc) g_mappings = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (arg == "--writers" && i + 1 < argc) api_writers = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--no-startup") startup = false;
    else if (arg == "--sync-normal") sync_normal = true;
    else if (arg == "--only" && i + 1 < argc) only = argv[++i];
    else if (arg == "--seed-cache" && i + 1 < argc) seed_cache = argv[++i];
    else {
      std::fprintf(stderr, "usage: scale_bench [--nodes N] [--mappings M] [--seconds S] [--clients C] [--writers W] [--rounds R] [--no-startup] [--only 1,3,7] [--seed-cache FILE] [--sync-normal]\n");
      return 2;
    }
  }
  if (g_nodes < 200) g_nodes = 200;
  auto section = [&only](int number) {
    if (only.empty()) return true;
    const std::string wanted = "," + only + ",";
    return wanted.find(fmt::format(",{},", number)) != std::string::npos;
  };
  if (!section(8)) startup = false;
  // The application's own level (info): its events are built and handed over as in the
  // application, only not written.
  logging::set_sink([](const logging::Record&) {}, logging::Level::Info);
  const auto followup_steps = bench::quiet_followups_but_spec_sync();

  char scratch_template[] = "/tmp/quorvane-scale-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) return 1;
  const fs::path scratch = scratch_template;
  const fs::path folder = scratch / "data" / "dev.quorvane.app" / ".quorvane";
  fs::create_directories(folder);
  fs::create_directories(scratch / "home");
  const std::string db_path = (folder / "quorvane.db").string();

  std::printf("scale_bench: %d nodes (%d project, %d domain, %d feature), %d mappings, %d edges, %d sessions\n",
              g_nodes, kScaleProjectNodes, domains(), features(), g_mappings, g_nodes / 2, kScaleSessions);
  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%-46s %-30s %-30s %s\n", "measure", "figure", "floor (same run)", "ratio");
  int status = 0;
  const bool from_cache = !seed_cache.empty() && fs::exists(seed_cache);
  if (from_cache) {
    fs::copy_file(seed_cache, db_path);
    // A copy kept by an older build of this bench may carry the statistics it analysed then.
    auto copy = db::Connection::open_read_write(db_path);
    if (!copy || !copy->exec("DROP TABLE IF EXISTS sqlite_stat1")) {
      std::fprintf(stderr, "cannot drop the seeded copy's statistics\n");
      return 1;
    }
  }
  {
    auto main_db = db::open(folder / "quorvane.db");
    auto version_db = db::open_version(folder / "quorvane.version.db");
    if (!main_db || !version_db) {
      std::fprintf(stderr, "opening the databases failed: %s\n",
                   (!main_db ? main_db.error() : version_db.error()).display().c_str());
      return 1;
    }
    app::state::AppStateInit init;
    init.db = std::move(*main_db);
    init.version_db = std::move(*version_db);
    init.local_api_token = kScaleToken;
    init.hook_secret = kScaleHookSecret;
    init.data_dir = folder;
    auto state = app::state::make_state(std::move(init)).state;
    state->followup_steps = followup_steps;

    std::string project, other;
    auto seeded = Clock::now();
    {
      auto conn = state->db->lock();
      if (from_cache) {
        project = conn->query_optional_text("SELECT id FROM project WHERE name = 'Hooked'").value_or(std::nullopt).value_or("");
        other = conn->query_optional_text("SELECT id FROM project WHERE name = 'Updated'").value_or(std::nullopt).value_or("");
        if (project.empty() || other.empty()) {
          std::fprintf(stderr, "the seeded copy %s lacks its projects\n", seed_cache.c_str());
          return 1;
        }
      } else {
        project = db::project::create_project(*conn, "Hooked", "g")->id;
        other = db::project::create_project(*conn, "Updated", "g")->id;
        seed(*conn, project);
        // No ANALYZE: the application never runs it, so a user's database has no planner
        // statistics and its queries are planned without them; so are the measured ones.
        if (!seed_cache.empty()) {
          // A whole copy whatever the log holds: a checkpoint may stop short of the log's end
          // while the read connections are open, and the main file alone is then no database.
          std::string quoted;
          for (char ch : seed_cache) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
          if (!conn->exec("VACUUM INTO '" + quoted + "'")) std::fprintf(stderr, "the seeded copy was not kept\n");
        }
      }
    }
    if (sync_normal) {
      (void)state->db->lock()->exec("PRAGMA synchronous = NORMAL");
      (void)state->version_db.lock()->exec("PRAGMA synchronous = NORMAL");
      std::printf("commits do not wait for the disk (synchronous = NORMAL)\n");
    }
    std::printf("%s in %.1f s; database %.0f MB\n", from_cache ? "opened the seeded copy" : "seeded",
                ms_since(seeded) / 1000,
                fs::file_size(db_path) / 1048576.0);

    auto listener = api::server::bind_loopback();
    if (!listener) return 1;
    const uint16_t port = listener->port;
    state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
    auto server = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
    if (!server) return 1;

    std::vector<std::string> sessions;
    for (int s = 0; s < kScaleSessions; ++s) {
      sessions.push_back(call(port, "POST", "/hook/session-start", {{"project_id", project}})["session_id"]);
      if (s % 2 == 0) (void)state->sessions.declare_intent(sessions.back(), fmt::format("d{}", s % domains()));
    }
    // The graph copy the hooks answer from, read off the request path.
    auto built = Clock::now();
    (void)call(port, "POST", "/hook/pre-tool-use",
               {{"session_id", sessions[0]}, {"tool", "Edit"}, {"target", "src/" + feature_scope(1) + "/a.rs"}});
    context_engine::graph_snapshot::wait_for_builds();
    const double build_ms = ms_since(built);
    {
      auto conn = state->db->lock();
      auto snapshot = context_engine::graph_snapshot::current_snapshot(*conn, project);
      if (!snapshot) {
        std::fprintf(stderr, "no graph copy was built\n");
        return 1;
      }
      auto stats = snapshot->matcher_stats();
      std::printf("graph copy: read in %.0f ms, ~%zu MB; mappings: %zu exact, %zu in %zu compiled sets, %zu in small "
                  "buckets the rule tests, %zu one by one\n",
                  build_ms, snapshot->approximate_bytes() >> 20, stats.literal, stats.compiled, stats.sets,
                  stats.in_small_buckets, stats.one_by_one);
    }

    auto hook = [&](int client, int i) {
      int j = (client * 131 + i * 17) % features();
      const char* leaves[] = {"mod.rs", "main.rs", "x/y/lib.rs"};
      return request(port, "POST", "/hook/pre-tool-use",
                     json{{"session_id", sessions[(client * 7 + i) % kScaleSessions]},
                          {"tool", "Edit"},
                          {"target", fmt::format("src/{}/{}", feature_scope(j), leaves[i % 3])}}
                         .dump());
    };
    const std::string health_text = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    auto health = [&](int, int) { return health_text; };

    // 1. Hooks on a quiet server (the floor of 2 and 4 too).
    Figures hook1, health1;
    if (section(1) || section(2) || section(4)) {
    hook1 = measure(port, 1, seconds, 100, hook);
    health1 = measure(port, 1, seconds, 100, health);
    auto hookn = measure(port, clients, seconds, 100, hook);
    auto healthn = measure(port, clients, seconds, 100, health);
    row("hook, 1 client", us(hook1), "health " + us(health1), fmt::format("p99 {:.2f}x", hook1.p99_us / health1.p99_us));
    row(fmt::format("hook, {} clients", clients), us(hookn) + fmt::format(" {:.0f}/s", hookn.rps),
        "health " + us(healthn) + fmt::format(" {:.0f}/s", healthn.rps),
        fmt::format("p99 {:.2f}x, rate {:.2f}", hookn.p99_us / healthn.p99_us, hookn.rps / healthn.rps));
    }

    // 1b. A hook's own work without the network: the same requests handed to the application on
    // this thread, one after another, for sessions of their own; the floor is health handled the
    // same way. The gap between this and the hook over a socket is the transport and the caches
    // a request finds cold.
    if (section(1)) {
      auto app = api::routes::build_router(state);
      std::vector<std::string> own_sessions;
      for (int s = 0; s < kScaleSessions; ++s) {
        own_sessions.push_back(call(port, "POST", "/hook/session-start", {{"project_id", project}})["session_id"]);
      }
      auto handle = [&](std::string method, std::string path, std::string body) {
        api::Request request;
        request.method = std::move(method);
        request.full_path = request.path = std::move(path);
        request.headers.set("host", fmt::format("127.0.0.1:{}", port));
        request.headers.set("authorization", "Bearer " + kScaleToken);
        request.headers.set("X-Quorvane-Hook-Token", kScaleHookSecret);
        request.headers.set("content-type", "application/json");
        request.body = std::move(body);
        request.on_network_thread = true;
        auto begin = Clock::now();
        auto response = app(request);
        if (response.retry_on_worker) {
          request.on_network_thread = false;
          response = app(request);
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
        if (response.status != 200) {
          std::fprintf(stderr, "%s answered %d in process\n", request.full_path.c_str(), response.status);
          std::exit(1);
        }
        return us;
      };
      const int runs = static_cast<int>(seconds * 5000);
      std::vector<double> hook_us, health_us;
      for (int i = 0; i < runs; ++i) {
        const int j = (i * 17) % features();
        const char* leaves[] = {"mod.rs", "main.rs", "x/y/lib.rs"};
        hook_us.push_back(handle("POST", "/hook/pre-tool-use",
                                 json{{"session_id", own_sessions[i % kScaleSessions]},
                                      {"tool", "Edit"},
                                      {"target", fmt::format("src/{}/{}", feature_scope(j), leaves[i % 3])}}
                                     .dump()));
        health_us.push_back(handle("GET", "/api/v1/health", ""));
      }
      auto h = summarise(hook_us), f = summarise(health_us);
      row("hook handled in process (no socket)", fmt::format("p50 {:.1f} p99 {:.1f} us", h.p50, h.p99),
          fmt::format("health p50 {:.1f} p99 {:.1f} us", f.p50, f.p99), fmt::format("p50 +{:.1f} us", h.p50 - f.p50));
    }

    // 2. The first hook after one change of the project, against a quiet hook and against
    // reading the whole graph anew (what every first hook waited for before).
    if (section(2)) {
      std::vector<double> after_node, after_mapping;
      for (int k = 0; k < 20; ++k) {
        const int j = (k * 37) % features();
        (void)call(port, "PUT", "/api/v1/internal/context-nodes/" + feature_id(j),
                   {{"name", fmt::format("Feature {}", j)}, {"content", fmt::format("edited {}", k)}});
        auto begin = Clock::now();
        (void)call(port, "POST", "/hook/pre-tool-use",
                   {{"session_id", sessions[k]}, {"tool", "Edit"}, {"target", "src/" + feature_scope(j) + "/a.rs"}});
        after_node.push_back(ms_since(begin));
        (void)call(port, "POST", "/api/v1/internal/file-mappings",
                   {{"project_id", project}, {"glob_pattern", fmt::format("lib/{}/k{}/**", feature_scope(j), k)},
                    {"context_node_id", feature_id(j)}});
        begin = Clock::now();
        (void)call(port, "POST", "/hook/pre-tool-use",
                   {{"session_id", sessions[k + 20]}, {"tool", "Edit"},
                    {"target", fmt::format("lib/{}/k{}/a.rs", feature_scope(j), k)}});
        after_mapping.push_back(ms_since(begin));
      }
      auto node_t = summarise(after_node), mapping_t = summarise(after_mapping);
      std::string floor = fmt::format("quiet hook p99 {:.2f} ms", hook1.p99_us / 1000);
      row("first hook after a node edit (20)", fmt::format("p50 {:.2f} max {:.2f} ms", node_t.p50, node_t.max), floor,
          fmt::format("max {:.1f}x", node_t.max * 1000 / hook1.p99_us));
      row("first hook after a new mapping (20)", fmt::format("p50 {:.2f} max {:.2f} ms", mapping_t.p50, mapping_t.max),
          floor, fmt::format("max {:.1f}x", mapping_t.max * 1000 / hook1.p99_us));
      auto conn = db::Connection::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
      if (!conn) return 1;
      auto begin = Clock::now();
      auto fresh = context_engine::graph_snapshot::GraphSnapshot::read(*conn, project);
      row("  (reading the whole graph copy anew)", fmt::format("{:.0f} ms", ms_since(begin)), "", "");
      if (!fresh || !*fresh) status = 2;
    }

    // 3. Hooks while their own project is written: node edits through the API, then bulk
    // creation (500 nodes and 500 mappings per transaction, as an import writes them).
    auto while_writing = [&](const std::string& label, const std::function<void(int)>& write) {
      std::atomic<bool> writing{true};
      std::atomic<int> writes{0};
      std::thread writer([&] {
        for (int g = 0; writing; ++g) {
          write(g);
          ++writes;
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::vector<HookTrace> traces;
      std::mutex traces_mutex;
      api::handlers::hook_runtime::set_hook_trace_sink([&](const HookTrace& trace) {
        std::lock_guard lock(traces_mutex);
        traces.push_back(trace);
      });
      auto h = measure(port, clients, seconds, 20, hook);
      api::handlers::hook_runtime::set_hook_trace_sink(nullptr);
      auto f = measure(port, clients, seconds, 20, health);
      writing = false;
      writer.join();
      row(label + fmt::format(" ({} writes)", writes.load()), us(h) + fmt::format(" max {:.1f} ms", h.max_us / 1000),
          "health " + us(f) + fmt::format(" max {:.1f} ms", f.max_us / 1000), fmt::format("p99 {:.2f}x", h.p99_us / f.p99_us));
      {
        std::lock_guard lock(traces_mutex);
        row("  (their traces)", trace_text(traces), "", "");
      }
      if (h.failures + f.failures) status = 2;
    };
    if (section(3)) {
    while_writing("hooks, own project's nodes edited", [&](int g) {
      const int j = (g * 53) % features();
      (void)call(port, "PUT", "/api/v1/internal/context-nodes/" + feature_id(j),
                 {{"name", fmt::format("Feature {}", j)}, {"content", fmt::format("rewritten {}", g)}});
    });
    // The bulk writes go the way an import's apply writes them: a scan's 500 accepted findings
    // (stored first, as the scan stores them) become 500 nodes and their 500 mappings in the
    // apply's one transaction, under both databases' locks, with its version events and its
    // steps after the commit.
    std::vector<double> apply_ms, apply_cpu_ms, lock_wait_ms;
    int apply_failures = 0;
    while_writing("hooks, bulk creation in own project", [&](int g) {
      const std::string scan_id = fmt::format("bench-bulk-{}-{}", ::getpid(), g);
      {
        auto conn = state->db->lock();
        (void)conn->exec("BEGIN");
        for (int k = 0; k < 500; ++k) {
          const std::string path = fmt::format("bulk/{}/{}/{}.md", ::getpid(), g, k);
          auto item = db::project_import::create_ingestion_item(
              *conn, {.project_id = project, .scan_id = scan_id, .category = "doc", .source_path = path,
                      .title = fmt::format("Bulk {}-{}", g, k), .content = "bulk", .scope_level = "feature",
                      .scope_name = fmt::format("bulk-{}", g)});
          if (item) (void)db::project_import::update_ingestion_item_status(*conn, item->id, "accepted", std::nullopt);
        }
        (void)conn->exec("COMMIT");
      }
      const auto asked = Clock::now();
      {
        auto conn = state->db->lock();
        auto version_db = state->version_db.lock();
        lock_wait_ms.push_back(ms_since(asked));
        const double cpu = thread_cpu_ms();
        const auto begin = Clock::now();
        auto applied = workflows::import_apply::apply_accepted_items(*conn, *version_db, scan_id, project);
        apply_ms.push_back(ms_since(begin));
        apply_cpu_ms.push_back(thread_cpu_ms() - cpu);
        if (!applied || applied->nodes_created != 500) ++apply_failures;
      }
      // As the route goes on: the project's back-fill once the locks are let go, in short steps.
      workflows::spec_node_sync::backfill_project_in_steps(*state->db, state->read_db.get(), project);
    });
    {
      auto wall = summarise(apply_ms), cpu = summarise(apply_cpu_ms), waited = summarise(lock_wait_ms);
      row("  (the applies)", fmt::format("p50 {:.1f} max {:.1f} ms, processor p50 {:.1f} max {:.1f} ms", wall.p50,
                                         wall.max, cpu.p50, cpu.max),
          fmt::format("lock wait p50 {:.2f} max {:.1f} ms", waited.p50, waited.max), "");
      if (apply_failures) {
        std::printf("%d applies failed\n", apply_failures);
        status = 2;
      }
      // What the lock would be held for if the apply made the spec-node back-fill under it (it
      // reads every node and rebuilds the project's search index), as it once did: that call,
      // alone. The route makes it after letting go of the locks, in short steps.
      auto conn = state->db->lock();
      const auto begin = Clock::now();
      auto backfilled = workflows::spec_node_sync::backfill_project(*conn, project);
      row("  (a back-fill whole under the lock, alone)", fmt::format("{:.1f} ms", ms_since(begin)), "", "");
      if (!backfilled) status = 2;
    }
    // The same, as users make it: other processes creating nodes and their mappings one request
    // at a time through the HTTP API, each on a keep-alive connection of its own. First one
    // writer alone (what a create costs with nothing else running), then `--writers` of them
    // while the hooks and health are measured.
    {
      auto writes_text = [](const WriterProcesses::Totals& t, double elapsed_ms) {
        return fmt::format("{:.0f} rows/s; node p50 {:.1f} p99 {:.1f}, mapping p50 {:.1f} p99 {:.1f} ms",
                           t.rows * 1000 / elapsed_ms, t.node.p50, t.node.p99, t.mapping.p50, t.mapping.p99);
      };
      auto begin = Clock::now();
      auto alone = WriterProcesses(1, port, project, 0, 100).finish();
      row(fmt::format("API writes, 1 writer process alone ({} rows)", alone.rows), writes_text(alone, ms_since(begin)),
          "", "");
      if (alone.failed) status = 2;
      // The same writers in a project of their own tell what the writes cost the machine from
      // what keeping the hooks' own copy of the graph current costs.
      std::string elsewhere;
      {
        auto conn = state->db->lock();
        elsewhere = conn->query_optional_text("SELECT id FROM project WHERE name = 'Elsewhere'")
                        .value_or(std::nullopt)
                        .value_or("");
        if (elsewhere.empty()) elsewhere = db::project::create_project(*conn, "Elsewhere", "g")->id;
      }
      // Rounds alternate no writes, writes in the hooks' own project and writes in another, so
      // that each sees the machine's load of the same minutes; each round's hooks are traced
      // (where the slowest percent spent their time) and the automatic snapshots the writes
      // brought about are counted.
      std::vector<HookTrace> traces;
      std::mutex traces_mutex;
      struct Condition {
        std::string target;
        const char* where;
        std::vector<double> hook_p99, ratio;
      };
      std::vector<Condition> conditions = {{"", "no project (no writes)", {}, {}},
                                           {project, "own project", {}, {}},
                                           {elsewhere, "another project", {}, {}}};
      for (int round = 0; round < rounds; ++round) {
        for (auto& condition : conditions) {
          std::optional<WriterProcesses> writers;
          if (!condition.target.empty()) writers.emplace(api_writers, port, condition.target, 1 + round * 100);
          const int64_t snapshots_before = snapshot_count(*state);
          begin = Clock::now();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          traces.clear();
          api::handlers::hook_runtime::set_hook_trace_sink([&](const HookTrace& trace) {
            std::lock_guard lock(traces_mutex);
            traces.push_back(trace);
          });
          auto h = measure(port, clients, seconds, 20, hook);
          api::handlers::hook_runtime::set_hook_trace_sink(nullptr);
          auto f = measure(port, clients, seconds, 20, health);
          WriterProcesses::Totals made;
          if (writers) made = writers->finish();
          const double elapsed = ms_since(begin);
          const int64_t snapshots = snapshot_count(*state) - snapshots_before;
          row(fmt::format("hooks, {} {} ({} rows)", condition.target.empty() ? "round" : fmt::format("{} API writer processes in", api_writers),
                          condition.where, made.rows),
              us(h) + fmt::format(" max {:.1f} ms", h.max_us / 1000),
              "health " + us(f) + fmt::format(" max {:.1f} ms", f.max_us / 1000),
              fmt::format("p99 {:.2f}x", h.p99_us / f.p99_us));
          {
            std::lock_guard lock(traces_mutex);
            row("  (their traces)", trace_text(traces), "", "");
          }
          if (writers) {
            row("  (their writes meanwhile)",
                writes_text(made, elapsed) + fmt::format("; {} automatic snapshots", snapshots), "", "");
          }
          condition.hook_p99.push_back(h.p99_us / 1000);
          condition.ratio.push_back(h.p99_us / f.p99_us);
          if (h.failures + f.failures + made.failed) status = 2;
        }
        std::printf("load average after round %d: %s\n", round + 1, load_average().c_str());
      }
      for (auto& condition : conditions) {
        std::sort(condition.hook_p99.begin(), condition.hook_p99.end());
        std::sort(condition.ratio.begin(), condition.ratio.end());
        row(fmt::format("hooks' p99 over {} rounds, {}", rounds, condition.where),
            fmt::format("best {:.2f} median {:.2f} ms", condition.hook_p99.front(),
                        condition.hook_p99[condition.hook_p99.size() / 2]),
            fmt::format("to health: median {:.2f}x", condition.ratio[condition.ratio.size() / 2]), "");
      }
    }
    }

    // 4. context-resolve on read connections, against the sqlite3 command line reading the same
    // rows (less /bin/true's start), and health while resolutions run.
    if (section(4)) {
      const double true_ms = median_ms(21, [] { return run_ms({"/bin/true"}); });
      struct Scope {
        const char* label;
        std::string scope;
      };
      const int j = features() / 2;
      std::vector<Scope> scopes = {{"project", "nowhere"}, {"domain", fmt::format("d{}", j % domains())},
                                   {"feature", feature_scope(j)}};
      for (const auto& s : scopes) {
        const std::string path =
            fmt::format("/api/v1/internal/context-resolve?project_id={}&scope={}", project, s.scope);
        auto figures = measure(port, 1, seconds, 5, [&](int, int) { return request(port, "GET", path); });
        const std::string sql = fmt::format(
            "SELECT id, name, type, scope_level, scope_name, content, active, created_at FROM context_node "
            "WHERE project_id = '{}' AND active = 1 AND (scope_level = 'project' OR scope_name = '{}' OR "
            "scope_name = '{}') ORDER BY created_at, id;",
            project, s.scope, s.scope.substr(0, s.scope.find('-')));
        const double cli_ms = median_ms(21, [&] { return run_ms({"/usr/bin/sqlite3", db_path, sql}); });
        row(fmt::format("context-resolve, {} scope", s.label), us(figures),
            fmt::format("sqlite3 {:.2f} ms (true {:.2f})", cli_ms, true_ms),
            fmt::format("p50 {:.2f}x", figures.p50_us / 1000 / std::max(0.01, cli_ms - true_ms)));
      }
      const long written = written_bytes();
      std::atomic<bool> resolving{true};
      std::vector<std::thread> readers;
      for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
          int fd = connect_to(port);
          std::string buffer;
          const std::string path =
              fmt::format("/api/v1/internal/context-resolve?project_id={}&scope=d1", project);
          while (resolving) round_trip(fd, request(port, "GET", path), buffer);
          ::close(fd);
        });
      }
      auto f = measure(port, 1, seconds, 20, health);
      resolving = false;
      for (auto& t : readers) t.join();
      row("health while 4 clients resolve", us(f), "health " + us(health1),
          fmt::format("p99 {:.2f}x; {} KB written", f.p99_us / health1.p99_us, (written_bytes() - written) / 1024));
    }

    // 5. Paging through every node of the project at the default page size, against the
    // sqlite3 command line reading them all in that order.
    if (section(5)) {
      auto begin = Clock::now();
      int pages = 0;
      std::size_t rows = 0;
      std::string after;
      std::vector<double> page_ms;
      while (true) {
        auto page_begin = Clock::now();
        json page = call(port, "GET",
                         fmt::format("/api/v1/internal/project/{}/context-nodes{}", project,
                                     after.empty() ? "" : "?after=" + after));
        page_ms.push_back(ms_since(page_begin));
        ++pages;
        rows += page["data"].size();
        if (!page["has_more"].get<bool>()) break;
        after = page["next_cursor"].get<std::string>();
        // Cursors are "<created_at>|<id>": the space and "|" go percent-encoded.
        std::string encoded;
        for (char c : after) encoded += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'
                                            ? std::string(1, c)
                                            : fmt::format("%{:02X}", static_cast<unsigned char>(c));
        after = encoded;
      }
      const double total = ms_since(begin);
      auto t = summarise(page_ms);
      const double cli_ms = run_ms({"/usr/bin/sqlite3", db_path,
                                    fmt::format("SELECT * FROM context_node WHERE project_id = '{}' "
                                                "ORDER BY created_at, id;",
                                                project)});
      row(fmt::format("paging {} nodes, {} pages", rows, pages),
          fmt::format("{:.0f} ms; page p50 {:.2f} p99 {:.2f}", total, t.p50, t.p99),
          fmt::format("sqlite3 all rows {:.0f} ms", cli_ms), fmt::format("{:.1f}x", total / cli_ms));
    }

    // 6. Project updates that replace all 2,000 constraints, 15 times, against an update that
    // changes only the goal.
    if (section(6)) {
      std::vector<double> update_ms;
      for (int g = 0; g < 15; ++g) {
        json list = json::array();
        for (int c = 0; c < 2000; ++c) list.push_back(fmt::format("g{} constraint {}", g, c));
        auto begin = Clock::now();
        (void)call(port, "PUT", "/api/v1/internal/project/" + other, {{"constraints", list.dump()}});
        update_ms.push_back(ms_since(begin));
      }
      const double goal_ms = median_ms(5, [&] {
        auto begin = Clock::now();
        (void)call(port, "PUT", "/api/v1/internal/project/" + other, {{"goal_statement", "g2"}});
        return ms_since(begin);
      });
      int64_t nodes = 0;
      {
        auto conn = state->db->lock();
        nodes = conn->query_int64(fmt::format("SELECT COUNT(*) FROM context_node WHERE project_id = '{}'", other))
                    .value_or(-1);
      }
      std::string each;
      for (double ms : update_ms) each += fmt::format(" {:.0f}", ms);
      std::printf("  update times (ms):%s\n", each.c_str());
      row("update replacing 2,000 constraints (x15)",
          fmt::format("1st {:.0f} 15th {:.0f} ms", update_ms.front(), update_ms.back()),
          fmt::format("goal-only update {:.1f} ms", goal_ms), fmt::format("{} nodes kept", nodes));
    }

    // 9. An import as a user applies it through the API (N/5 documents with their mappings and
    // N/10 relationships between them, into a project whose N/2.5 constraints have no nodes yet,
    // so the sync after the import's commit writes them all), against the same node, mapping and
    // edge rows written by plain SQL in one transaction. Then the spec-node sync as the start-up
    // back-fill makes it, and the sync alone at three sizes three ways: with its savepoint
    // starting the transaction (as the import and the back-fill run it), inside a transaction
    // without a savepoint, and with a savepoint nested in a transaction. A cost per constraint
    // that grows with the size is a cost growing with the transaction.
    if (section(9)) {
      const int imported = std::max(200, g_nodes / 5);
      const int relationships = imported / 2;
      const int constraints = std::max(2000, g_nodes * 2 / 5);
      auto constraint_list = [](int count, std::string_view tag) {
        json list = json::array();
        for (int c = 0; c < count; ++c) list.push_back(fmt::format("{} constraint {} keeps the code clean", tag, c));
        return list.dump();
      };
      auto filler = [](int k) {
        std::string text = fmt::format("Imported document {}. ", k);
        while (text.size() < 1000) text += "It describes one part of the repository and how it fits the rest. ";
        return text;
      };
      std::string target;
      const std::string scan_id = fmt::format("bench-import-{}", ::getpid());
      {
        auto conn = state->db->lock();
        target = db::project::create_project(*conn, "Imported", "g", std::nullopt, std::nullopt,
                                             constraint_list(constraints, "imp"))
                     ->id;
        (void)conn->exec("BEGIN");
        auto store = [&](const db::project_import::NewIngestionItem& item) {
          auto stored = db::project_import::create_ingestion_item(*conn, item);
          if (stored) (void)db::project_import::update_ingestion_item_status(*conn, stored->id, "accepted", std::nullopt);
        };
        for (int k = 0; k < imported; ++k) {
          const std::string content = filler(k);
          store({.project_id = target, .scan_id = scan_id, .category = "doc",
                 .source_path = fmt::format("docs/part{}/doc{}.md", k / 100, k), .title = fmt::format("Doc {}", k),
                 .content = content, .scope_level = "feature", .scope_name = fmt::format("part{}", k / 100)});
        }
        for (int r = 0; r < relationships; ++r) {
          const std::string content =
              json{{"from", fmt::format("Doc {}", 2 * r)}, {"to", fmt::format("Doc {}", 2 * r + 1)}, {"kind", "uses"}}
                  .dump();
          store({.project_id = target, .scan_id = scan_id, .category = "relationship", .source_path = "",
                 .title = fmt::format("Rel {}", r), .content = content, .scope_level = "project", .scope_name = ""});
        }
        (void)conn->exec("COMMIT");
      }
      InsertTimes import_inserts;
      import_inserts.start(*state->db->lock());
      auto begin = Clock::now();
      json applied = call(port, "POST", "/api/v1/internal/import/apply", {{"project_id", target}, {"scan_id", scan_id}});
      const double import_ms = ms_since(begin);
      InsertTimes::stop(*state->db->lock());
      int64_t rule_nodes = 0;
      std::string floor_text;
      double floor_ms = 0;
      {
        auto conn = state->db->lock();
        rule_nodes = conn->query_int64(fmt::format(
                             "SELECT COUNT(*) FROM context_node WHERE project_id = '{}' AND type = 'rule'", target))
                         .value_or(-1);
        // The floor: the same rows, as plain inserts on the same tables (their triggers fire).
        const std::string plain = db::project::create_project(*conn, "Plain rows", "g")->id;
        begin = Clock::now();
        (void)conn->exec("BEGIN");
        auto node = conn->prepare(
            "INSERT INTO context_node (project_id, name, type, scope_level, scope_name, content) "
            "VALUES (?1, ?2, 'standard', 'feature', ?3, ?4) RETURNING id");
        auto mapping = conn->prepare("INSERT INTO file_mapping (project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3)");
        auto edge = conn->prepare(
            "INSERT INTO context_edge (source_node_id, target_node_id, relationship) VALUES (?1, ?2, 'depends_on')");
        std::vector<std::string> ids;
        bool ok = node && mapping && edge;
        for (int k = 0; ok && k < imported; ++k) {
          node->reset();
          ok = node->bind_all(plain, fmt::format("Doc {}", k), fmt::format("part{}", k / 100), filler(k)).has_value();
          auto more = ok ? node->step() : Result<bool>(false);
          auto id = more && *more ? node->text(0) : Result<std::string>(fail_other("no id"));
          ok = id.has_value();
          if (!ok) break;
          ids.push_back(*id);
          while (node->step().value_or(false)) {
          }
          mapping->reset();
          ok = mapping->bind_all(plain, fmt::format("docs/part{}/doc{}.md", k / 100, k), ids.back()).has_value() &&
               mapping->run().has_value();
        }
        for (int r = 0; ok && r < relationships; ++r) {
          edge->reset();
          ok = edge->bind_all(ids[2 * r], ids[2 * r + 1]).has_value() && edge->run().has_value();
        }
        ok = ok && conn->exec("COMMIT").has_value();
        if (!ok) {
          (void)conn->exec("ROLLBACK");
          std::fprintf(stderr, "the plain rows were not written\n");
          status = 2;
        }
        floor_ms = ms_since(begin);
        floor_text = fmt::format("plain SQL rows {:.0f} ms", floor_ms);
      }
      row(fmt::format("import of {} docs, {} relationships", imported, relationships),
          fmt::format("{:.0f} ms; {:.1f} us a doc", import_ms, import_ms * 1000 / imported), floor_text,
          fmt::format("{:.1f}x", import_ms / floor_ms));
      std::printf("  (created %s nodes, %s edges; %lld rule nodes from %d constraints)\n",
                  applied.value("nodes_created", json(-1)).dump().c_str(),
                  applied.value("edges_created", json(-1)).dump().c_str(), static_cast<long long>(rule_nodes),
                  constraints);
      // The import's own nodes come first (its transaction), then the constraints' (the sync
      // after its commit).
      const auto& node_us = import_inserts.node_us;
      std::printf("  (an insert, first tenth -> last tenth: import's nodes %s, mappings %s, edges %s; "
                  "the sync's nodes after it %s)\n",
                  InsertTimes::early_late(node_us, 0, imported).c_str(),
                  InsertTimes::early_late(import_inserts.mapping_us, 0, imported).c_str(),
                  InsertTimes::early_late(import_inserts.edge_us, 0, import_inserts.edge_us.size()).c_str(),
                  InsertTimes::early_late(node_us, imported, node_us.size()).c_str());
      if (applied.value("nodes_created", 0) != imported || rule_nodes != constraints) status = 2;

      // The start-up back-fill of a project whose constraints have no nodes yet.
      std::string unsynced;
      {
        auto conn = state->db->lock();
        unsynced = db::project::create_project(*conn, "Unsynced", "g", std::nullopt, std::nullopt,
                                               constraint_list(constraints, "bf"))
                       ->id;
      }
      begin = Clock::now();
      workflows::spec_node_sync::backfill_project_in_steps(*state->db, state->read_db.get(), unsynced);
      const double backfill_ms = ms_since(begin);
      row(fmt::format("start-up back-fill, {} constraints", constraints),
          fmt::format("{:.0f} ms; {:.1f} us each", backfill_ms, backfill_ms * 1000 / constraints), "", "");

      // The sync alone, each run on a project of its own whose constraints have no nodes yet.
      enum class Way { kOutermost, kInTransaction, kNested };
      struct SyncRun {
        double ms = 0;
        std::string inserts;  // an insert's time, first tenth -> last tenth
      };
      auto sync_ms = [&](int count, Way way, int run) {
        auto conn = state->db->lock();
        const std::string id = db::project::create_project(*conn, fmt::format("Sync {} {}", count, run), "g",
                                                           std::nullopt, std::nullopt,
                                                           constraint_list(count, fmt::format("s{}", run)))
                                   ->id;
        InsertTimes inserts;
        inserts.start(*conn);
        const auto start = Clock::now();
        bool ok = true;
        if (way == Way::kOutermost) {
          ok = workflows::spec_node_sync::sync_project_spec_nodes(*conn, id).has_value();
        } else {
          ok = conn->exec("BEGIN").has_value();
          ok = ok && (way == Way::kNested ? workflows::spec_node_sync::sync_project_spec_nodes(*conn, id)
                                          : workflows::spec_node_sync::sync_project_spec_nodes_in_transaction(*conn, id))
                         .has_value();
          ok = ok && conn->exec("COMMIT").has_value();
          if (!ok) (void)conn->exec("ROLLBACK");
        }
        const double ms = ms_since(start);
        InsertTimes::stop(*conn);
        if (!ok) status = 2;
        return SyncRun{ms, InsertTimes::early_late(inserts.node_us, 0, inserts.node_us.size())};
      };
      int run = 0;
      for (int count : {constraints / 4, constraints / 2, constraints}) {
        const SyncRun outermost = sync_ms(count, Way::kOutermost, ++run);
        const SyncRun alone = sync_ms(count, Way::kInTransaction, ++run);
        // Nested, only where it ends in reasonable time (it grows with the square of the size).
        const std::optional<SyncRun> nested =
            count <= 4000 ? std::optional<SyncRun>(sync_ms(count, Way::kNested, ++run)) : std::nullopt;
        row(fmt::format("  sync of {} constraints", count),
            fmt::format("savepoint first {:.1f} us each", outermost.ms * 1000 / count),
            fmt::format("no savepoint {:.1f} us each", alone.ms * 1000 / count),
            nested ? fmt::format("nested {:.1f} us each", nested->ms * 1000 / count) : std::string("nested: not run"));
        std::printf("    (a node insert, first tenth -> last tenth: savepoint first %s; no savepoint %s; nested %s)\n",
                    outermost.inserts.c_str(), alone.inserts.c_str(),
                    nested ? nested->inserts.c_str() : "not run");
      }
    }

    // 7. Memory after all that, and once the caches have been idle.
    {
      const std::string loaded = resident_text();
      // What a quiet minute leaves: no read of the graph running, the idle sweep trimmed, the
      // copies in use kept.
      context_engine::graph_snapshot::wait_for_builds();
      app::state::release_idle_memory(*state, Clock::now());
      const std::string rest = resident_text();
      const std::size_t rest_in_use = mallinfo2().uordblks >> 20;
      app::state::release_idle_memory(*state, Clock::now() + std::chrono::hours(1));
      context_engine::graph_snapshot::release_idle(Clock::now() + std::chrono::hours(1));
      row("resident memory after load", loaded, "", "");
      row("resident memory at rest, graph copy held", fmt::format("{}; {} MB in use", rest, rest_in_use), "", "");
      row("resident memory once idle", resident_text(), "", "");
      // Where it is: what malloc hands out and holds free, and what SQLite has of it.
      const struct mallinfo2 heap = mallinfo2();
      std::printf("  (malloc: %zu MB in use, %zu MB free in its arenas, %zu MB mapped apart; SQLite %lld MB)\n",
                  heap.uordblks >> 20, heap.fordblks >> 20, heap.hblkhd >> 20,
                  static_cast<long long>(sqlite3_memory_used() >> 20));
      context_engine::mapping_matcher::release_cached();
      malloc_trim(0);
      std::printf("  (and with the mapping matchers' cache dropped: %ld MB resident, %zu MB in use)\n", rss_mb(),
                  mallinfo2().uordblks >> 20);
    }
    std::printf("load average after the in-process figures: %s\n", load_average().c_str());
    (*server)->stop();
  }

  // 8. Start-up on that data: the application started twice (the second start finds nothing
  // changed), each until health answers, against PRAGMA integrity_check on the same file.
#ifdef QUORVANE_BENCH_APP
  if (startup) {
    const std::string app = QUORVANE_BENCH_APP;
    ::setenv("HOME", (scratch / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (scratch / "run").c_str(), 1);
    fs::create_directories(scratch / "run");
    const double check_ms = run_ms({"/usr/bin/sqlite3", db_path, "PRAGMA integrity_check;"});
    for (int start = 1; start <= 2; ++start) {
      std::error_code ignored;
      fs::remove(scratch / "home" / ".quorvane" / "manifest.json", ignored);
      int log = ::open((scratch / fmt::format("app{}.log", start)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, log, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, log, STDERR_FILENO);
      char* app_argv[] = {const_cast<char*>(app.c_str()), const_cast<char*>("--no-browser"), nullptr};
      pid_t pid = -1;
      auto begin = Clock::now();
      if (::posix_spawn(&pid, app.c_str(), &actions, nullptr, app_argv, environ) != 0) return 1;
      posix_spawn_file_actions_destroy(&actions);
      ::close(log);
      uint16_t port = 0;
      double healthy_ms = -1;
      for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until;) {
        if (port == 0) {
          std::ifstream in(scratch / "home" / ".quorvane" / "manifest.json");
          json manifest = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
          if (manifest.is_object() && manifest.contains("app")) port = manifest["app"].value("port", 0);
        }
        if (port != 0) {
          int fd = connect_to(port);
          std::string buffer;
          if (fd >= 0 && round_trip(fd, fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port),
                                    buffer)) {
            healthy_ms = ms_since(begin);
            ::close(fd);
            break;
          }
          if (fd >= 0) ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::kill(pid, SIGTERM);
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
      row(fmt::format("start-up to healthy, start {}", start), fmt::format("{:.0f} ms", healthy_ms),
          fmt::format("integrity_check {:.0f} ms", check_ms), fmt::format("{:.2f}x", healthy_ms / check_ms));
      if (healthy_ms < 0) status = 2;
    }
  }
#endif
  std::printf("load average at the end: %s\n", load_average().c_str());
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return status;
}
