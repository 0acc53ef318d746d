// The full topology derivation against a floor that walks the same tree and reads the same bytes,
// and the latency of other requests while a derivation runs.
//
//   topology_bench [--files N] [--runs R] [--tree PATH]... [--probe-seconds S]
//   topology_bench --files N --make-tree PATH
//   topology_bench --walk-only [--runs R] [--tree PATH]...
//
// --walk-only times only the pass's walk and read against the floor, R rounds alternating which
// goes first (default 3), with wall and processor time of each.
// --make-tree only generates the tree of N files at PATH and keeps it, so that rounds of two
// builds can be alternated over the same files.
// Without --tree it generates a mixed repository of N files (default 10,000: Rust, TypeScript,
// Python, Go, Kotlin and Java sources with imports, routes, commands and schemas) in a scratch
// folder, removed at the end. For each tree it prints, best and median over R runs (default 3,
// after one warm-up): the walk, each extractor, the write, the whole derivation, the floor (a
// readdir walk of the folders the derivation enters plus reading the files it read) and the
// ratio (after the warm-up every derivation finds the repository unchanged, the steady state of
// a watched project); the first derivation, into empty tables; then R first passes as the sink
// makes them (each into a fresh project, the write in bounded steps, the log checkpointed between
// steps from a connection of its own) against the floor, each with its phases (walk, read and
// extract; write, and how long the lock was held in it), the number of lock holds and the longest;
// then the peak resident set. Last, on the first tree, it runs first passes back to back on a
// sink-like thread (each into a fresh project; the main database lock held only for the lookup and
// the write steps) while clients ask for /api/v1/health and another project's read through the
// HTTP API, and prints their p50, p99 and the read's longest wait, with the same figures measured
// while idle, and the longest hold of the lock by a derivation meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/routes.h"
#include "app/state.h"
#include "context_engine/topology/deriver.h"
#include "context_engine/topology/sink.h"
#include "db/project.h"
#include "db/project_import.h"
#include "logging/log.h"
#include "repo/ignore_rules.h"
#include "api/server.h"
#include "db/schema.h"
#include "db/topology.h"
#include "keepalive_clients.h"

