// The full drift check against ripgrep searching the same patterns, and the per-change check
// of one 100 KB file.
//
//   drift_bench [--files N] [--runs R] [--changes C]
//
// Generates a repository of N files (default 20,000: sources of a few KB, manifests, docs) in a
// scratch folder, removed at the end, and a project whose spec holds 50 constraint patterns,
// two non-goals, an active phase, a declared stack and a decision. Full check: best and median
// over R runs (default 5, after one warm-up) of the whole check without the database (walk,
// changed set against a stored baseline, source reads, manifests, five detectors, aggregation),
// against `rg` run with the same 50 patterns (a) over the whole tree and (b) over exactly the
// files the check searched, each with rg's default threads and with -j1. Per change: p50 and
// p99 of C calls (default 500) of the per-change check (database load included) on a 100 KB
// source file. Last, the baseline an import apply takes of the same tree with two sparse 4 GiB
// files added (walk and digests unlocked, rows replaced under the main lock) against a walk that
// reads the same bytes, with the longest hold of the lock and the longest wait of another
// project's read meanwhile. rg must be on PATH (Debian's ripgrep).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/state.h"
#include "db/decision.h"
#include "db/drift_baseline.h"
#include "db/open.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/project_import.h"
#include "logging/log.h"
#include "drift/baseline.h"
#include "drift/constraint.h"
#include "drift/repo_files.h"
#include "workflows/drift/orchestrator.h"
#include "workflows/drift/per_change.h"

