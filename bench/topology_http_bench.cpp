// The first topology derivation as users meet it: the application runs as its own process on a
// scratch home, and this program asks it for a derivation through the HTTP API (POST
// /project/:id/topology/rebuild) and watches GET /project/:id/topology/runs until the run is
// closed, against `tar` of the same tree (`tar cf - DIR | cat >/dev/null`: tar special-cases
// /dev/null as its archive and then reads nothing) measured in the same rounds.
//
//   build-bench/bench/topology_http_bench --tree PATH [--tree PATH]... [--rounds R] [--idle-seconds S]
//                                         [--app PATH]
//
// Each tree is connected to R projects of its own (written into the scratch home before the
// application starts), so that every round is a first derivation into empty tables. Per round
// and tree, alternating whether the floor comes first: tar; then the request, timed from sending
// it to the first answer of the runs list showing the run closed (polled every 2 ms), which
// includes the sink's quiet wait (250 ms after the last request) — printed with it and less it —
// and the run's own time from its started_at to its finished_at. The application logs each
// pass's lock holds ("topology pass written in steps"); the count, the longest and the total are
// read from its log. The edge derivation that follows a pass is waited for ("edge derive
// complete") before the next round, and its time and its write holds (logged with that line)
// are printed apart.
// Last the application's resident memory: after a plain start (3 s after its first answer,
// nothing derived), right after the derivations, its peak, and every 5 s for S seconds of idling
// (90 by default).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "db/open.h"
#include "db/project.h"
#include "db/project_import.h"
#include "keepalive_clients.h"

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
  std::fprintf(stderr, "topology_http_bench: %s\n", message.c_str());
  if (g_app_pid > 0) ::kill(g_app_pid, SIGTERM);  // the scratch folder stays, with the application's log
  std::exit(1);
}

// Processor time (user and system) of the children waited for so far, in ms.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Processor time of process `pid` (every thread), in ms, from /proc.
double process_cpu_ms(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    if (k == 14) user = std::atof(field.c_str());
    if (k == 15) system = std::atof(field.c_str());
  }
  return (user + system) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// "2026-01-02T03:04:05.678Z" as ms since the epoch.
double stamp_ms(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &millis) < 6) {
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) * 1000 + millis;
}

std::string load_average() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 0) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

class Api {
 public:
  Api(uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}
  ~Api() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string call(std::string_view method, const std::string& path) {
    const std::string request = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvane-Local-Token: {}\r\nContent-Length: 0\r\n\r\n", method, path,
        port_, token_);
    // The application closes a connection left idle for 30 s: one idle for 20 s is opened anew.
    if (fd_ >= 0 && Clock::now() - last_used_ > std::chrono::seconds(20)) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ < 0) fd_ = bench::connect_to(port_);
    const bool ok = bench::round_trip(fd_, request, buffer_);
    last_used_ = Clock::now();
    if (!ok && !(buffer_.size() > 9 && buffer_[9] == '2')) die(fmt::format("{} {} failed: {:.300}", method, path, buffer_));
    const auto end = buffer_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : buffer_.substr(end + 4);
  }

 private:
  uint16_t port_;
  std::string token_;
  int fd_ = -1;
  Clock::time_point last_used_ = Clock::now();
  std::string buffer_;
};

