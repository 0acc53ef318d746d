// Snapshots and rollback of a large state as users meet them: the application runs as its own
// process and this program drives it through the HTTP API, with the floors measured in the
// same run by the sqlite3 command line (`apt-get install sqlite3`; scripts/setup does not
// install it, it is a benchmark floor only).
//
//   build-bench/bench/snapshot_http_bench [--nodes N] [--mappings M] [--app PATH] [--rounds R]
//                                         [--stall-dump MS] [--backfill-only] [--writers W]
//
// 1x is the default (5,000 nodes, 10,000 mappings); 10x is --nodes 50000 --mappings 100000.
// The data set is scale_bench's (same generator, bench/scale_seed.h): one project with N nodes
// of 1.5 KB content, M file mappings and N/2 edges, plus a second project with 100 nodes that
// takes the writes. Each node's content is text of its own (scale_seed's varied content), not
// one sentence repeated: snapshots store compressed parts, and a repeated sentence would
// overstate what compressing saves. It is written into a scratch home before the application starts there.
//
// Measured, R rounds (default 3):
//   start-up        the big project's rows were written behind the application's back (no
//                   index rows), so the back-fill at its start must rebuild its search index.
//                   From the first answer on, writes to the second project go on one after
//                   another until the back-fill has marked the big project done: their p99 and
//                   max against 100 writes made after it (the floor), and the back-fill's time
//                   from the application's start to the mark against the `sqlite3` read below.
//                   --backfill-only stops after this. Without it, no write is made until the
//                   mark (writes would bring snapshots about during the back-fill, and the
//                   first snapshot below would not be the first), and only the back-fill's
//                   time is printed. With --snapshots-only both projects' index is written,
//                   merged and marked before the start, as the back-fill leaves it, so there is
//                   nothing to back-fill or merge.
//   writes          PUT /context-nodes/:id on the second project by W clients at once (--writers,
//                   2 by default), each one write after another on a node of its own; every 50th
//                   brings an automatic snapshot about. p50, p99 and max of the writes made while
//                   a snapshot was being taken, against those of the same writers made while none
//                   was (the writes up to the threshold), in the same rounds.
//   snapshot        from the answer of the write that brought it about to its row in the
//                   version database, against `sqlite3` reading every row of the eight planning
//                   tables (SELECT * each, output dropped).
//   growth          the version database's stored bytes (rows and parts) per snapshot: the
//                   first, one after 50 node edits (slightly changed), one after file mappings
//                   made and removed again up to the threshold (unchanged: nothing is stored).
//                   Each round counts the events already pending, so that its last write is
//                   the one that brings the snapshot about.
//   rollback        POST /version/rollback to the newest snapshot, against `sqlite3` loading
//                   the same rows (INSERT ... SELECT from the database, one transaction) into an
//                   empty database of the application's schema; and the application's peak
//                   resident memory during each rollback above what it held when the rollback
//                   began (its peak mark reset through /proc/PID/clear_refs just before), beside
//                   the size of the document the snapshot holds.
//   reads and writes during a rollback
//                   two clients of their own read the second project (GET /project/:id) and
//                   its node list (GET /project/:id/context-nodes), one request after another,
//                   while each rollback runs: their p99 and max against the same reads for as
//                   long with no rollback, measured just before it (the floor). Then R more
//                   rollbacks with the W writers editing its nodes as above beside the readers:
//                   the writes' p50, p99 and max against the same writers for as long just
//                   before each (the writes bring automatic snapshots about in both; the
//                   rollback's time and peak memory come from the rounds without writers).
//   idle memory     the application's resident memory (VmRSS, and its own anonymous part RssAnon)
//                   right after the last rollback answered and then every 5 s for --idle-seconds
//                   S (60 by default, 0 for none), nothing asked of it meanwhile; the summary
//                   line sets right after against 60 s after the last use.
// Everything it made goes when it ends.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "db/backfill_stamp.h"
#include "db/open.h"
#include "db/project.h"
#include "db/search.h"
#include "keepalive_clients.h"
#include "scale_seed.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace quorvane;
using bench::median;
using bench::ms_since;
using bench::read_text;
using bench::shell_ms;


pid_t g_app_pid = -1;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "snapshot_http_bench: %s\n", message.c_str());
  if (g_app_pid > 0) ::kill(g_app_pid, SIGTERM);  // the scratch folder stays, with the application's log
  std::exit(1);
}

