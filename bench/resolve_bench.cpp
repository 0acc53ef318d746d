// The hook path's context work for one file: the bundle resolution and the drift scoring, over
// a project of 1,000 context nodes and 2,000 file mappings, and the floor of one trivial query
// on the same connection. Each benchmark reports p50 and p99 in microseconds. The first form
// holds the main-database lock around the whole work (lock, resolve + drift, release); the
// second holds it only while reading (lock, read, release, then group, wrap and score) and also
// reports that hold time (hold_p50_us, hold_p99_us). Also the selection for an intent over
// 2,000 indexed nodes with the built-in vocabulary.
//     build/bench/quorvane_bench --benchmark_filter='Resolve|Floor|Select'
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "context_engine/drift.h"
#include "context_engine/resolver.h"
#include "db/schema.h"
#include "db/search.h"
#include "context_engine/context_selection.h"
#include "db/sqlite.h"

namespace {

using namespace quorvane;

constexpr int kNodes = 1000;
constexpr int kMappings = 2000;
const char* kDomains[] = {"auth", "billing", "search", "ops", "ui", "api", "data", "infra"};

struct Fixture {
  std::filesystem::path dir;
  db::Connection conn;
  std::mutex lock;  // stands in for the application's main-database lock

  Fixture() {
    dir = std::filesystem::temp_directory_path() / fmt::format("resolve-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    conn = std::move(*db::Connection::open_read_write((dir / "quorvane.db").string()));
    if (!db::schema::initialize_db(conn)) std::abort();
    (void)conn.exec("BEGIN; INSERT INTO project (id, name, goal_statement) VALUES ('p', 'Bench', 'g');");
    for (int i = 0; i < kNodes; ++i) {
      const std::string domain = kDomains[i % 8];
      const char* level = i % 10 == 0 ? "project" : i % 3 == 0 ? "domain" : "feature";
      const std::string scope = std::string(level) == "project" ? ""
                                : std::string(level) == "domain" ? domain
                                                                 : fmt::format("{}-f{}", domain, i % 25);
      const char* type = i % 3 == 0 ? "rule" : i % 3 == 1 ? "spec" : "standard";
      (void)conn.execute(
          "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
          "VALUES (?1, 'p', ?2, ?3, ?4, ?5, ?6)",
          fmt::format("n{}", i), fmt::format("node {}", i), type, level, scope,
          fmt::format("# Node {}\nRules for {} at {} level, written out at some length to look real.", i, scope,
                      level));
    }
    for (int i = 0; i < kMappings; ++i) {
      const int node = (i * 7) % kNodes;
      const std::string domain = kDomains[node % 8];
      (void)conn.execute("INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, 'p', ?2, ?3)",
                         fmt::format("m{}", i), fmt::format("src/{}/mod{}/**/*.ts", domain, i % 40), fmt::format("n{}", node));
    }
    for (int i = 0; i < kNodes; i += 2) {
      (void)conn.execute(
          "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) VALUES (?1, ?2, ?3, ?4)",
          fmt::format("e{}", i), fmt::format("n{}", i), fmt::format("n{}", (i * 13 + 5) % kNodes),
          i % 4 == 0 ? "depends_on" : "related_to");
    }
    // No ANALYZE: the application never runs it, so a user's database has no planner statistics.
    (void)conn.exec("COMMIT");
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename Work>
void timed(benchmark::State& state, Work work) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    work();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report(state, micros);
}

void BM_Floor_SelectOne(benchmark::State& state) {
  auto& f = fixture();
  timed(state, [&] {
    std::lock_guard guard(f.lock);
    benchmark::DoNotOptimize(f.conn.query_int64("SELECT 1"));
  });
}
BENCHMARK(BM_Floor_SelectOne);

// Lock, resolve the file's bundle, score its drift, release: the whole span is the hold time.
void BM_ResolveAndDrift_OneFile(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  timed(state, [&] {
    const std::string path = fmt::format("src/{}/mod{}/x/file{}.ts", kDomains[i % 8], i % 40, i);
    ++i;
    std::lock_guard guard(f.lock);
    auto bundle = context_engine::resolver::resolve_context_bundle(f.conn, "p", "file:" + path);
    auto level = context_engine::drift::score_drift(f.conn, "p", "auth-f3", path);
    if (!bundle || !level) std::abort();
    benchmark::DoNotOptimize(bundle);
  });
}
BENCHMARK(BM_ResolveAndDrift_OneFile);

// The same work split as the hook path does it: lock, read, release, then group, wrap and score.
// hold_p50_us / hold_p99_us are the lock's hold time; p50_us / p99_us the whole call.
void BM_ResolveAndDrift_ReadThenCompute(benchmark::State& state) {
  auto& f = fixture();
  int i = 0;
  std::vector<double> held;
  timed(state, [&] {
    const std::string path = fmt::format("src/{}/mod{}/x/file{}.ts", kDomains[i % 8], i % 40, i);
    ++i;
    std::unique_lock guard(f.lock);
    const auto locked = std::chrono::steady_clock::now();
    auto reads = context_engine::resolver::read_resolution(f.conn, "p", "file:" + path);
    auto drift_reads = context_engine::drift::read_drift(f.conn, "p", "auth-f3", path);
    guard.unlock();
    held.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - locked).count());
    if (!reads || !drift_reads) std::abort();
    auto bundle = context_engine::resolver::bundle_from(std::move(*reads));
    auto level = context_engine::drift::drift_from(*drift_reads, "auth-f3");
    benchmark::DoNotOptimize(bundle);
    benchmark::DoNotOptimize(level);
  });
  std::sort(held.begin(), held.end());
  if (!held.empty()) {
    state.counters["hold_p50_us"] = held[held.size() / 2];
    state.counters["hold_p99_us"] = held[std::min(held.size() - 1, held.size() * 99 / 100)];
  }
}
BENCHMARK(BM_ResolveAndDrift_ReadThenCompute);

// Selection for an expanded intent over 2,000 indexed nodes with the built-in vocabulary.
struct SelectionFixture {
  std::filesystem::path dir;
  db::Connection conn;

