// Edge derivation on the dense shape: many context nodes govern each folder through overlapping
// globs (`src/dK/**`, `tests/dK/**`, `src/dK/fN.ts`), so the pairs of nodes sharing files grow as
// the square of the nodes per folder. Against the same project with fewer nodes per folder
// (the floor, measured in the same run), and with the resident memory after the work.
//
//   edges_dense_bench [--scale S]... [--per-folder K]... [--files F] [--settle-seconds T] [--refresh 0]
//                     [--keep 1]
//
// For each scale (default 1 and 10: 5,000 and 50,000 nodes, two mappings each) and each number of
// nodes per folder (default 50 and 10), it writes a tree of F source files a folder (default 8)
// and two test files, each importing its neighbour, seeds a database the way the application
// keeps its main one (behind a lock, its checkpoints on a thread of their own), derives the
// topology once, and then times the edge derivation as the topology sink runs it: wall time,
// the thread's processor time, the growth of the peak resident set during it (VmHWM, reset
// before it), the candidates and edges it wrote; then the same derivation again (the project
// unchanged: it derives nothing) and, unless --refresh 0, a re-derive that refreshes every edge. After each scale the
// database is closed, the allocator hands back what it can as the application does after large
// work, and the resident set is read again after --settle-seconds (default 60) and the release
// of idle caches the application's sweep makes by then, beside the resident set the program had
// before the scale began.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "context_engine/edges/deriver.h"
#include "context_engine/graph_snapshot_cache.h"
#include "context_engine/topology/deriver.h"
#include "core/free_memory.h"
#include "db/edge_derive_run.h"
#include "db/open.h"
#include "db/project_import.h"
#include "db/schema.h"
#include "db/shared_connection.h"
#include "db/sqlite.h"
#include "scale_seed.h"
#include "db/topology.h"
#include "logging/log.h"

namespace {

namespace fs = std::filesystem;
namespace deriver = quorvane::context_engine::edges::deriver;
using Clock = std::chrono::steady_clock;
using quorvane::db::Connection;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

// Resets VmHWM to the present resident set.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "edges_dense_bench: {} failed\n", what);
    std::exit(1);
  }
}

struct Shape {
  std::size_t nodes;
  std::size_t per_folder;
  std::size_t files;  // source files a folder
};

// src/dK/f0..f{F-1}.ts and tests/dK/t0.ts, t1.ts, each importing its neighbour.
void write_tree(const fs::path& root, std::size_t folders, std::size_t files) {
  for (std::size_t k = 0; k < folders; ++k) {
    const fs::path src = root / "src" / fmt::format("d{}", k);
    const fs::path tests = root / "tests" / fmt::format("d{}", k);
    fs::create_directories(src);
    fs::create_directories(tests);
    for (std::size_t n = 0; n < files; ++n) {
      std::ofstream(src / fmt::format("f{}.ts", n))
          << fmt::format("import {{ f{0} }} from './f{0}';\nexport function f{1}() {{ return f{0}(); }}\n",
                         (n + 1) % files, n);
    }
    for (std::size_t n = 0; n < 2; ++n) {
      std::ofstream(tests / fmt::format("t{}.ts", n))
          << fmt::format("import {{ f{0} }} from '../../src/d{1}/f{0}';\ntest('f{0}', () => f{0}());\n", n, k);
    }
  }
}