struct Pass {
  double wall_ms = 0, run_ms = 0, edges_ms = 0, floor_ms = 0, longest_hold_ms = 0, total_hold_ms = 0, longest_hold_cpu_ms = 0;
  double cpu_ms = 0, floor_cpu_ms = 0;  // the application's processor time to the run closed; tar's, cat's and sh's
  double longest_hold_waiting_ms = 0;  // the longest hold's wait for a processor
  double edge_longest_hold_ms = 0, edge_longest_hold_cpu_ms = 0, edge_longest_hold_waiting_ms = 0;  // the edge derivation's write holds
  int64_t holds = 0, files = 0, edge_holds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, idle_seconds = 90;
  std::vector<fs::path> trees;
  std::string app = QUORVANE_BENCH_APP;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tree" && i + 1 < argc) trees.push_back(fs::canonical(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--idle-seconds" && i + 1 < argc) idle_seconds = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--app" && i + 1 < argc) app = argv[++i];
    else die("usage: topology_http_bench --tree PATH [--tree PATH]... [--rounds R] [--idle-seconds S] [--app PATH]");
  }
  if (trees.empty()) die("give at least one --tree (topology_bench --make-tree generates one)");
  const std::string load_start = load_average();

  char scratch_template[] = "/tmp/topology-http-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) die("no scratch folder");
  const fs::path scratch = scratch_template;
  const fs::path home = scratch / "home";
  const fs::path folder = scratch / "data" / "dev.quorvane.app" / ".quorvane";
  fs::create_directories(home);
  fs::create_directories(folder);

  // projects[t][r]: the project of tree t derived in round r.
  std::vector<std::vector<std::string>> projects(trees.size());
  {
    auto conn = db::open(folder / "quorvane.db");
    if (!conn || !db::open_version(folder / "quorvane.version.db")) die("cannot create the databases");
    for (std::size_t t = 0; t < trees.size(); ++t) {
      for (int r = 0; r < rounds; ++r) {
        auto project = db::project::create_project(*conn, fmt::format("Tree {} round {}", t, r), "g");
        if (!project) die("cannot create a project");
        if (!db::project_import::create_repo_connection(*conn, project->id, trees[t].string())) die("cannot connect");
        projects[t].push_back(project->id);
      }
    }
  }

  const fs::path log_path = scratch / "app.log";
  const bench::StartedApp started = bench::start_app(app, home, scratch, log_path, g_app_pid, die);
  const pid_t app_pid = started.pid;
  Api api(started.port, started.token);
  (void)api.call("GET", "/api/v1/health");
  auto memory_kb = [&](const char* field) -> int64_t {
    std::ifstream status(fmt::format("/proc/{}/status", app_pid));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string_view(field).size());
    }
    return 0;
  };
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int64_t rss_plain = memory_kb("VmRSS:");

  // The log line of `message` naming `project`, once it is there.
  auto log_line = [&](const std::string& message, const std::string& project, int seconds) -> std::string {
    for (auto until = Clock::now() + std::chrono::seconds(seconds); Clock::now() < until;) {
      const std::string log = read_text(log_path);
      for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
        const auto end = log.find('\n', at);
        std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find(project) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  };
  auto field = [](const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    return at == std::string::npos ? 0.0 : std::atof(line.c_str() + at + name.size() + 1);
  };

  std::vector<std::vector<Pass>> passes(trees.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t t = 0; t < trees.size(); ++t) {
      const std::string& project = projects[t][r];
      const std::string tar = fmt::format("tar cf - -C '{}' . | cat >/dev/null", trees[t].string());
      Pass pass;
      auto floor = [&] {
        const double cpu = children_cpu_ms();
        pass.floor_ms = shell_ms(tar, die);
        pass.floor_cpu_ms = children_cpu_ms() - cpu;
      };
      if (r % 2 == 0) floor();
      const double app_cpu = process_cpu_ms(app_pid);
      const auto asked = Clock::now();
      (void)api.call("POST", "/api/v1/internal/project/" + project + "/topology/rebuild");
      json run;
      for (auto until = Clock::now() + std::chrono::seconds(600); Clock::now() < until;) {
        json list = json::parse(api.call("GET", "/api/v1/internal/project/" + project + "/topology/runs"), nullptr, false);
        if (list.is_array() && !list.empty() && list[0].contains("finished_at") && list[0]["finished_at"].is_string()) {
          run = list[0];
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      pass.wall_ms = ms_since(asked);
      pass.cpu_ms = process_cpu_ms(app_pid) - app_cpu;
      if (run.is_null()) die("the derivation did not finish");
      pass.run_ms = stamp_ms(run["finished_at"]) - stamp_ms(run["started_at"]);
      pass.files = run.value("files_processed", 0);
      const std::string holds = log_line("topology pass written in steps", project, 10);
      pass.holds = static_cast<int64_t>(field(holds, "lock_holds"));
      pass.longest_hold_ms = field(holds, "longest_hold_ms");
      pass.total_hold_ms = field(holds, "total_hold_ms");
      pass.longest_hold_cpu_ms = field(holds, "longest_hold_cpu_ms");
      pass.longest_hold_waiting_ms = field(holds, "longest_hold_waiting_ms");
      const std::string edges = log_line("edge derive complete", project, 600);
      if (edges.empty()) die("the edge derivation did not finish");
      pass.edges_ms = ms_since(asked) - pass.wall_ms;
      pass.edge_holds = static_cast<int64_t>(field(edges, "lock_holds"));
      pass.edge_longest_hold_ms = field(edges, "longest_hold_ms");
      pass.edge_longest_hold_cpu_ms = field(edges, "longest_hold_cpu_ms");
      pass.edge_longest_hold_waiting_ms = field(edges, "longest_hold_waiting_ms");
      if (r % 2 == 1) floor();
      passes[t].push_back(pass);
      std::printf("tree %zu round %d: %lld files, request -> run closed %.0f ms (less the 250 ms quiet wait %.0f), "
                  "run %.0f ms, tar %.0f ms, ratio %.2fx (%.2fx less the wait); lock holds %lld, longest %.1f ms "
                  "(processor %.1f ms, waiting for a processor %.1f ms), total %.0f ms; edges after it %.0f ms (lock holds %lld, "
                  "longest %.1f ms, processor %.1f ms, waiting for a processor %.1f ms); "
                  "processor %.0f ms against tar's %.0f ms (%.2fx)\n",
                  t, r, static_cast<long long>(pass.files), pass.wall_ms, pass.wall_ms - 250, pass.run_ms,
                  pass.floor_ms, pass.wall_ms / pass.floor_ms, (pass.wall_ms - 250) / pass.floor_ms,
                  static_cast<long long>(pass.holds), pass.longest_hold_ms, pass.longest_hold_cpu_ms,
                  pass.longest_hold_waiting_ms, pass.total_hold_ms, pass.edges_ms, static_cast<long long>(pass.edge_holds),
                  pass.edge_longest_hold_ms, pass.edge_longest_hold_cpu_ms, pass.edge_longest_hold_waiting_ms, pass.cpu_ms,
                  pass.floor_cpu_ms, pass.cpu_ms / pass.floor_cpu_ms);
      std::fflush(stdout);
    }
  }
  const int64_t rss_after = memory_kb("VmRSS:");
  std::vector<std::pair<int, int64_t>> idle;
  std::vector<std::pair<int64_t, int64_t>> anon_file;  // the process's own memory; mapped files and shared memory
  const auto idle_from = Clock::now();
  for (int s = 0; s <= idle_seconds; s += 5) {
    std::this_thread::sleep_until(idle_from + std::chrono::seconds(s));
    idle.emplace_back(s, memory_kb("VmRSS:"));
    anon_file.emplace_back(memory_kb("RssAnon:"), memory_kb("RssFile:") + memory_kb("RssShmem:"));
  }
  const int64_t rss_peak = memory_kb("VmHWM:");
  if (const char* keep = std::getenv("TOPOLOGY_BENCH_KEEP_LOG")) fs::copy_file(log_path, keep, fs::copy_options::overwrite_existing);
  ::kill(app_pid, SIGTERM);
  int status = 0;
  ::waitpid(app_pid, &status, 0);
  fs::remove_all(scratch);

  std::printf("load average: %s at the start, %s at the end\n", load_start.c_str(), load_average().c_str());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    std::vector<double> wall, less_wait, run, floor, ratio, ratio_less, longest, edge_longest, cpu_ratio;
    for (const auto& p : passes[t]) {
      wall.push_back(p.wall_ms);
      less_wait.push_back(p.wall_ms - 250);
      run.push_back(p.run_ms);
      floor.push_back(p.floor_ms);
      ratio.push_back(p.wall_ms / p.floor_ms);
      ratio_less.push_back((p.wall_ms - 250) / p.floor_ms);
      longest.push_back(p.longest_hold_ms);
      edge_longest.push_back(p.edge_longest_hold_ms);
      cpu_ratio.push_back(p.cpu_ms / p.floor_cpu_ms);
    }
    std::printf("%s (%lld files): first derivation median %.0f ms (%.0f less the quiet wait; run %.0f ms), tar median "
                "%.0f ms; ratio median %.2fx (%.2fx less the wait), best %.2fx; processor time median %.2fx tar's; longest lock hold %.1f ms (the edge derivation's %.1f ms)\n",
                trees[t].c_str(), static_cast<long long>(passes[t].front().files), median(wall), median(less_wait),
                median(run), median(floor), median(ratio), median(ratio_less),
                *std::min_element(ratio_less.begin(), ratio_less.end()), median(cpu_ratio),
                *std::max_element(longest.begin(), longest.end()),
                *std::max_element(edge_longest.begin(), edge_longest.end()));
  }
  std::string samples;
  for (std::size_t k = 0; k < idle.size(); ++k) {
    samples += fmt::format(" {}s {:.0f} ({:.0f}+{:.0f})", idle[k].first, idle[k].second / 1024.0,
                           anon_file[k].first / 1024.0, anon_file[k].second / 1024.0);
  }
  std::printf("application memory: %.0f MB after a plain start, %.0f MB after the derivations, peak %.0f MB; "
              "idling (own + mapped files):%s MB\n",
              rss_plain / 1024.0, rss_after / 1024.0, rss_peak / 1024.0, samples.c_str());
  return 0;
}