// Wall time of `sh -c command`, in ms; dies when it fails.
struct Spread {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t n = 0;
};

Spread spread(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back(), ms.size()};
}

// A read-only look at the version database from outside the application.
class VersionLook {
 public:
  explicit VersionLook(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) die("cannot open version db");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~VersionLook() { sqlite3_close(db_); }
  int64_t value(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int64_t v = 0;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
      v = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
    return v;
  }
  int64_t snapshots() { return value("SELECT COALESCE(MAX(id), 0) FROM spec_snapshot"); }
  // The version events an automatic snapshot counts: those stamped after the newest snapshot.
  int64_t pending_events() {
    return value("SELECT COUNT(*) FROM spec_event WHERE timestamp > "
                 "COALESCE((SELECT timestamp FROM spec_snapshot ORDER BY id DESC LIMIT 1), '')");
  }
  int64_t stored_bytes() {
    return value("SELECT (SELECT COALESCE(SUM(length(project_state)), 0) FROM spec_snapshot) + "
                 "(SELECT COALESCE(SUM(length(body)), 0) FROM spec_snapshot_part)");
  }

 private:
  sqlite3* db_ = nullptr;
};

// --stall-dump MS: when a call has not been answered after MS, what every thread of the
// application waits in (/proc wchan) and its stacks (gdb) go to /tmp/snapshot-stall-N.txt, and
// every call slower than a quarter of MS is printed with its wall-clock time.
int g_stall_ms = 0;
Clock::time_point g_app_started;

