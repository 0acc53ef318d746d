// A long run of everything an agent-governed project sees at once, to show what grows with time:
// the application runs as its own process on a scratch home seeded as bench/scale_seed.h seeds it
// (1x by default), its project rooted in a small generated tree and made the active one. Then,
// for --minutes M (30 by default), all at the same time over keep-alive connections:
//   - hooks: --sessions S agent sessions (4 by default), each a thread calling pre-tool-use and
//     then post-tool-use on a target it walks on through the feature folders (a new file every
//     call, as an agent working through a project), pausing --hook-pause-ms between calls;
//     every 25th call declares the session's intent again;
//   - page reads: the session list, the project, and the context of one domain, in turn;
//   - MCP reads: the context of a file as the MCP server asks for it, with the project's token;
//   - writes: one writer creating a node and its mapping on a feature folder's file every
//     --write-pause-ms (the hooks' folders gain nodes as the run goes on);
//   - a version snapshot of the project every --snapshot-seconds.
// With --no-writes neither the writer nor the snapshots run: the project stays as seeded, so what
// still grows over the run grows with the sessions' own state, not with the data.
// Every --interval-seconds (60 by default) it prints the hooks', the page reads' and the MCP
// reads' p50 and p99 in that interval, the writes made, the errors so far and the application's
// resident memory (all, and its own anonymous part). When the work ends the application is left
// idle for --idle-seconds (60 by default) and its resident memory printed every 10 seconds: what
// it gives back once nothing asks anything of it. Last come the whole run's p50, p99 and slowest
// of each kind of read. Any answer other than a 200/201 counts as an error. Everything it made
// goes when it ends.
//
//   build-bench/bench/hook_soak_bench [--minutes M] [--interval-seconds I] [--sessions S]
//                                     [--nodes N --mappings M] [--hook-pause-ms P] [--write-pause-ms W]
//                                     [--snapshot-seconds T] [--idle-seconds D] [--no-writes] [--app PATH]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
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
#include "scale_seed.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace quorvane;
using bench::connect_to;
using bench::exchange;
using bench::ms_since;
using bench::read_text;

pid_t g_app_pid = -1;
std::string g_scratch;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "hook_soak_bench: %s\n", message.c_str());
  if (g_app_pid > 0) {
    ::kill(g_app_pid, SIGTERM);
    ::waitpid(g_app_pid, nullptr, 0);
  }
  if (!g_scratch.empty()) {
    std::error_code ec;
    fs::remove_all(g_scratch, ec);
  }
  std::exit(1);
}

std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  std::size_t cut = 0;
  for (int spaces = 0; cut < text.size() && spaces < 3; ++cut) spaces += text[cut] == ' ';
  return text.substr(0, cut ? cut - 1 : 0);
}

json body_of(const std::string& buffer) {
  auto end = buffer.find("\r\n\r\n");
  return json::parse(end == std::string::npos ? std::string() : buffer.substr(end + 4), nullptr, false);
}

struct Api {
  uint16_t port = 0;
  std::string token, secret, project_token;

  std::string request(std::string_view method, std::string_view path, const std::string& body = "") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                       "X-Quorvane-Local-Token: {}\r\nX-Quorvane-Hook-Token: {}\r\nX-Quorvane-Project-Token: {}\r\n"
                       "Content-Length: {}\r\n\r\n{}",
                       method, path, port, token, secret, project_token, body.size(), body);
  }
};

// One kind of request's timings of the current interval, and its errors over the whole run.
class Series {
 public:
  void add(double ms) {
    std::lock_guard lock(mutex_);
    ms_.push_back(ms);
    run_.push_back(ms);
  }
  void error(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (errors_++ < 5) std::fprintf(stderr, "error: %.300s\n", what.c_str());
  }
  // p50, p99 and count of the interval, which starts anew.
  std::tuple<double, double, std::size_t, std::size_t> take() {
    std::vector<double> ms;
    std::size_t errors;
    {
      std::lock_guard lock(mutex_);
      ms.swap(ms_);
      errors = errors_;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    return {at(0.5), at(0.99), ms.size(), errors};
  }
  // p50, p99 and the slowest of the whole run.
  std::tuple<double, double, double, std::size_t> whole_run() {
    std::vector<double> ms;
    {
      std::lock_guard lock(mutex_);
      ms = run_;
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms.empty() ? 0.0 : ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
    return {at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), ms.size()};
  }

 private:
  std::mutex mutex_;
  std::vector<double> ms_;
  std::vector<double> run_;
  std::size_t errors_ = 0;
};

// A keep-alive connection that reconnects after a broken answer; each call is timed into `series`.
class Client {
 public:
  Client(const Api& api, Series& series) : api_(api), series_(series) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The answer's body, or null on an error (counted). A timed call is added to `also` as well.
  json call(std::string_view method, const std::string& path, const json& body = nullptr, bool timed = true,
            Series* also = nullptr) {
    if (fd_ < 0) fd_ = connect_to(api_.port);
    if (fd_ < 0) {
      series_.error("cannot connect");
      return nullptr;
    }
    const std::string request = api_.request(method, path, body.is_null() ? "" : body.dump());
    auto begin = Clock::now();
    int status = exchange(fd_, request, buffer_);
    if (status == 0) {
      // A connection left idle (the snapshots' between two of them) may have been closed by the
      // server: one new connection, then the request again.
      ::close(fd_);
      fd_ = connect_to(api_.port);
      begin = Clock::now();
      status = fd_ < 0 ? 0 : exchange(fd_, request, buffer_);
    }
    const double ms = ms_since(begin);
    if (status != 200 && status != 201) {
      series_.error(fmt::format("{} {} answered {}: {:.200}", method, path, status, buffer_));
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return nullptr;
    }
    if (timed) series_.add(ms);
    if (timed && also) also->add(ms);
    json out = body_of(buffer_);
    return out.is_discarded() ? json::object() : out;
  }