  SelectionFixture() {
    dir = std::filesystem::temp_directory_path() / fmt::format("select-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    conn = std::move(*db::Connection::open_read_write((dir / "quorvane.db").string()));
    if (!db::schema::initialize_db(conn)) std::abort();  // seeds the built-in vocabulary too
    (void)conn.exec("BEGIN; INSERT INTO project (id, name, goal_statement) VALUES ('p', 'Bench', 'g');");
    const char* words[] = {"login", "session", "token", "billing", "invoice", "search", "index", "cache",
                           "deploy", "metrics", "render", "schema"};
    for (int i = 0; i < 2 * kNodes; ++i) {
      const std::string id = fmt::format("n{}", i);
      (void)conn.execute(
          "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
          "VALUES (?1, 'p', ?2, 'rule', 'feature', 'auth-login', ?3)",
          id, fmt::format("node {}", i),
          fmt::format("Rules about {} and {} for part {}.", words[i % 12], words[(i * 5) % 12], i));
      (void)db::search::index_entity(conn, "context_node", id);
      if (i % 3 == 0) {
        (void)conn.execute(
            "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) "
            "VALUES (?1, ?2, ?3, 'related_to')",
            fmt::format("e{}", i), id, fmt::format("n{}", (i * 7 + 1) % (2 * kNodes)));
      }
    }
    // No ANALYZE: the application never runs it, so a user's database has no planner statistics.
    (void)conn.exec("COMMIT");
  }
  ~SelectionFixture() { std::filesystem::remove_all(dir); }
};

void BM_SelectContext_ExpandedIntent(benchmark::State& state) {
  static SelectionFixture f;
  timed(state, [&] {
    auto items = context_engine::context_selection::select_context(f.conn, "p", "add jwt auth to the login session cache", 5);
    if (!items) std::abort();
    benchmark::DoNotOptimize(items);
  });
}
BENCHMARK(BM_SelectContext_ExpandedIntent);

}  // namespace