namespace {

namespace fs = std::filesystem;
namespace drift = quorvane::drift;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A source file of about `bytes` bytes; now and then a line that some pattern matches.
std::string source_text(int seed, std::size_t bytes) {
  static const char* kLines[] = {
      "    let value = compute(input, options);",
      "    for (const auto& item : items) total += item.size();",
      "    if (result.is_err()) { return Err(result.err()); }",
      "    const response = await fetch(url, { method: 'POST' });",
      "    // keep the cache warm between requests",
      "    self.logger.info(\"request handled\", extra={\"id\": rid})",
      "    return std::make_unique<Widget>(name, size);",
      "    data.unwrap()",
      "    console.log(debugState);",
      "    // TODO: tidy this up",
  };
  std::string out;
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  while (out.size() < bytes) {
    state = state * 1103515245u + 12345u;
    unsigned pick = (state >> 16) % 1000;
    // Lines a pattern matches are rare: most files match nothing.
    out += kLines[pick < 994 ? pick % 7 : 7 + pick % 3];
    out += '\n';
  }
  return out;
}

void generate(const fs::path& root, int files) {
  write_file(root / "package.json", R"({"dependencies":{"react":"18.3.1","moment":"2.29.4","lodash":"4.17.21"}})");
  write_file(root / "Cargo.toml", "[dependencies]\nserde = \"1.0\"\ntokio = { version = \"1.35\" }\n");
  write_file(root / ".gitignore", "out/\n");
  const char* extensions[] = {"rs", "ts", "py", "cpp", "md", "json"};
  for (int i = 0; i < files - 3; ++i) {
    fs::path dir = root / fmt::format("pkg{:02}", i % 40) / fmt::format("mod{:02}", (i / 40) % 25);
    const char* ext = extensions[i % 6];
    write_file(dir / fmt::format("file{}.{}", i, ext), source_text(i, 1500 + static_cast<std::size_t>(i % 5) * 700));
  }
}

std::vector<std::string> patterns() {
  std::vector<std::string> out = {R"(\.unwrap\(\))", R"(console\.log)", R"(TODO|FIXME)", R"((?i)password\s*=)",
                                  R"(\bdebugger\b)", R"(eval\()", R"(System\.exit)", R"(\bgoto\b)",
                                  R"(printStackTrace)", R"(innerHTML\s*=)"};
  for (int i = 0; out.size() < 50; ++i) out.push_back(fmt::format(R"(\bforbidden_call_{}\s*\()", i));
  return out;
}

// Runs a command with its output discarded; the wall time in seconds.
double run_timed(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Times {
  double best, median;
};

template <typename F>
Times measure(int runs, F&& once) {
  once();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(once());
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, runs = 5, changes = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--files") files = std::atoi(argv[i + 1]);
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--changes") changes = std::atoi(argv[i + 1]);
  }
  quorvane::logging::set_sink([](quorvane::logging::Record&&) {}, quorvane::logging::Level::Error);
  char folder_template[] = "/tmp/drift-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const fs::path folder = folder_template;
  const fs::path repo = folder / "repo";
  generate(repo, files);
  write_file(repo / "src/changed.rs", source_text(7, 100 * 1024));

  const auto pattern_list = patterns();
  json constraints = json::array();
  for (std::size_t i = 0; i < pattern_list.size(); ++i) {
    constraints.push_back({{"constraint", fmt::format("rule {}", i)}, {"pattern", pattern_list[i]}, {"severity", "high"}});
  }

  // Full check without the database: the state as load_state would give it.
  quorvane::workflows::drift::orchestrator::LoadedDriftState loaded;
  loaded.project_id = "bench";
  loaded.repo_root = repo.string();
  loaded.constraints = constraints;
  loaded.non_goals = json::parse(R"([{"non_goal":"no docs","path_globs":"docs/**,*.pdf"}])");
  loaded.tech_stack = json::parse(R"({"fe":{"choice":"React","version":"18.2.0"}})");
  loaded.decisions = json::parse(R"([{"decision":"Use date-fns","forbids":"[\"moment\"]"}])");
  loaded.active_phase = drift::phase::ActivePhase{"P1", R"(["pkg0*/**","src/**"])"};
  auto entries = drift::baseline::walk_baseline_entries(repo);
  if (!entries) return 1;
  loaded.baseline.emplace();
  for (auto& e : *entries) loaded.baseline->emplace(e.relative_path, e);

  std::size_t report_entries = 0, suppressed = 0;
  Times check = measure(runs, [&] {
    auto start = Clock::now();
    auto report = quorvane::workflows::drift::orchestrator::run_loaded(loaded);
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    report_entries = report->entries.size();
    suppressed = report->diagnostics.size();
    return took;
  });

  std::vector<std::string> all_paths;
  for (const auto& e : *entries) all_paths.push_back(e.relative_path);
  const auto searched = quorvane::workflows::drift::orchestrator::read_source_files(repo, all_paths);

  // Where the check's time goes, stage by stage (one run each).
  {
    auto stage = [](const char* name, auto&& work) {
      auto start = Clock::now();
      work();
      std::printf("  stage %-14s %8.1f ms\n", name, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    };
    drift::repo_files::FileMap current;
    stage("walk", [&] { current = *drift::repo_files::walk_repository(repo); });
    stage("changed set", [&] { (void)drift::baseline::changed_since_baseline(repo, current, loaded.baseline); });
    stage("read sources", [&] { (void)quorvane::workflows::drift::orchestrator::read_source_files(repo, all_paths); });
    stage("constraints", [&] { (void)drift::constraint::detect(constraints, searched); });
  }

  auto rg_args = [&](bool single, bool listed) {
    std::vector<std::string> argv = {"rg", "--no-config", "--no-messages", "-c"};
    if (single) argv.push_back("-j1");
    for (const auto& p : pattern_list) argv.insert(argv.end(), {"-e", p});
    if (listed) {
      for (const auto& f : searched) argv.push_back((repo / f.path).string());
    } else {
      argv.push_back(repo.string());
    }
    return argv;
  };
  Times rg_tree = measure(runs, [&] { return run_timed(rg_args(false, false)); });
  Times rg_tree_j1 = measure(runs, [&] { return run_timed(rg_args(true, false)); });
  Times rg_same = measure(runs, [&] { return run_timed(rg_args(false, true)); });
  Times rg_same_j1 = measure(runs, [&] { return run_timed(rg_args(true, true)); });

  std::printf("repository: %d files, %zu files searched by the check (cap %zu), 50 patterns\n", files, searched.size(),
              quorvane::workflows::drift::orchestrator::kMaxSourceFiles);
  std::printf("full check        best %8.1f ms  median %8.1f ms  (%zu entries kept, %zu diagnostics)\n",
              check.best * 1e3, check.median * 1e3, report_entries, suppressed);
  auto line = [&](const char* name, Times t) {
    std::printf("%-17s best %8.1f ms  median %8.1f ms  check/rg %.2fx\n", name, t.best * 1e3, t.median * 1e3,
                check.median / t.median);
  };
  line("rg whole tree", rg_tree);
  line("rg tree -j1", rg_tree_j1);
  line("rg same files", rg_same);
  line("rg same -j1", rg_same_j1);

  // Per change: the database-backed check of one 100 KB source file.
  {
    auto main_db = quorvane::db::open(folder / "quorvane.db");
    auto version_db = quorvane::db::open_version(folder / "quorvane.version.db");
    if (!main_db || !version_db) return 1;
    quorvane::app::state::AppStateInit init;
    init.db = std::move(*main_db);
    init.version_db = std::move(*version_db);
    init.local_api_token = std::string(64, '0');
    init.data_dir = folder;
    auto state = quorvane::app::state::make_state(std::move(init)).state;
    std::string project;
    {
      auto conn = state->db->lock();
      project = quorvane::db::project::create_project(*conn, "Bench", "g")->id;
      (void)quorvane::db::project::update_project(*conn, project, std::nullopt, std::nullopt, std::nullopt,
                                                  loaded.tech_stack.dump(), constraints.dump(), loaded.non_goals.dump(),
                                                  std::nullopt);
      (void)quorvane::db::project_import::create_repo_connection(*conn, project, repo.string());
      auto phase = quorvane::db::phase::create_phase(*conn, {.project_id = project, .name = "P1", .phase_order = 1,
                                                             .status = "active"});
      (void)quorvane::db::phase::update_phase(*conn, phase->id, {.path_globs = R"(["pkg0*/**","src/**"])"});
    }
    std::vector<double> times;
    std::size_t found = 0;
    for (int i = 0; i < changes; ++i) {
      auto start = Clock::now();
      auto result = quorvane::workflows::drift::per_change::detect_for_changed_file(state, project, "src/changed.rs");
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (result) found = result->size();
    }
    std::sort(times.begin(), times.end());
    std::printf("per change 100KB  p50 %6.2f ms  p99 %6.2f ms  (%zu entries, %d calls)\n", times[times.size() / 2],
                times[times.size() * 99 / 100], found, changes);

    // The baseline an import apply takes, with two sparse 4 GiB files in the tree: the walk and
    // digests with no lock held, then the rows replaced under the main lock, while another
    // thread reads another project under that lock as fast as it can; against the floor of the
    // walk plus reading the bytes the digests read.
    for (const char* name : {"big/one.bin", "big/two.bin"}) {
      write_file(repo / name, "");
      fs::resize_file(repo / name, std::uintmax_t{4} << 30);
    }
    std::string other;
    {
      auto conn = state->db->lock();
      other = quorvane::db::project::create_project(*conn, "Other", "g")->id;
    }
    std::atomic<bool> stop{false};
    std::atomic<double> longest_wait{0};
    std::thread reader([&] {
      while (!stop) {
        const auto asked = Clock::now();
        {
          auto conn = state->db->lock();
          (void)quorvane::db::project::get_project(*conn, other);
        }
        const double waited = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
        if (waited > longest_wait.load()) longest_wait = waited;
      }
    });
    double longest_hold = 0;
    std::size_t baselined = 0;
    Times baseline = measure(runs, [&] {
      const auto start = Clock::now();
      auto walked = drift::baseline::walk_baseline_entries(repo);
      const auto held = Clock::now();
      {
        auto conn = state->db->lock();
        (void)quorvane::db::drift_baseline::replace_baseline(*conn, project, *walked);
      }
      longest_hold = std::max(longest_hold, std::chrono::duration<double, std::milli>(Clock::now() - held).count());
      baselined = walked->size();
      return std::chrono::duration<double>(Clock::now() - start).count();
    });
    stop = true;
    reader.join();
    Times floor = measure(runs, [&] {
      const auto start = Clock::now();
      auto current = drift::repo_files::walk_repository(repo);
      std::vector<char> buffer(1 << 16);
      for (const auto& [path, entry] : *current) {
        if (entry.size > drift::baseline::kMaxDigestFileBytes) continue;
        std::FILE* file = std::fopen((repo / path).c_str(), "rb");
        if (!file) continue;
        while (std::fread(buffer.data(), 1, buffer.size(), file) > 0) {
        }
        std::fclose(file);
      }
      return std::chrono::duration<double>(Clock::now() - start).count();
    });
    std::printf("import baseline   best %8.1f ms  median %8.1f ms  (%zu entries, two 4 GiB files)  floor walk+read "
                "median %8.1f ms  ratio %.2fx\n",
                baseline.best * 1e3, baseline.median * 1e3, baselined, floor.median * 1e3,
                baseline.median / floor.median);
    std::printf("                  longest lock hold %.1f ms, another project's read waited at most %.1f ms\n",
                longest_hold, longest_wait.load());
  }
  fs::remove_all(folder);
  return 0;
}