class StallWatch {
 public:
  StallWatch() {
    if (g_stall_ms > 0) thread_ = std::thread([this] { watch(); });
  }
  ~StallWatch() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(g_stall_ms), [this] { return done_; })) return;
    static std::atomic<int> dumps{0};
    const int n = dumps++;
    if (n >= 10) return;
    const std::string command = fmt::format(
        "(date +%s.%N; for t in /proc/{0}/task/*; do echo \"$t $(cat $t/comm) $(cat $t/wchan)\"; done; "
        "gdb -batch -p {0} -ex 'thread apply all bt' 2>&1) > /tmp/snapshot-stall-{1}.txt",
        g_app_pid, n);
    (void)std::system(command.c_str());
    std::fprintf(stderr, "stall dump /tmp/snapshot-stall-%d.txt\n", n);
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class Api {
 public:
  Api(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~Api() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One request on the kept connection; answers its time in ms, dies on anything but a 2xx.
  // `answer` holds the answer's body.
  double call(std::string_view method, const std::string& path, const json& body, std::string* answer = nullptr) {
    const std::string text = body.is_null() ? std::string() : body.dump();
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nX-Quorvane-Local-Token: {}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        method, path, port_, token_, text.size(), text);
    // The application closes a connection left idle for 30 s: one idle for 20 s is opened anew.
    if (fd_ >= 0 && Clock::now() - last_used_ > std::chrono::seconds(20)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) fd_ = bench::connect_to(port_);
    auto begin = Clock::now();
    bool ok = false;
    {
      StallWatch watch;
      ok = bench::round_trip(fd_, request, buffer_);
    }
    const double ms = ms_since(begin);
    last_used_ = Clock::now();
    if (g_stall_ms > 0 && ms > g_stall_ms / 4.0) {
      std::fprintf(stderr, "slow: %s %s %.1f ms, answered %.3f s after the application started\n",
                   std::string(method).c_str(), path.c_str(), ms, ms_since(g_app_started) / 1000);
    }
    if (!ok && !(buffer_.size() > 9 && buffer_[9] == '2')) die(fmt::format("{} {} failed: {:.300}", method, path, buffer_));
    if (answer) {
      const auto end = buffer_.find("\r\n\r\n");
      *answer = end == std::string::npos ? std::string() : buffer_.substr(end + 4);
    }
    return ms;
  }

 private:
  uint16_t port_;
  std::string token_;
  int fd_ = -1;
  Clock::time_point last_used_ = Clock::now();
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  bool backfill_only = false;
  int idle_seconds = 60;
  int writers = 2;
  // The snapshots' figures alone: no rollbacks, no rollback floor, no idle sampling (a 10x run
  // in about a minute, so that builds can be alternated over many short runs).
  bool snapshots_only = false;
  std::string app = QUORVANE_BENCH_APP;
  bench::scale_seed::g_varied_content = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--nodes" && i + 1 < argc) bench::scale_seed::g_nodes = std::atoi(argv[++i]);
    else if (arg == "--mappings" && i + 1 < argc) bench::scale_seed::g_mappings = std::atoi(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--app" && i + 1 < argc) app = argv[++i];
    else if (arg == "--stall-dump" && i + 1 < argc) g_stall_ms = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--backfill-only") backfill_only = true;
    else if (arg == "--idle-seconds" && i + 1 < argc) idle_seconds = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--writers" && i + 1 < argc) writers = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--snapshots-only") snapshots_only = true;
    else die("usage: snapshot_http_bench [--nodes N] [--mappings M] [--rounds R] [--app PATH] [--stall-dump MS] "
             "[--backfill-only] [--snapshots-only] [--idle-seconds S] [--writers W]");
  }
  if (::system("command -v sqlite3 >/dev/null") != 0) die("the floors need the sqlite3 command line");

  char scratch_template[] = "/tmp/snapshot-http-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) die("no scratch folder");
  const fs::path scratch = scratch_template;
  const fs::path home = scratch / "home";
  const fs::path folder = scratch / "data" / "dev.quorvane.app" / ".quorvane";
  fs::create_directories(home);
  fs::create_directories(folder);
  const fs::path main_path = folder / "quorvane.db", version_path = folder / "quorvane.version.db";

  std::vector<std::string> other_nodes;
  std::string other_project, big_project;
  {
    auto conn = db::open(main_path);
    auto version = db::open_version(version_path);
    if (!conn || !version) die("cannot create the databases");
    const std::string big = db::project::create_project(*conn, "Hooked", "g")->id;
    const std::string other = db::project::create_project(*conn, "Updated", "g")->id;
    other_project = other;
    big_project = big;
    auto seeded = Clock::now();
    bench::scale_seed::seed(*conn, big);
    (void)conn->exec("BEGIN");
    for (int i = 0; i < 100; ++i) {
      other_nodes.push_back(fmt::format("other{:03}", i));
      (void)conn->execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                          "VALUES (?1, ?2, ?3, 'rule', 'project', 'short')",
                          other_nodes.back(), other, other_nodes.back());
    }
    (void)conn->exec("COMMIT");
    if (snapshots_only) {
      // The snapshots' figures need no start-up back-fill: both projects' index is written here
      // in one go and both marked, so the application starts with nothing to do (a back-fill in
      // steps over 50,000 nodes of varied text takes many minutes). A project left unmarked is
      // back-filled at the start, and that back-fill's merging of the whole index (about 150 MB
      // into the main database's log) ran beside the first snapshot. The index is merged as the
      // back-fill leaves it: written in one go and left unmerged, its merging fell to the
      // writers' own commits, a stall of 150-300 ms now and then and slower writes throughout.
      auto indexed = Clock::now();
      (void)conn->exec("BEGIN");
      if (!db::search::reindex_project(*conn, big) || !db::backfill_stamp::mark_backfilled(*conn, big) ||
          !db::search::reindex_project(*conn, other) || !db::backfill_stamp::mark_backfilled(*conn, other) ||
          !conn->exec("COMMIT")) {
        die("cannot index the big project");
      }
      for (;;) {
        auto more = db::search::merge_step(*conn, 4096);  // pages a step
        if (!more) die("cannot merge the index");
        if (!*more) break;
      }
      std::printf("snapshot_http_bench: big project indexed before the start in %.1f s\n", ms_since(indexed) / 1000);
    }
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("snapshot_http_bench: %d nodes, %d mappings, %d edges; seeded in %.1f s, database %.0f MB\n",
                bench::scale_seed::g_nodes, bench::scale_seed::g_mappings, bench::scale_seed::g_nodes / 2,
                ms_since(seeded) / 1000, fs::file_size(main_path) / 1048576.0);
  }

  // The floors, before the application opens the files.
  const std::string tables[] = {"project", "phase", "task", "decision_log", "hook", "context_node", "context_edge",
                                "file_mapping"};
  std::string select_all, copy_all = fmt::format("ATTACH '{}' AS src; BEGIN;", main_path.string());
  for (const auto& table : tables) {
    select_all += fmt::format("SELECT * FROM {};", table);
    copy_all += fmt::format("INSERT INTO main.{0} SELECT * FROM src.{0};", table);
  }
  copy_all += "COMMIT;";
  std::vector<double> read_floor, json_floor, load_floor;
  for (int r = 0; r < rounds; ++r) {
    read_floor.push_back(shell_ms(fmt::format("sqlite3 -readonly '{}' '{}' >/dev/null", main_path.string(), select_all), die));
    // The rows as JSON text, as a snapshot stores them.
    json_floor.push_back(shell_ms(fmt::format("sqlite3 -readonly -json '{}' '{}' >/dev/null", main_path.string(), select_all), die));
    if (snapshots_only) continue;
    const fs::path empty = scratch / fmt::format("floor{}.db", r);
    {
      auto conn = db::open(empty);  // the application's schema, triggers and all
      if (!conn) die("cannot create the floor database");
      (void)conn->exec("PRAGMA foreign_keys = OFF");
    }
    load_floor.push_back(shell_ms(fmt::format("sqlite3 '{}' \"{}\" >/dev/null", empty.string(), copy_all), die));
    fs::remove(empty);
    fs::remove(empty.string() + "-wal");
    fs::remove(empty.string() + "-shm");
  }

  const bench::StartedApp started = bench::start_app(app, home, scratch, scratch / "app.log", g_app_pid, die);
  const pid_t app_pid = started.pid;
  g_app_started = started.spawned;
  Api api(started.port, started.token);
  VersionLook version(version_path);

  std::vector<double> quiet, during, snapshot_ms;
  std::mutex samples_mutex;  // quiet and during, filled by the writers' threads
  std::vector<int64_t> growth_changed;
  int64_t first_growth = 0;
  std::atomic<int> edit{0};
  auto write = [&](const std::string& id, const std::string& content) {
    return api.call("PUT", "/api/v1/internal/context-nodes/" + id, json{{"content", content}});
  };
  // The writers of the second project: a connection and a node of their own each.
  std::vector<std::unique_ptr<Api>> writer_apis;
  for (int w = 0; w < writers; ++w) writer_apis.push_back(std::make_unique<Api>(started.port, started.token));
  auto writer_node = [&](int w) { return other_nodes[10 + static_cast<std::size_t>(w) % (other_nodes.size() - 10)]; };
  // Runs every writer until `more(w)` answers false, each write's time going to `into`.
  auto run_writers = [&](std::vector<double>& into, const std::function<bool(int)>& more) {
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
      threads.emplace_back([&, w] {
        std::vector<double> mine;
        while (more(w)) {
          mine.push_back(writer_apis[w]->call("PUT", "/api/v1/internal/context-nodes/" + writer_node(w),
                                              json{{"content", fmt::format("edit {}", edit++)}}));
        }
        std::lock_guard lock(samples_mutex);
        into.insert(into.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
  };

  // Start-up: writes while the back-fill rebuilds the big project's index, until it marks it.
  VersionLook main_look(main_path);
  const std::string backfilled = fmt::format(
      "SELECT COUNT(*) FROM project_backfill_stamp WHERE project_id = '{}' AND done_version = version", big_project);
  std::vector<double> startup_writes, after_backfill;
  double first_answer_s = 0, backfill_ms = 0;
  for (auto give_up = Clock::now() + std::chrono::seconds(600); Clock::now() < give_up;) {
    if (main_look.value(backfilled.c_str()) > 0) {
      backfill_ms = ms_since(g_app_started);
      break;
    }
    if (!backfill_only) {
      // Writes now would bring snapshots about while the back-fill runs, and the rounds below
      // would no longer see the first one, which keeps every part.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    startup_writes.push_back(write(other_nodes[2], fmt::format("start-up {}", edit++)));
    if (startup_writes.size() == 1) first_answer_s = ms_since(g_app_started) / 1000;
  }
  if (backfill_ms == 0) die("the back-fill did not mark the big project done");
  if (backfill_only) {
    for (int i = 0; i < 100; ++i) after_backfill.push_back(write(other_nodes[2], fmt::format("after {}", edit++)));
  }
  auto print_backfill = [&] {
    auto w = spread(startup_writes), a = spread(after_backfill);
    if (backfill_only) {
      std::printf("%-44s %-36s %-30s %s\n", "write, other project, during start-up back-fill",
                  fmt::format("p99 {:.1f} max {:.1f} ms (n {})", w.p99, w.max, w.n).c_str(),
                  fmt::format("after: p50 {:.1f} p99 {:.1f} max {:.1f}", a.p50, a.p99, a.max).c_str(),
                  fmt::format("max {:.1f}x", a.max > 0 ? w.max / a.max : 0).c_str());
    }
    std::printf("%-44s %-36s %-30s %s\n",
                backfill_only ? "back-fill (start -> big project marked)" : "back-fill, no writes (start -> marked)",
                backfill_only ? fmt::format("{:.0f} ms (first answer {:.2f} s)", backfill_ms, first_answer_s).c_str()
                              : fmt::format("{:.0f} ms", backfill_ms).c_str(),
                fmt::format("sqlite3 read: {:.0f} ms", median(read_floor)).c_str(),
                fmt::format("{:.2f}x", backfill_ms / median(read_floor)).c_str());
  };
  if (backfill_only) {
    if (const char* keep = std::getenv("SNAPSHOT_BENCH_KEEP_LOG")) fs::copy_file(scratch / "app.log", keep, fs::copy_options::overwrite_existing);
    ::kill(app_pid, SIGTERM);
    int status = 0;
    ::waitpid(app_pid, &status, 0);
    fs::remove_all(scratch);
    std::printf("%-44s %-36s %-30s %s\n", "measure", "figure", "floor (same run)", "ratio");
    print_backfill();
    return 0;
  }

  // Writes, every 50th bringing a snapshot about; a watcher marks when each snapshot lands.
  // A file mapping made and removed again: two events, the state as it was.
  auto mapping_round_trip = [&]() {
    std::string answer;
    double ms = api.call("POST", "/api/v1/internal/file-mappings",
                         json{{"project_id", other_project}, {"glob_pattern", "tmp/**"}, {"context_node_id", other_nodes[0]}},
                         &answer);
    const std::string id = json::parse(answer)["id"];
    return ms + api.call("DELETE", "/api/v1/internal/file-mappings/" + id, nullptr);
  };
  // Writes up to the event threshold; answers whether a snapshot was taken after them and how
  // long it took to land.
  auto writes_to_threshold = [&](bool unchanged_state) {
    const int64_t before = version.snapshots();
    Clock::time_point triggered{};
    if (unchanged_state) {
      // Mappings made and removed, two events each, up to the threshold, so that the snapshot
      // it brings about finds the state as the round began. An odd count of events pending
      // from earlier writes is evened out by one node edit first (a change: the round that
      // settles takes it in).
      int64_t needed = std::max<int64_t>(0, 50 - version.pending_events());
      if (needed % 2 != 0) {
        (void)write(other_nodes[0], fmt::format("settle {}", edit++));
        --needed;
      }
      for (int64_t i = 0; i < needed; i += 2) (void)mapping_round_trip();
      triggered = Clock::now();
    }
    // Node edits up to the threshold by every writer at once, one event each; the last one,
    // made alone, brings the snapshot about.
    const int64_t edits = unchanged_state ? 0 : std::max<int64_t>(1, 50 - version.pending_events());
    if (edits > 1) {
      std::atomic<int64_t> budget{edits - 1};
      run_writers(quiet, [&](int) { return budget-- > 0; });
    }
    if (edits > 0) quiet.push_back(write(writer_node(0), fmt::format("edit {}", edit++)));
    if (!unchanged_state) triggered = Clock::now();
    // The same writers go on while the snapshot is taken, until it lands. A check that stores
    // nothing is given twice the longest snapshot so far (at least 3 s) to land anything: a
    // settling round's snapshot at 10x takes longer than a fixed wait, and would land in the
    // next round.
    if (!unchanged_state) {
      std::atomic<bool> landed{false};
      std::thread watch([&] {
        const auto give_up = Clock::now() + std::chrono::seconds(120);
        while (version.snapshots() == before && Clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        landed = true;
      });
      run_writers(during, [&](int) { return !landed.load(); });
      watch.join();
    } else {
      const double longest = snapshot_ms.empty() ? 0 : *std::max_element(snapshot_ms.begin(), snapshot_ms.end());
      const auto give_up = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(std::max(3000.0, 2 * longest)));
      while (version.snapshots() == before && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!unchanged_state && version.snapshots() != before) snapshot_ms.push_back(ms_since(triggered));
    return version.snapshots() != before;
  };

  // The application's resident memory (kB) from /proc: a snapshot holds the state's text while
  // it collects, and nothing of it should stay behind once stored.
  auto app_memory_kb = [&](const char* field) -> int64_t {
    std::ifstream status(fmt::format("/proc/{}/status", app_pid));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string_view(field).size());
    }
    return 0;
  };
  const int64_t rss_before_snapshots = app_memory_kb("VmRSS:");
  int64_t bytes = version.stored_bytes();
  (void)writes_to_threshold(false);  // the first snapshot holds everything
  first_growth = version.stored_bytes() - bytes;
  const std::vector<double> during_first = during;  // the writes beside the first snapshot alone
  // The writes right after the first snapshot, up to the next one: what the snapshot left to
  // the disk (its log still to be copied into the database) lands on them.
  std::vector<double> after_first;
  for (int r = 0; r < rounds; ++r) {
    bytes = version.stored_bytes();
    const std::size_t quiet_before = quiet.size();
    (void)writes_to_threshold(false);
    if (r == 0) after_first.assign(quiet.begin() + static_cast<std::ptrdiff_t>(quiet_before), quiet.end());
    growth_changed.push_back(version.stored_bytes() - bytes);
  }
  // Unchanged: writes up to the threshold that leave the state as it was. A first round settles
  // the writes made while the last snapshot was taken; the second is measured.
  (void)writes_to_threshold(true);
  bytes = version.stored_bytes();
  const int64_t snapshots_before = version.snapshots();
  const bool stored_unchanged = writes_to_threshold(true) || version.snapshots() != snapshots_before;
  const int64_t growth_unchanged = version.stored_bytes() - bytes;
  const int64_t rss_after_snapshots = app_memory_kb("VmRSS:"), rss_peak = app_memory_kb("VmHWM:");

  // Rollbacks, each with two readers of the second project going on meanwhile, and the same
  // readers for as long just before it with nothing else asked (the floor).
  const std::string read_paths[] = {"/api/v1/internal/project/" + other_project,
                                    "/api/v1/internal/project/" + other_project + "/context-nodes"};
  std::vector<double> rollback_ms;
  // Each rollback's peak resident memory above what the application held as it began (MB).
  std::vector<double> rollback_peak_mb;
  auto reset_peak = [&] {
    std::ofstream clear(fmt::format("/proc/{}/clear_refs", app_pid));
    clear << "5";  // the peak mark (VmHWM) starts again from the resident size now
    return static_cast<bool>(clear.flush());
  };
  std::vector<double> reads_idle[2], reads_during[2];
  // The writers' writes beside the rollbacks, and beside nothing for as long just before each.
  std::vector<double> writes_idle, writes_during;
  // `writes` null: no writer writes meanwhile.
  auto read_while = [&](std::vector<double>* writes, auto&& busy) {
    std::atomic<bool> stop{false};
    std::vector<double> got[2];
    std::vector<std::thread> readers;
    for (int k = 0; k < 2; ++k) {
      readers.emplace_back([&, k] {
        Api reader(started.port, started.token);
        while (!stop.load()) got[k].push_back(reader.call("GET", read_paths[k], nullptr));
      });
    }
    std::thread writing;
    if (writes) writing = std::thread([&] { run_writers(*writes, [&](int) { return !stop.load(); }); });
    busy();
    stop = true;
    for (auto& t : readers) t.join();
    if (writing.joinable()) writing.join();
    return std::array<std::vector<double>, 2>{std::move(got[0]), std::move(got[1])};
  };
  // The rounds with readers alone give the rollback's time, peak memory and the reads; those with
  // the writers too give the writes (their snapshots, brought about every 50 writes, would add
  // their own memory to the rollback's peak).
  for (int r = 0; r < (snapshots_only ? 0 : 2 * rounds); ++r) {
    const bool writing = r >= rounds;
    const double last = rollback_ms.empty() ? 1000 : rollback_ms.back();
    auto idle = read_while(writing ? &writes_idle : nullptr, [&] { std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(std::max(500.0, last)))); });
    double rolled_ms = 0;
    auto during_rollback = read_while(writing ? &writes_during : nullptr, [&] {
      const bool peak_reset = reset_peak();
      const int64_t began = app_memory_kb("VmRSS:");
      rolled_ms = api.call("POST", "/api/v1/internal/version/rollback", json{{"snapshot_id", version.snapshots()}});
      if (peak_reset && !writing) rollback_peak_mb.push_back((app_memory_kb("VmHWM:") - began) / 1024.0);
    });
    if (writing) continue;
    rollback_ms.push_back(rolled_ms);
    for (int k = 0; k < 2; ++k) {
      reads_idle[k].insert(reads_idle[k].end(), idle[k].begin(), idle[k].end());
      reads_during[k].insert(reads_during[k].end(), during_rollback[k].begin(), during_rollback[k].end());
    }
  }
  std::vector<std::pair<int, int64_t>> idle_rss;
  std::vector<std::pair<int64_t, int64_t>> anon_file;  // the process's own memory; mapped files and shared memory
  {
    const auto idle_from = Clock::now();
    for (int s = 0; s <= (snapshots_only ? -1 : idle_seconds); s += 5) {
      std::this_thread::sleep_until(idle_from + std::chrono::seconds(s));
      idle_rss.emplace_back(s, app_memory_kb("VmRSS:"));
      anon_file.emplace_back(app_memory_kb("RssAnon:"), app_memory_kb("RssFile:") + app_memory_kb("RssShmem:"));
    }
  }
  const int64_t rss_peak_end = app_memory_kb("VmHWM:");

  if (const char* keep = std::getenv("SNAPSHOT_BENCH_KEEP_LOG")) fs::copy_file(scratch / "app.log", keep, fs::copy_options::overwrite_existing);
  ::kill(app_pid, SIGTERM);
  int status = 0;
  ::waitpid(app_pid, &status, 0);
  fs::remove_all(scratch);

  auto q = spread(quiet), d = spread(during);
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = 0;
  std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("%-44s %-36s %-30s %s\n", "measure", "figure", "floor (same run)", "ratio");
  print_backfill();
  std::printf("%-44s %-36s %-30s %s\n",
              fmt::format("write, other project, during a snapshot ({} writers)", writers).c_str(),
              fmt::format("p50 {:.1f} p99 {:.1f} max {:.1f} ms (n {})", d.p50, d.p99, d.max, d.n).c_str(),
              fmt::format("alone: p50 {:.1f} p99 {:.1f} max {:.1f} (n {})", q.p50, q.p99, q.max, q.n).c_str(),
              fmt::format("p99 {:.2f}x", q.p99 > 0 ? d.p99 / q.p99 : 0).c_str());
  // The first snapshot writes every part, the repeated ones only the changed: their writes apart.
  const std::vector<double> during_repeated(during.begin() + static_cast<std::ptrdiff_t>(during_first.size()),
                                            during.end());
  for (const auto& [name, samples] : {std::pair{"  of which beside the first snapshot", &during_first},
                                      std::pair{"  of which beside the repeated ones", &during_repeated},
                                      std::pair{"  alone, of which right after the first", &std::as_const(after_first)}}) {
    const auto part = spread(*samples);
    std::printf("%-44s %-36s %-30s %s\n", name,
                fmt::format("p50 {:.1f} p99 {:.1f} max {:.1f} ms (n {})", part.p50, part.p99, part.max, part.n).c_str(),
                "", fmt::format("p99 {:.2f}x", q.p99 > 0 ? part.p99 / q.p99 : 0).c_str());
  }
  // The first snapshot keeps every part; the repeated ones find all but the changed parts kept.
  const double first_ms = snapshot_ms.empty() ? 0 : snapshot_ms.front();
  const std::vector<double> repeated(snapshot_ms.begin() + (snapshot_ms.empty() ? 0 : 1), snapshot_ms.end());
  std::printf("%-44s %-36s %-30s %s\n", "snapshot, first (write answered -> row)",
              fmt::format("{:.0f} ms", first_ms).c_str(),
              fmt::format("sqlite3 read: {:.0f} ms", median(read_floor)).c_str(),
              fmt::format("{:.2f}x", first_ms / median(read_floor)).c_str());
  std::printf("%-44s %-36s %-30s %s\n", "snapshot, first, against sqlite3 -json",
              fmt::format("{:.0f} ms", first_ms).c_str(),
              fmt::format("sqlite3 -json read: {:.0f} ms", median(json_floor)).c_str(),
              fmt::format("{:.2f}x", first_ms / median(json_floor)).c_str());
  std::printf("%-44s %s\n", "application memory (resident)",
              fmt::format("{:.0f} MB before the snapshots, {:.0f} MB after them, peak {:.0f} MB",
                          rss_before_snapshots / 1024.0, rss_after_snapshots / 1024.0, rss_peak / 1024.0)
                  .c_str());
  std::printf("%-44s %-36s %-30s %s\n", "snapshot, repeated (write answered -> row)",
              fmt::format("median {:.0f} max {:.0f} ms (n {})", median(repeated), spread(repeated).max, repeated.size()).c_str(),
              fmt::format("sqlite3 read: {:.0f} ms", median(read_floor)).c_str(),
              fmt::format("{:.2f}x", median(repeated) / median(read_floor)).c_str());
  std::printf("%-44s %s\n", "version db growth, first snapshot", fmt::format("{:.1f} MB", first_growth / 1048576.0).c_str());
  std::printf("%-44s %s\n", "version db growth, slightly changed",
              fmt::format("median {:.1f} KB per snapshot", median(std::vector<double>(growth_changed.begin(), growth_changed.end())) / 1024.0).c_str());
  std::printf("%-44s %s\n", "version db growth, unchanged",
              fmt::format("{} bytes, snapshot {}", growth_unchanged,
                          stored_unchanged ? "stored" : "not stored").c_str());
  if (snapshots_only) return 0;
  std::printf("%-44s %-36s %-30s %s\n", "rollback (POST /version/rollback)",
              fmt::format("median {:.0f} ms", median(rollback_ms)).c_str(),
              fmt::format("sqlite3 load: {:.0f} ms", median(load_floor)).c_str(),
              fmt::format("{:.2f}x", median(rollback_ms) / median(load_floor)).c_str());
  if (!rollback_peak_mb.empty()) {
    const double document_mb = first_growth / 1048576.0;
    const double worst = *std::max_element(rollback_peak_mb.begin(), rollback_peak_mb.end());
    std::printf("%-44s %-36s %-30s %s\n", "rollback peak memory above its start",
                fmt::format("median {:.0f} max {:.0f} MB", median(rollback_peak_mb), worst).c_str(),
                fmt::format("snapshot's document: {:.0f} MB", document_mb).c_str(),
                fmt::format("max {:.2f}x", document_mb > 0 ? worst / document_mb : 0).c_str());
  }
  {
    auto d = spread(writes_during), i = spread(writes_idle);
    std::printf("%-44s %-36s %-30s %s\n",
                fmt::format("write, other project, during a rollback ({} writers)", writers).c_str(),
                fmt::format("p50 {:.1f} p99 {:.1f} max {:.1f} ms (n {})", d.p50, d.p99, d.max, d.n).c_str(),
                fmt::format("no rollback: p50 {:.1f} p99 {:.1f} max {:.1f} (n {})", i.p50, i.p99, i.max, i.n).c_str(),
                fmt::format("p99 {:.2f}x", i.p99 > 0 ? d.p99 / i.p99 : 0).c_str());
  }
  for (int k = 0; k < 2; ++k) {
    auto d = spread(reads_during[k]), i = spread(reads_idle[k]);
    std::printf("%-44s %-36s %-30s %s\n", fmt::format("GET {} during rollback", k == 0 ? "project" : "context-nodes").c_str(),
                fmt::format("p99 {:.1f} max {:.1f} ms (n {})", d.p99, d.max, d.n).c_str(),
                fmt::format("no rollback: p99 {:.1f} max {:.1f} ms", i.p99, i.max).c_str(),
                fmt::format("max {:.1f}x", i.max > 0 ? d.max / i.max : 0).c_str());
  }
  // Right after the work against a minute after the last use (the sample nearest 60 s).
  auto sample_at = [&](int seconds) -> std::size_t {
    std::size_t best = 0;
    for (std::size_t k = 0; k < idle_rss.size(); ++k) {
      if (std::abs(idle_rss[k].first - seconds) < std::abs(idle_rss[best].first - seconds)) best = k;
    }
    return best;
  };
  if (!idle_rss.empty()) {
    const std::size_t after = sample_at(60);
    std::printf("%-44s %s\n", "application memory after the work",
                fmt::format("right after: {:.0f} MB (own {:.0f} MB); {}s after the last use: {:.0f} MB (own {:.0f} MB)",
                            idle_rss[0].second / 1024.0, anon_file[0].first / 1024.0, idle_rss[after].first,
                            idle_rss[after].second / 1024.0, anon_file[after].first / 1024.0)
                    .c_str());
  }
  if (idle_rss.size() > 1) {
    std::string samples;
    for (std::size_t k = 0; k < idle_rss.size(); ++k) {
    samples += fmt::format(" {}s {:.0f} ({:.0f}+{:.0f})", idle_rss[k].first, idle_rss[k].second / 1024.0,
                           anon_file[k].first / 1024.0, anon_file[k].second / 1024.0);
  }
    std::printf("%-44s %s MB (own + mapped files; peak %.0f MB)\n", "application memory idling after the rollbacks", samples.c_str(),
                rss_peak_end / 1024.0);
  }
  return 0;
}