namespace {

namespace fs = std::filesystem;
namespace topo = quorvane::context_engine::topology;
using Clock = std::chrono::steady_clock;
using quorvane::db::Connection;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Processor time of the whole process (every thread: a pass's checkpoints run on one of their
// own), which a loaded machine does not inflate the way it does wall time.
double thread_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Minor page faults of the process so far: each is a first touch of fresh memory, which some
// virtual machines make far dearer than the copy it precedes.
long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string filler(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
  return text;
}

void generate(const fs::path& root, int files) {
  write_file(root / "go.mod", "module demo/app\n\ngo 1.21\n");
  int written = 1;
  for (int p = 0; written < files; ++p) {
    const std::string n = std::to_string(p);
    const fs::path pkg = root / "packages" / ("pkg" + n);
    write_file(pkg / "src/api/routes.rs", "use crate::db::{user, post};\nuse super::config;\n" + filler(60) +
                                              "    .route(\"/p" + n + "\", get(handlers::p" + n + "::get))\n");
    write_file(pkg / "src/db/schema.rs", "const S: &str = \"CREATE TABLE t" + n +
                                             " (id TEXT, o TEXT REFERENCES t0(id));\";\n" + filler(40));
    write_file(pkg / "src/cmd.rs", "#[tauri::command]\nfn cmd_" + n + "() {}\n" + filler(40));
    write_file(pkg / "ui/index.ts", "import { a } from './a';\nimport React from 'react';\nconst b = require('../b');\n"
                                    "await invoke(\"cmd_" + n + "\");\n" + filler(60));
    write_file(pkg / "py/app/__init__.py", "");
    write_file(pkg / "py/app/views.py", "from .models import User\nfrom app.db import x\nfrom os import path\n" + filler(50));
    write_file(pkg / "go/main.go", "package main\n\nimport (\n\t\"fmt\"\n\t\"demo/app/db\"\n)\n" + filler(50));
    write_file(pkg / "kt/Main.kt", "package com.demo.p" + n + "\n\nimport com.demo.p" + n + ".model.User\n" + filler(50));
    write_file(pkg / "java/A.java", "import com.demo.p" + n + ".X;\n" + filler(50));
    write_file(pkg / "README.md", "# not read\n");
    written += 10;
  }
}

// The floor: a readdir walk of every folder the derivation enters, then reading each file it read.
std::size_t floor_walk(const std::string& dir, const quorvane::repo::IgnoreSet& ignore, const std::string& root) {
  std::size_t entries = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    if (e->d_type == DT_DIR && !ignore.contains(name)) subdirs.push_back(dir + "/" + name);
  }
  ::closedir(d);
  for (const auto& sub : subdirs) entries += floor_walk(sub, ignore, root);
  return entries;
}

std::size_t floor_read(const std::string& root, const std::vector<topo::deriver::OwnedFile>& files) {
  std::size_t bytes = 0;
  std::vector<char> buffer(1 << 16);
  for (const auto& f : files) {
    int fd = ::open((root + "/" + f.path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::size_t>(got);
    ::close(fd);
  }
  return bytes;
}

struct Stat {
  std::vector<double> samples;
  void add(double v) { samples.push_back(v); }
  double best() const { return *std::min_element(samples.begin(), samples.end()); }
  double median() const {
    auto s = samples;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
};

void measure_tree(const fs::path& tree, int runs, bool steady) {
  const std::string root = fs::canonical(tree).string();
  const topo::deriver::TopologyDeriver deriver;
  std::map<std::string, Stat> per_extractor;
  Stat walk, extract_all, write_all, full, floor;
  double first_full = 0, first_write = 0;
  std::size_t files_read = 0, bytes_read = 0;

  const fs::path db_dir = fs::temp_directory_path() / ("topology-bench-db-" + std::to_string(::getpid()));
  fs::create_directories(db_dir);
  auto conn = Connection::open_read_write((db_dir / "main.db").string());
  (void)quorvane::db::schema::initialize_db(*conn);
  auto project = quorvane::db::project::create_project(*conn, "bench", "g");
  (void)quorvane::db::project_import::create_repo_connection(*conn, project->id, root);

  for (int r = 0; steady && r <= runs; ++r) {
    const auto t0 = Clock::now();
    auto loaded = topo::deriver::load_project_files_from_disk(project->id, root);
    const auto t1 = Clock::now();
    files_read = loaded->size();
    bytes_read = 0;
    for (const auto& f : *loaded) bytes_read += f.content.size();
    // Each extractor on its own, timed, as the deriver runs them.
    std::vector<topo::extractor::FileInput> inputs;
    for (const auto& f : *loaded) inputs.push_back({f.path, f.content});
    std::map<std::string, double> times;
    for (const auto& ex : deriver.extractors()) {
      std::vector<topo::extractor::FileInput> accepted;
      for (const auto& in : inputs) {
        if (ex->accepts(in.path)) accepted.push_back(in);
      }
      const auto e0 = Clock::now();
      auto out = ex->extract(accepted);
      times[std::string(ex->name())] = ms(Clock::now() - e0);
    }
    const auto t2 = Clock::now();
    auto extraction = deriver.extract_files(*loaded);
    loaded->clear();
    const auto t3 = Clock::now();
    auto written = deriver.write(*conn, project->id, topo::DeriveTrigger::Manual, std::move(extraction));
    const auto t4 = Clock::now();
    if (!written) std::fprintf(stderr, "write failed: %s\n", written.error().display().c_str());

    const auto f0 = Clock::now();
    quorvane::repo::IgnoreSet ignore = quorvane::repo::build_ignore_set({});
    floor_walk(root, ignore, root);
    auto again = topo::deriver::load_project_files_from_disk(project->id, root);
    const auto f1 = Clock::now();
    floor_walk(root, ignore, root);
    floor_read(root, *again);
    const auto f2 = Clock::now();
    (void)f0;
    if (r == 0) {  // warm-up: the first derivation, into empty tables
      first_full = ms(t1 - t0) + ms(t4 - t2);
      first_write = ms(t4 - t3);
      continue;
    }
    walk.add(ms(t1 - t0));
    extract_all.add(ms(t3 - t2));
    write_all.add(ms(t4 - t3));
    full.add(ms(t1 - t0) + ms(t4 - t2));
    floor.add(ms(f2 - f1));
    for (const auto& [name, t] : times) per_extractor[name].add(t);
  }
  if (steady) {
    std::printf("tree %s: %zu source files, %.1f MiB read\n", root.c_str(), files_read, bytes_read / 1048576.0);
    std::printf("  %-16s best %9.1f ms  median %9.1f ms\n", "walk+read", walk.best(), walk.median());
    for (const auto& [name, s] : per_extractor) {
      std::printf("    %-14s best %9.1f ms  median %9.1f ms\n", name.c_str(), s.best(), s.median());
    }
    std::printf("  %-16s best %9.1f ms  median %9.1f ms\n", "extract (all)", extract_all.best(), extract_all.median());
    std::printf("  %-16s best %9.1f ms  median %9.1f ms\n", "write", write_all.best(), write_all.median());
    std::printf("  %-16s best %9.1f ms  median %9.1f ms\n", "full derive", full.best(), full.median());
    std::printf("  %-16s best %9.1f ms  median %9.1f ms\n", "floor", floor.best(), floor.median());
    std::printf("  ratio full/floor (medians): %.2fx\n", full.median() / floor.median());
    std::printf("  first derive into empty tables: %.1f ms (write %.1f ms)\n", first_full, first_write);
  } else {
    std::printf("tree %s\n", root.c_str());
  }

  // First passes as the sink makes them: each into a project of its own with no rows yet, the
  // write in bounded steps under a lock whose every hold is timed.
  Stat first, first_write_steps, floor_first, first_cpu, floor_first_cpu;
  double longest_hold = 0;
  std::size_t holds_count = 0, holds_over = 0;
  std::mutex lock;
  std::vector<double> holds;
  // When each hold began: the stretch before the first write step is the plan, made with the
  // lock free after the (empty) stored keys are read.
  std::vector<Clock::time_point> hold_starts;
  const topo::deriver::WithDb with_db = [&](const std::function<void(Connection&)>& use) {
    std::lock_guard guard(lock);
    const auto start = Clock::now();
    use(*conn);
    holds.push_back(ms(Clock::now() - start));
    hold_starts.push_back(start);
  };
  auto checkpointer = std::move(*quorvane::db::topology::WalCheckpointer::beside(*conn));
  // The floor reads the files a pass reads: their paths are listed once, and the tree is read once
  // before the rounds so that the first round finds the files in the page cache as later ones do.
  const quorvane::repo::IgnoreSet floor_ignore = quorvane::repo::build_ignore_set({});
  auto listed = std::move(*topo::deriver::load_project_files_from_disk("listing", root));
  for (auto& file : listed) std::string().swap(file.content);
  floor_walk(root, floor_ignore, root);
  floor_read(root, listed);
  const auto measure_floor = [&] {
    const double fc0 = process_cpu_ms();
    const auto f0 = Clock::now();
    floor_walk(root, floor_ignore, root);
    floor_read(root, listed);
    const double wall = ms(Clock::now() - f0);
    floor_first.add(wall);
    floor_first_cpu.add(process_cpu_ms() - fc0);
    return wall;
  };
  Stat round_ratio;
  for (int r = 0; r < runs; ++r) {
    // Rounds alternate which of the two goes first.
    const double floor_before = r % 2 == 1 ? measure_floor() : 0;
    auto fresh = quorvane::db::project::create_project(*conn, "first-" + std::to_string(r), "g");
    holds.clear();
    hold_starts.clear();
    (void)checkpointer->drain();
    const double c0 = process_cpu_ms();
    const long pf0 = minor_faults();
    const auto t0 = Clock::now();
    // What deriver.extract does, in its two parts.
    auto files = topo::deriver::load_project_files_from_disk(fresh->id, root);
    const auto tw = Clock::now();
    const long pf1 = minor_faults();
    auto extraction = deriver.extract_files(*files);
    files->clear();
    const auto t1 = Clock::now();
    const long pf2 = minor_faults();
    const double wc0 = thread_cpu_ms();
    // Nobody else takes this lock: as in a quiet application, the steps follow each other at once.
    auto written = deriver.write_in_steps(with_db, fresh->id, topo::DeriveTrigger::Manual, std::move(extraction),
                                          checkpointer.get(), [] { return false; });
    const auto t2 = Clock::now();
    const double write_cpu = thread_cpu_ms() - wc0;
    const long pf3 = minor_faults();
    if (!written) std::fprintf(stderr, "stepped write failed: %s\n", written.error().display().c_str());
    // The checkpoints the pass asked for belong to its cost.
    (void)checkpointer->drain();
    first_cpu.add(process_cpu_ms() - c0);
    first.add(ms(t2 - t0));
    first_write_steps.add(ms(t2 - t1));
    for (double h : holds) {
      longest_hold = std::max(longest_hold, h);
      if (h > 50) ++holds_over;
    }
    holds_count = holds.size();
    double held = 0;
    for (double h : holds) held += h;
    // Two holds read the (empty) stored keys; the write steps follow the plan.
    const double plan = hold_starts.size() > 2 ? ms(hold_starts[2] - t1) : 0;
    std::printf("    first pass %d: walk and read %.1f ms, extract %.1f ms; write %.1f ms (the plan before the first "
                "step %.1f ms), of which the lock was held %.1f ms in %zu holds (%lld node and %lld edge candidates)\n",
                r + 1, ms(tw - t0), ms(t1 - tw), ms(t2 - t1), plan, held, holds.size(),
                written ? static_cast<long long>(written->nodes_upserted) : 0LL,
                written ? static_cast<long long>(written->edges_upserted) : 0LL);
    std::printf("      minor page faults: walk and read %ld, extract %ld, write %ld; the write's processor time on "
                "its thread %.1f ms\n",
                pf1 - pf0, pf2 - pf1, pf3 - pf2, write_cpu);
    const double floor_wall = r % 2 == 1 ? floor_before : measure_floor();
    round_ratio.add(ms(t2 - t0) / floor_wall);
    std::printf("      floor %.1f ms (%s the pass), ratio %.2fx\n", floor_wall, r % 2 == 1 ? "before" : "after",
                ms(t2 - t0) / floor_wall);
  }
  std::printf("  first pass (sink's stepped write): median %.1f ms (write %.1f ms)  floor median %.1f ms  "
              "ratio %.2fx\n",
              first.median(), first_write_steps.median(), floor_first.median(), first.median() / floor_first.median());
  std::printf("    median of the rounds' own ratios %.2fx\n", round_ratio.median());
  std::printf("    processor time: first pass median %.1f ms  floor median %.1f ms  ratio %.2fx\n", first_cpu.median(),
              floor_first_cpu.median(), first_cpu.median() / floor_first_cpu.median());
  std::printf("    lock holds per pass %zu, longest %.1f ms, over 50 ms %zu\n", holds_count, longest_hold, holds_over);
  std::printf("  peak RSS: %ld KiB\n", status_kib("VmHWM:"));
  fs::remove_all(db_dir);
}

// The pass's walk and read alone against the floor, in alternating order, R rounds: wall and
// processor time of each, and the medians' ratio.
// User and system processor time of the process so far, in milliseconds.
std::pair<double, double> user_system_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto to_ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  return {to_ms(usage.ru_utime), to_ms(usage.ru_stime)};
}

void measure_walk(const fs::path& tree, int runs) {
  const std::string root = fs::canonical(tree).string();
  const quorvane::repo::IgnoreSet floor_ignore = quorvane::repo::build_ignore_set({});
  auto listed = std::move(*topo::deriver::load_project_files_from_disk("listing", root));
  std::size_t bytes = 0;
  for (auto& file : listed) {
    bytes += file.content.size();
    std::string().swap(file.content);
  }
  floor_walk(root, floor_ignore, root);
  floor_read(root, listed);
  Stat walk, floor, walk_cpu, floor_cpu, walk_user, floor_user;
  const auto time_walk = [&] {
    const double c0 = process_cpu_ms();
    const double u0 = user_system_ms().first;
    const auto t0 = Clock::now();
    auto files = topo::deriver::load_project_files_from_disk("walk", root);
    walk.add(ms(Clock::now() - t0));
    walk_cpu.add(process_cpu_ms() - c0);
    walk_user.add(user_system_ms().first - u0);
    if (!files || files->size() != listed.size()) std::fprintf(stderr, "the walk found another set of files\n");
  };
  const auto time_floor = [&] {
    const double c0 = process_cpu_ms();
    const double u0 = user_system_ms().first;
    const auto t0 = Clock::now();
    floor_walk(root, floor_ignore, root);
    floor_read(root, listed);
    floor.add(ms(Clock::now() - t0));
    floor_cpu.add(process_cpu_ms() - c0);
    floor_user.add(user_system_ms().first - u0);
  };
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      time_walk();
      time_floor();
    } else {
      time_floor();
      time_walk();
    }
  }
  std::printf("walk and read of %s: %zu files, %.1f MiB\n", root.c_str(), listed.size(), bytes / 1048576.0);
  std::printf("  walk and read median %.1f ms (processor %.1f ms)  floor median %.1f ms (processor %.1f ms)  "
              "ratio %.2fx (processor %.2fx)\n",
              walk.median(), walk_cpu.median(), floor.median(), floor_cpu.median(), walk.median() / floor.median(),
              walk_cpu.median() / floor_cpu.median());
  std::printf("  of the processor time, in user space: walk and read median %.1f ms, floor median %.1f ms\n",
              walk_user.median(), floor_user.median());
}

// p50/p99 of health and of a project read, idle and while derivations run back to back.
void probe_during_passes(const fs::path& tree, double seconds) {
  using namespace quorvane;
  const fs::path db_dir = fs::temp_directory_path() / ("topology-bench-probe-" + std::to_string(::getpid()));
  fs::create_directories(db_dir);
  app::state::AppStateInit init;
  init.db = *db::Connection::open_read_write((db_dir / "main.db").string());
  (void)db::schema::initialize_db(init.db);
  init.version_db = *db::Connection::open_read_write(":memory:");
  init.local_api_token = std::string(64, '0');
  auto assembled = app::state::make_state(std::move(init));
  auto state = assembled.state;
  std::string project_id;
  {
    auto conn = state->db->lock();
    project_id = db::project::create_project(*conn, "bench", "g")->id;
    (void)db::project_import::create_repo_connection(*conn, project_id, fs::canonical(tree).string());
  }
  auto listener = api::server::bind_loopback();
  const uint16_t port = listener->port;
  state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
  auto server = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
  if (!server) {
    std::fprintf(stderr, "server failed\n");
    return;
  }
  const std::string health = "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  const std::string read = "GET /api/v1/internal/project/" + project_id + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port) + "\r\nX-Quorvane-Local-Token: " + std::string(64, '0') + "\r\n\r\n";
  auto report = [&](const char* when) {
    auto h = bench::measure(port, 8, seconds, 50, [&](int, int) { return health; });
    auto r = bench::measure(port, 8, seconds, 50, [&](int, int) { return read; });
    std::printf("  %-22s health p50 %8.0f us p99 %8.0f us | project read p50 %8.0f us p99 %8.0f us max %8.0f us "
                "(failures %zu)\n",
                when, h.p50_us, h.p99_us, r.p50_us, r.p99_us, r.max_us, h.failures + r.failures);
  };
  std::printf("requests during derivations of %s (8 clients, %.1f s each)\n", tree.c_str(), seconds);
  report("idle");
  std::atomic<bool> stop{false};
  std::atomic<int> passes{0};
  double longest_hold = 0;
  // Every hold of the lock by a derivation, so that a slow read can be laid beside the holds that
  // overlapped its wait.
  std::mutex holds_mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> pass_holds;
  // The benchmark's own writes between passes (each pass's project), ordinary commits that wait
  // for the disk.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> setup_holds;
  // One more reader in this process, as the project read's handler takes the lock, timing the
  // wait for the lock apart from the read under it.
  struct TimedRead {
    Clock::time_point asked;
    double wait_ms;
    double work_ms;
  };
  std::vector<TimedRead> timed_reads;
  std::atomic<bool> probing{false};
  std::thread lock_probe([&] {
    while (!stop) {
      if (!probing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const auto asked = Clock::now();
      Clock::time_point got, done;
      {
        auto conn = state->db->lock();
        got = Clock::now();
        (void)db::project::get_project(*conn, project_id);
        done = Clock::now();
      }
      timed_reads.push_back(TimedRead{asked, ms(got - asked), ms(done - got)});
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // Every pass is a first pass: each derives the tree into a project of its own with no rows yet.
  std::thread deriving([&] {
    const topo::deriver::TopologyDeriver deriver;
    // As the sink does: checkpoints between write steps from a connection of its own.
    std::unique_ptr<db::topology::WalCheckpointer> checkpointer;
    {
      auto conn = state->db->lock();
      checkpointer = std::move(*db::topology::WalCheckpointer::beside(*conn));
    }
    auto tx = state->topology_tx;
    const topo::sink::WithDb with_db = [&](const std::function<void(db::Connection&)>& use) {
      auto conn = state->db->lock();
      const auto start = Clock::now();
      use(*conn);
      const auto end = Clock::now();
      const double held = ms(end - start);
      if (held > longest_hold) longest_hold = held;
      std::lock_guard guard(holds_mutex);
      pass_holds.emplace_back(start, end);
    };
    while (!stop) {
      std::string fresh;
      {
        auto conn = state->db->lock();
        const auto start = Clock::now();
        fresh = db::project::create_project(*conn, "first-" + std::to_string(passes.load()), "g")->id;
        (void)db::project_import::create_repo_connection(*conn, fresh, fs::canonical(tree).string());
        std::lock_guard guard(holds_mutex);
        setup_holds.emplace_back(start, Clock::now());
      }
      topo::sink::run_once(deriver, with_db, tx, fresh, {}, topo::DeriveTrigger::Manual, {}, checkpointer.get(),
                           [&] { return state->db->contended(); });
      ++passes;
    }
  });
  probing = true;
  report("during first passes");
  probing = false;
  stop = true;
  deriving.join();
  lock_probe.join();
  if (!timed_reads.empty()) {
    std::vector<double> waits;
    for (const auto& read : timed_reads) waits.push_back(read.wait_ms);
    std::sort(waits.begin(), waits.end());
    std::printf("  in-process reader meanwhile: %zu reads, lock wait p50 %.2f ms p99 %.2f ms max %.2f ms\n",
                waits.size(), waits[waits.size() / 2], waits[waits.size() * 99 / 100], waits.back());
    // The slowest waits, each with the derivation's holds that overlapped it: a wait much longer
    // than those holds waited on other readers or on the processor.
    std::sort(timed_reads.begin(), timed_reads.end(),
              [](const TimedRead& a, const TimedRead& b) { return a.wait_ms > b.wait_ms; });
    for (std::size_t i = 0; i < std::min<std::size_t>(3, timed_reads.size()); ++i) {
      const auto& read = timed_reads[i];
      const auto got = read.asked + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double, std::milli>(read.wait_ms));
      const auto overlap = [&](const std::vector<std::pair<Clock::time_point, Clock::time_point>>& spans) {
        std::pair<int, double> found{0, 0.0};
        for (const auto& [start, end] : spans) {
          const auto from = std::max(start, read.asked);
          const auto to = std::min(end, got);
          if (from < to) {
            ++found.first;
            found.second += ms(to - from);
          }
        }
        return found;
      };
      const auto [passes_in, pass_ms] = overlap(pass_holds);
      const auto [setups_in, setup_ms] = overlap(setup_holds);
      std::printf("    wait %.2f ms (read %.2f ms): %d holds of the derivation overlapped it for %.2f ms, %d of the "
                  "benchmark's project set-up for %.2f ms\n",
                  read.wait_ms, read.work_ms, passes_in, pass_ms, setups_in, setup_ms);
    }
  }
  double longest_setup = 0;
  for (const auto& [start, end] : setup_holds) longest_setup = std::max(longest_setup, ms(end - start));
  std::printf("  derivations completed meanwhile: %d; longest hold of the lock by a derivation %.1f ms, by the "
              "benchmark's project set-up between them %.1f ms\n",
              passes.load(), longest_hold, longest_setup);
  (*server)->stop();
  fs::remove_all(db_dir);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  int files = 10000, runs = 3;
  double probe_seconds = 3;
  bool steady = true;
  bool walk_only = false;
  std::vector<fs::path> trees;
  fs::path make_tree;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--files" && i + 1 < argc) files = std::atoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (arg == "--tree" && i + 1 < argc) trees.emplace_back(argv[++i]);
    else if (arg == "--probe-seconds" && i + 1 < argc) probe_seconds = std::atof(argv[++i]);
    else if (arg == "--make-tree" && i + 1 < argc) make_tree = argv[++i];
    else if (arg == "--first-only") steady = false;
    else if (arg == "--walk-only") walk_only = true;
  }
  if (!make_tree.empty()) {
    generate(make_tree, files);
    return 0;
  }
  fs::path scratch;
  if (trees.empty()) {
    scratch = fs::temp_directory_path() / ("topology-bench-" + std::to_string(::getpid()));
    generate(scratch, files);
    trees.push_back(scratch);
  }
  if (walk_only) {
    for (const auto& tree : trees) measure_walk(tree, runs);
    if (!scratch.empty()) fs::remove_all(scratch);
    return 0;
  }
  for (const auto& tree : trees) measure_tree(tree, runs, steady);
  if (probe_seconds > 0) probe_during_passes(trees.front(), probe_seconds);
  if (!scratch.empty()) fs::remove_all(scratch);
  return 0;
}