 private:
  const Api& api_;
  Series& series_;
  int fd_ = -1;
  std::string buffer_;
};

std::pair<long long, long long> resident_mb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  long long anon = 0, all = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) anon = std::atoll(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) all = std::atoll(line.c_str() + 6);
  }
  return {all / 1024, anon / 1024};
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sleeps `ms`, or less once `stop` is set: a long pause never holds up the end of the run.
void pause_ms(long long ms, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop && Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
}

// The project's tree: package.json and a file in each of the first 200 feature folders.
void generate_tree(const fs::path& root) {
  fs::create_directories(root);
  std::ofstream(root / "package.json") << R"({"name":"soak","version":"1.0.0","dependencies":{"react":"^18.2.0"}})"
                                       << "\n";
  for (int j = 0; j < std::min(200, bench::scale_seed::features()); ++j) {
    const fs::path folder = root / "src" / bench::scale_seed::feature_scope(j);
    fs::create_directories(folder);
    std::ofstream(folder / "main.rs") << "fn step(input: u32) -> u32 { input * 3 + 1 }\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  double minutes = 30, interval_seconds = 60, snapshot_seconds = 60, idle_seconds = 60;
  int sessions = 4, hook_pause_ms = 10, write_pause_ms = 1000;
  bool writes_on = true;
  std::string app = QUORVANE_BENCH_APP;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) minutes = std::max(0.1, std::atof(argv[++i]));
    else if (arg == "--interval-seconds" && i + 1 < argc) interval_seconds = std::max(1.0, std::atof(argv[++i]));
    else if (arg == "--snapshot-seconds" && i + 1 < argc) snapshot_seconds = std::max(1.0, std::atof(argv[++i]));
    else if (arg == "--idle-seconds" && i + 1 < argc) idle_seconds = std::max(0.0, std::atof(argv[++i]));
    else if (arg == "--sessions" && i + 1 < argc) sessions = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--hook-pause-ms" && i + 1 < argc) hook_pause_ms = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--write-pause-ms" && i + 1 < argc) write_pause_ms = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--nodes" && i + 1 < argc) bench::scale_seed::g_nodes = std::atoi(argv[++i]);
    else if (arg == "--mappings" && i + 1 < argc) bench::scale_seed::g_mappings = std::atoi(argv[++i]);
    else if (arg == "--app" && i + 1 < argc) app = argv[++i];
    else if (arg == "--no-writes") writes_on = false;
    else {
      die("usage: hook_soak_bench [--minutes M] [--interval-seconds I] [--sessions S] [--nodes N --mappings M] "
          "[--hook-pause-ms P] [--write-pause-ms W] [--snapshot-seconds T] [--idle-seconds D] [--no-writes] "
          "[--app PATH]");
    }
  }
  std::printf("hook_soak_bench: %.1f min, %d sessions, %d nodes, %d mappings%s; load average %s on %u cores\n", minutes,
              sessions, bench::scale_seed::g_nodes, bench::scale_seed::g_mappings,
              writes_on ? "" : ", no writes or snapshots", load_average().c_str(),
              std::thread::hardware_concurrency());

  char scratch_template[] = "/tmp/hook-soak-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) die("no scratch folder");
  const fs::path scratch = scratch_template;
  g_scratch = scratch.string();
  const fs::path home = scratch / "home", root = scratch / "project";
  const fs::path folder = scratch / "data" / "dev.quorvane.app" / ".quorvane";
  fs::create_directories(home);
  fs::create_directories(folder);
  fs::create_directories(scratch / "run");
  fs::permissions(scratch / "run", fs::perms::owner_all, fs::perm_options::replace);
  generate_tree(root);

  std::string project, project_token;
  {
    auto conn = db::open(folder / "quorvane.db");
    auto version = db::open_version(folder / "quorvane.version.db");
    if (!conn || !version) die("cannot create the databases");
    auto made = db::project::create_project(
        *conn, "Soaked", "g", std::nullopt, std::nullopt,
        std::string(R"([{"constraint":"No default exports","pattern":"^export default"}])"));
    if (!made) die("cannot create the project");
    project = made->id;
    project_token = made->mcp_token;
    bench::scale_seed::seed(*conn, project);
    if (!db::project_import::create_repo_connection(*conn, project, root.string())) die("cannot give the project its root");
    // No ANALYZE: the application never runs it, so a user's database has no planner statistics
    // and its queries are planned without them; so are the measured ones.
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }

  pid_t app_pid = -1;
  const auto started = bench::start_app(app, home, scratch, scratch / "app.log", g_app_pid, die);
  app_pid = started.pid;
  Api api{started.port, started.token, "", project_token};
  api.secret = read_text(home / ".quorvane" / "hook.secret");
  while (!api.secret.empty() && (api.secret.back() == '\n' || api.secret.back() == ' ')) api.secret.pop_back();

  {
    auto look = db::Connection::open_read_write((folder / "quorvane.db").string());
    if (!look) die("cannot look at the database");
    (void)look->exec("PRAGMA busy_timeout = 5000");
    const std::string done = fmt::format(
        "SELECT COUNT(*) FROM project_backfill_stamp WHERE project_id = '{}' AND done_version = version", project);
    for (auto until = Clock::now() + std::chrono::seconds(300); Clock::now() < until;) {
      if (look->query_int64(done).value_or(0) > 0) break;
      sleep_ms(100);
    }
  }
  Series setup;
  {
    Client once(api, setup);
    if (once.call("POST", "/api/v1/internal/internal/active-project/" + project).is_null()) die("cannot activate");
  }
  sleep_ms(2000);

  Series hooks, pages, mcp, writes, snapshots;
  Series page_kinds[3];  // the session list, the project, a domain's context: which read sets the tail
  std::atomic<bool> stop{false};
  std::atomic<long long> written{0};
  std::vector<std::thread> threads;
  const int features = bench::scale_seed::features();

  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&, s] {
      Client client(api, hooks);
      json start = client.call("POST", "/hook/session-start", {{"project_id", project}}, false);
      if (!start.is_object() || !start.contains("session_id")) return;
      const std::string id = start["session_id"];
      const char* leaves[] = {"main.rs", "mod.rs", "x/y/lib.rs", "w.ts"};
      for (long long i = 0; !stop; ++i) {
        const int j = static_cast<int>((s * 977 + i * 7) % features);
        const std::string target = fmt::format("src/{}/{}", bench::scale_seed::feature_scope(j), leaves[i % 4]);
        if (i % 25 == 0) {
          (void)client.call("POST", "/api/v1/internal/sessions/" + id + "/declare-intent",
                            {{"description", fmt::format("work on {}", bench::scale_seed::feature_scope(j))}}, false);
        }
        (void)client.call("POST", "/hook/pre-tool-use", {{"session_id", id}, {"tool", "Edit"}, {"target", target}});
        (void)client.call("POST", "/hook/post-tool-use", {{"session_id", id}, {"tool", "Edit"}, {"target", target}});
        if (hook_pause_ms) pause_ms(hook_pause_ms, stop);
      }
    });
  }
  threads.emplace_back([&] {
    Client client(api, pages);
    const std::string paths[] = {"/api/v1/internal/sessions", "/api/v1/internal/project/" + project,
                                 "/api/v1/internal/context-resolve?project_id=" + project + "&scope=d3"};
    for (long long i = 0; !stop; ++i) {
      (void)client.call("GET", paths[i % 3], nullptr, true, &page_kinds[i % 3]);
      pause_ms(50, stop);
    }
  });
  threads.emplace_back([&] {
    Client client(api, mcp);
    for (long long i = 0; !stop; ++i) {
      const int j = static_cast<int>((i * 13) % features);
      (void)client.call("GET", fmt::format("/api/v1/mcp/context-resolve?project_id={}&scope=file%3Asrc%2F{}%2Fmain.rs",
                                           project, bench::scale_seed::feature_scope(j)));
      pause_ms(20, stop);
    }
  });
  if (writes_on) threads.emplace_back([&] {
    Client client(api, writes);
    for (long long k = 0; !stop; ++k) {
      const int j = static_cast<int>((k * 31) % features);
      json node = client.call("POST", "/api/v1/internal/context-nodes",
                              {{"project_id", project}, {"name", fmt::format("Soak rule {}", k)}, {"type", "rule"},
                               {"scope_level", "feature"}, {"scope_name", bench::scale_seed::feature_scope(j)},
                               {"content", fmt::format("Written during the soak, number {}.", k)}});
      if (node.is_object() && node.contains("id")) {
        if (!client.call("POST", "/api/v1/internal/file-mappings",
                         {{"project_id", project},
                          {"glob_pattern", fmt::format("src/{}/w.ts", bench::scale_seed::feature_scope(j))},
                          {"context_node_id", node["id"]}})
                 .is_null()) {
          ++written;
        }
      }
      pause_ms(write_pause_ms, stop);
    }
  });
  if (writes_on) threads.emplace_back([&] {
    Client client(api, snapshots);
    auto next = Clock::now() + std::chrono::duration<double>(snapshot_seconds);
    while (!stop) {
      if (Clock::now() < next) {
        sleep_ms(200);
        continue;
      }
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(snapshot_seconds));
      json state = client.call("GET", "/api/v1/internal/project/" + project, nullptr, false);
      (void)client.call("POST", "/api/v1/internal/version/snapshot",
                        {{"project_state", state.dump()}, {"trigger", "manual"}, {"label", "soak"}});
    }
  });

  const auto began = Clock::now();
  const auto end = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  std::printf("%7s | %-28s | %-22s | %-22s | %7s | %-16s | %s\n", "minute", "hooks p50 / p99 ms (calls)",
              "page p50 / p99 ms", "mcp p50 / p99 ms", "writes", "resident MB", "errors, load");
  for (auto next = began; next < end;) {
    next = std::min(end, next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval_seconds)));
    std::this_thread::sleep_until(next);
    auto [h50, h99, hn, he] = hooks.take();
    auto [p50, p99, pn, pe] = pages.take();
    auto [m50, m99, mn, me] = mcp.take();
    auto [w50, w99, wn, we] = writes.take();
    auto [s50, s99, sn, se] = snapshots.take();
    auto [all, own] = resident_mb(app_pid);
    std::printf("%7.1f | %6.2f / %6.2f (%8zu) | %6.2f / %6.2f (%5zu) | %6.2f / %6.2f (%5zu) | %7lld | %5lld (%5lld own) | "
                "%zu, %s\n",
                ms_since(began) / 60000, h50, h99, hn, p50, p99, pn, m50, m99, mn, written.load(), all, own,
                he + pe + me + we + se, load_average().c_str());
    (void)w50, (void)w99, (void)wn, (void)s50, (void)s99, (void)sn;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  // The work is over: what the application gives back while nothing asks anything of it.
  const auto idle_began = Clock::now();
  for (double waited = 0; waited < idle_seconds;) {
    const double step = std::min(10.0, idle_seconds - waited);
    std::this_thread::sleep_until(idle_began + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(waited + step)));
    waited += step;
    auto [all, own] = resident_mb(app_pid);
    std::printf("idle %4.0f s | resident %5lld MB (%5lld own)\n", waited, all, own);
  }
  for (auto [name, series] : {std::pair<const char*, Series*>{"hooks", &hooks}, {"page", &pages}, {" sessions", &page_kinds[0]},
                              {" project", &page_kinds[1]}, {" context", &page_kinds[2]}, {"mcp", &mcp},
                              {"writes", &writes}, {"snapshots", &snapshots}}) {
    auto [p50, p99, slowest, count] = series->whole_run();
    std::printf("whole run %-9s p50 %7.2f ms, p99 %8.2f ms, slowest %8.2f ms (%zu)\n", name, p50, p99, slowest, count);
  }
  ::kill(app_pid, SIGTERM);
  ::waitpid(app_pid, nullptr, 0);
  g_app_pid = -1;
  std::error_code ec;
  if (const char* keep = std::getenv("HOOK_SOAK_BENCH_KEEP_LOG")) {
    fs::copy_file(scratch / "app.log", keep, fs::copy_options::overwrite_existing, ec);
  }
  fs::remove_all(scratch, ec);
  auto [h50, h99, hn, errors] = hooks.take();
  (void)h50, (void)h99, (void)hn;
  std::size_t all_errors = errors + std::get<3>(pages.take()) + std::get<3>(mcp.take()) + std::get<3>(writes.take()) +
                           std::get<3>(snapshots.take());
  std::printf("errors: %zu; load average at the end %s\n", all_errors, load_average().c_str());
  return all_errors == 0 ? 0 : 2;
}