// Node j of folder K: one in five governs src/dK/**, one in five tests/dK/**, the others two of
// the folder's files; each names two other nodes of its folder in its content.
void seed(Connection& conn, const Shape& shape, std::size_t folders) {
  check(conn.exec("BEGIN").has_value(), "begin");
  for (std::size_t i = 0; i < shape.nodes; ++i) {
    const std::size_t k = i / shape.per_folder;
    const std::size_t j = i % shape.per_folder;
    const std::string id = fmt::format("n{}", i);
    const std::size_t base = k * shape.per_folder;
    const std::size_t in_folder = std::min(shape.per_folder, shape.nodes - base);
    const std::string content = fmt::format(
        "Rule {} of folder d{}. Code here follows the conventions of node{} and keeps to what node{} says about "
        "errors.\nEvery exported function is tested; imports stay inside the folder unless a test needs them.\n",
        j, k, base + (j + 1) % in_folder, base + (j + 7) % in_folder);
    check(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
                       "VALUES (?1, 'p', ?2, 'rule', 'feature', ?3, ?4)",
                       id, fmt::format("node{}", i), fmt::format("d{}", k % folders), content)
              .has_value(),
          "node");
    const std::vector<std::string> patterns = quorvane::bench::scale_seed::dense_patterns(k, j, shape.files);
    for (const auto& pattern : patterns) {
      check(conn.execute("INSERT OR IGNORE INTO file_mapping (project_id, glob_pattern, context_node_id) "
                         "VALUES ('p', ?1, ?2)",
                         pattern, id)
                .has_value(),
            "mapping");
    }
  }
  check(conn.exec("COMMIT").has_value(), "commit");
}

struct Derived {
  double wall_ms = 0, cpu_ms = 0;
  long peak_growth_kib = 0;
  deriver::EdgeDeriveResult result;
};

Derived derive(const deriver::WithDb& with_db, quorvane::context_engine::topology::DeriveTrigger trigger,
               deriver::Unchanged unchanged) {
  Derived out;
  const long before = status_kib("VmRSS");
  reset_peak();
  const auto began = Clock::now();
  const double cpu = thread_cpu_ms();
  auto result = deriver::EdgeDeriver::with_default_signals().derive_full(with_db, "p", trigger, unchanged);
  out.cpu_ms = thread_cpu_ms() - cpu;
  out.wall_ms = ms(Clock::now() - began);
  out.peak_growth_kib = status_kib("VmHWM") - before;
  check(result.has_value(), "edge derivation");
  out.result = *result;
  // What the topology sink does once a pass is over.
  quorvane::give_back_free_memory();
  return out;
}

void run(const fs::path& scratch, const Shape& shape, bool keep, bool refresh) {
  const std::size_t folders = (shape.nodes + shape.per_folder - 1) / shape.per_folder;
  const fs::path dir = scratch / fmt::format("n{}-k{}", shape.nodes, shape.per_folder);
  fs::create_directories(dir);
  const fs::path tree = dir / "repo";
  write_tree(tree, folders, shape.files);
  auto opened = Connection::open_read_write((dir / "quorvane.db").string());
  check(opened.has_value(), "open");
  {
    quorvane::db::SharedConnection shared(std::move(*opened));
    {
      auto conn = shared.lock();
      check(quorvane::db::schema::initialize_db(*conn).has_value(), "schema");
      check(conn->exec("INSERT INTO project (id, name, goal_statement) VALUES ('p', 'P', 'g')").has_value(), "project");
      check(quorvane::db::project_import::create_repo_connection(*conn, "p", tree.string()).has_value(), "repo");
      seed(*conn, shape, folders);
      check(quorvane::db::size_page_cache(*conn, quorvane::db::kMainPageCacheBytes).has_value(), "cache");
      const quorvane::context_engine::topology::deriver::TopologyDeriver topology;
      check(topology.derive_full(*conn, "p", quorvane::context_engine::topology::DeriveTrigger::Manual).has_value(),
            "topology");
    }
    auto beside = quorvane::db::topology::CheckpointsBeside::install(shared);
    check(beside.has_value(), "checkpoints beside");
    const deriver::WithDb with_db = [&shared](const std::function<void(Connection&)>& use) {
      auto conn = shared.lock();
      use(*conn);
    };
    int64_t mappings = 0, topology_edges = 0;
    with_db([&](Connection& conn) {
      mappings = conn.query_int64("SELECT COUNT(*) FROM file_mapping").value_or(-1);
      topology_edges = conn.query_int64("SELECT COUNT(*) FROM topology_edge").value_or(-1);
    });
    using quorvane::context_engine::topology::DeriveTrigger;
    const auto show = [](const char* what, const Derived& d) {
      fmt::print("  {:<26} wall {:>9.1f} ms  cpu {:>9.1f} ms  peak +{:>7.1f} MB  added {:>7}  refreshed {:>7}  "
                 "below {:>7}{}  holds {} (longest {:.1f} ms)\n",
                 what, d.wall_ms, d.cpu_ms, static_cast<double>(d.peak_growth_kib) / 1024.0, d.result.edges_added,
                 d.result.edges_refreshed, d.result.candidates_below_threshold, d.result.skipped ? "  (skipped)" : "",
                 d.result.holds.count, d.result.holds.longest_ms);
    };
    fmt::print("{} nodes, {} per folder ({} folders, {} files), {} mappings, {} topology edges\n", shape.nodes,
               shape.per_folder, folders, folders * (shape.files + 2), mappings, topology_edges);
    const Derived first = derive(with_db, DeriveTrigger::Watcher, deriver::Unchanged::Skip);
    std::string stats;
    with_db([&](Connection& conn) {
      auto run = quorvane::db::edge_derive_run::get_edge_derive_run(conn, first.result.run_id);
      if (run) stats = run->signal_stats_json;
    });
    fmt::print("  candidates {}\n", stats);
    show("first derivation", first);
    show("unchanged (sink pass)", derive(with_db, DeriveTrigger::Watcher, deriver::Unchanged::Skip));
    if (refresh) show("re-derive (refresh)", derive(with_db, DeriveTrigger::Manual, deriver::Unchanged::Derive));
    beside->reset();
  }
  if (!keep) fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::bound_free_memory();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::size_t> scales, per_folder;
  std::size_t files = 8;
  int settle_seconds = 60;
  bool keep = false;
  bool refresh = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--scale") scales.push_back(std::stoul(value));
    else if (flag == "--per-folder") per_folder.push_back(std::stoul(value));
    else if (flag == "--files") files = std::stoul(value);
    else if (flag == "--settle-seconds") settle_seconds = std::stoi(value);
    else if (flag == "--keep") keep = value == "1";
    else if (flag == "--refresh") refresh = value == "1";
    else {
      fmt::print(stderr, "edges_dense_bench: unknown flag {}\n", flag);
      return 2;
    }
  }
  if (scales.empty()) scales = {1, 10};
  if (per_folder.empty()) per_folder = {50, 10};
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  const fs::path scratch = fs::temp_directory_path() / fmt::format("edges-dense-bench-{}", ::getpid());
  fs::create_directories(scratch);
  for (std::size_t scale : scales) {
    const long rss_before = status_kib("VmRSS");
    for (std::size_t k : per_folder) run(scratch, Shape{5000 * scale, k, files}, keep, refresh);
    quorvane::give_back_free_memory();
    std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
    // What the application's idle sweep does by then: the mapping matchers the derivation
    // compiled, unused since, go (their indexes stay), and the allocator hands back what it can.
    quorvane::give_back_free_memory([] { return quorvane::context_engine::graph_snapshot::release_idle(Clock::now()); });
    // What the allocator holds: in use (what the program still keeps), free inside its heaps
    // (what a give-back could not hand back: pages with a block in use on them), and mapped.
    const struct mallinfo2 heap = mallinfo2();
    fmt::print("{}x: resident {:.1f} MB before the scale's work, {:.1f} MB {} s after it (anonymous {:.1f} MB; "
               "allocator: {:.1f} MB in use, {:.1f} MB free in its heaps, {:.1f} MB mapped apart)\n\n",
               scale, static_cast<double>(rss_before) / 1024.0, static_cast<double>(status_kib("VmRSS")) / 1024.0,
               settle_seconds, static_cast<double>(status_kib("RssAnon")) / 1024.0,
               static_cast<double>(heap.uordblks) / 1048576.0, static_cast<double>(heap.fordblks) / 1048576.0,
               static_cast<double>(heap.hblkhd) / 1048576.0);
  }
  if (keep) fmt::print("kept {}\n", scratch.string());
  else fs::remove_all(scratch);
  return 0;
}
