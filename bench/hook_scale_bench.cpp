// The hook path as agents meet it on a large project, the application running as its own process
// on a scratch home seeded as bench/scale_seed.h seeds it (1x: 5,000 nodes and 10,000 mappings;
// 10x: --nodes 50000 --mappings 100000), its project rooted in a generated tree of --files files
// on disk (10,000 by default; 100,000 at 10x) holding a package.json and ordinary source files.
//
//   build-bench/bench/hook_scale_bench [--nodes N --mappings M] [--files F] [--runs R] [--rounds K]
//                                      [--seconds S] [--clients C] [--writers W] [--only 1,2,3,4,5]
//                                      [--tree PATH]   (the tree kept at PATH, reused when there)
//                                      [--walk K]      (part 3's sessions keep to the first K folders)
//
// Once the start-up back-fill has marked the project done, the project is made the active one
// (its folder watched) and the benchmark waits until the application's processor time stays flat.
// Then, each beside its floor of the same run:
//  1. post-tool-use: the hook command as Claude Code runs it (`quorvane-hook claude-code
//     post-tool-use <project>`, the event on standard input) on package.json and then on a
//     source file: each file's first call, then R calls of each alternating with `curl` of
//     GET /api/v1/health and /bin/true (p50, p99, max). The floor of a first call on the manifest
//     is `find ROOT -type f` (one walk of the tree). Target: p99 <= 50 ms for any file.
//  2. a frozen application: five pre-tool-use hook commands one after another (a five-tool agent
//     run) with the application running, then the same with it stopped (SIGSTOP) and no skip
//     stamp left from before; each call's time and the total. Target: one budget (~900 ms) for
//     the first call, the other four skip (the hook client's skip window).
//  3. hooks under writers: C clients posting /hook/pre-tool-use over keep-alive connections (the
//     secret the hook client sends, one session each) and C clients fetching GET /api/v1/health,
//     all in the same window of S seconds, first with no writes, then while W processes of this
//     program (its writer mode) create nodes and their mappings in the same project through the
//     API, one request at a time. Target: the hooks' p99 <= 1.5x health's in the same window.
//  4. new agent sessions under writers: C clients each start a session (POST /hook/session-start
//     with an agent session key, as the hook client sends it for Claude Code), touch 9 files in
//     each of 4 folders (36 pre-tool-use calls, each the agent's room of 10,000 characters), and
//     leave it for the next new session; C health clients in the same window, first with no
//     writes, then with W writers. A session's first call in a folder hands over that folder's
//     context, the other eight little or nothing: the two are reported apart, beside all the
//     hooks together and the session starts. Target: the hooks' p99 <= 1.5x health's.
//  5. node creates from the page: one client creates nodes as the page sends them (POST
//     /api/v1/internal/context-nodes with the page's session, opened through the page's own
//     challenge and proof; a click every 50 ms), while C clients post /hook/pre-tool-use as in part
//     3, first with no writes, then with W writers: the creates' p50, p99 and max beside the hooks'
//     and the writers' own. Target: the creates' p99 under 100 ms with the writers.
// With --dense the project has the dense shape instead: about --per-folder nodes (50 by default)
// govern each folder dK through overlapping globs (one in five `src/dK/**`, one in five
// `tests/dK/**`, the others two of its files `src/dK/fN.ts`), all of the folder's scope dK, each
// with 1.5 KB of content and one "depends_on" edge to a node of the next folder; the hooks of
// part 3 then aim at `src/dK/fN.ts`, so a session's first call in a folder hands over its whole
// bundle (about 120 nodes) and its later calls little or nothing.
// The load average is printed at the start and after each part; compare figures of one run only.
// Everything it made goes when it ends.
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
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "db/open.h"
#include "db/project.h"
#include "db/project_import.h"
#include "api/handlers/page_session.h"
#include "keepalive_clients.h"
#include "scale_seed.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace quorvane;
using bench::connect_to;
using bench::ms_since;
using bench::read_text;
using bench::round_trip;

// The application and the scratch folder, ended and removed when the benchmark dies.
pid_t g_app_pid = -1;
std::string g_scratch;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "hook_scale_bench: %s\n", message.c_str());
  if (g_app_pid > 0) {
    ::kill(g_app_pid, SIGCONT);
    ::kill(g_app_pid, SIGTERM);
    ::waitpid(g_app_pid, nullptr, 0);
  }
  if (!g_scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(g_scratch, ec);
  }
  std::exit(1);
}

std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  std::size_t cut = 0;
  for (int spaces = 0; cut < text.size() && spaces < 3; ++cut) spaces += text[cut] == ' ';
  return text.substr(0, cut ? cut - 1 : 0);
}

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};

Spread spread(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1) + 0.5)]; };
  return {at(0.50), at(0.99), ms.back()};
}

// Runs a program with `input` on its standard input and its output dropped: wall time from spawn
// to exit in ms and its exit status.
std::pair<double, int> timed_run(const std::vector<std::string>& argv, const std::string& input) {
  int to_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) die("no pipe");
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, null_fd, STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ) != 0) die("cannot run " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(null_fd);
  std::string_view unsent = input;
  while (!unsent.empty()) {
    ssize_t sent = ::write(to_child[1], unsent.data(), unsent.size());
    if (sent <= 0) break;
    unsent.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {ms_since(started), WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

struct Api {
  uint16_t port = 0;
  std::string token, secret;

  std::string request(std::string_view method, std::string_view path, const std::string& body = "") const {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                       "X-Quorvane-Local-Token: {}\r\nX-Quorvane-Hook-Token: {}\r\nContent-Length: {}\r\n\r\n{}",
                       method, path, port, token, secret, body.size(), body);
  }

  // One request on its own connection; dies on anything but a 200 or 201.
  json call(std::string_view method, std::string_view path, const json& body = nullptr) const {
    int fd = connect_to(port);
    if (fd < 0) die("cannot connect");
    std::string buffer;
    bool ok = round_trip(fd, request(method, path, body.is_null() ? "" : body.dump()), buffer) ||
              (buffer.size() >= 12 && buffer.compare(9, 3, "201") == 0);
    ::close(fd);
    if (!ok) die(fmt::format("{} {} failed: {:.300}", method, path, buffer));
    auto end = buffer.find("\r\n\r\n");
    return json::parse(end == std::string::npos ? std::string() : buffer.substr(end + 4), nullptr, false);
  }
};

// Writer mode: creates nodes and their mappings in `project` through the API, one request at a
// time on one keep-alive connection, until its standard input ends; then prints how many rows it
// made and how many requests failed.
int writer_main(const Api& api, const std::string& project, int index) {
  int fd = connect_to(api.port);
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
  int rows = 0, failed = 0;
  std::vector<double> ms;
  auto created = [&](std::string_view path, const json& body) -> json {
    auto begin = Clock::now();
    bool ok = round_trip(fd, api.request("POST", path, body.dump()), buffer) ||
              (buffer.size() >= 12 && buffer.compare(9, 3, "201") == 0);
    ms.push_back(ms_since(begin));
    if (!ok) {
      ++failed;
      return nullptr;
    }
    auto end = buffer.find("\r\n\r\n");
    return json::parse(buffer.substr(end + 4), nullptr, false);
  };
  for (int k = 0; input_open(); ++k) {
    json node = created("/api/v1/internal/context-nodes",
                        {{"project_id", project}, {"name", fmt::format("Writer {}-{}", index, k)}, {"type", "rule"},
                         {"scope_level", "feature"}, {"scope_name", fmt::format("writer-{}", index)},
                         {"content", "written while hooks run"}});
    if (!node.is_object() || !node.contains("id")) break;
    ++rows;
    json mapping = created("/api/v1/internal/file-mappings",
                           {{"project_id", project}, {"glob_pattern", fmt::format("writer/{}/{}/**", index, k)},
                            {"context_node_id", node["id"]}});
    if (mapping.is_null()) break;
    ++rows;
  }
  ::close(fd);
  auto s = spread(ms);
  std::printf("%s\n", json{{"rows", rows}, {"failed", failed}, {"p50", s.p50}, {"p99", s.p99}}.dump().c_str());
  return failed == 0 ? 0 : 1;
}

class Writers {
 public:
  Writers(int count, const Api& api, const std::string& project, int first_index) {
    for (int w = 0; w < count; ++w) {
      int to_child[2], from_child[2];
      if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) die("no pipe");
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
      posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
      std::vector<std::string> argv = {"/proc/self/exe", "--writer",     std::to_string(api.port), api.token,
                                       api.secret,       project, std::to_string(first_index + w)};
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), environ) != 0) die("no writer");
      posix_spawn_file_actions_destroy(&actions);
      ::close(to_child[0]);
      ::close(from_child[1]);
      children_.push_back({pid, to_child[1], from_child[0]});
    }
  }

  struct Totals {
    int rows = 0, failed = 0;
    double p50 = 0, p99 = 0;  // the slowest writer's
  };

  Totals finish() {
    for (auto& child : children_) ::close(child.input);
    Totals totals;
    for (auto& child : children_) {
      std::string text;
      char scratch[4096];
      for (ssize_t n; (n = ::read(child.output, scratch, sizeof(scratch))) > 0;) text.append(scratch, n);
      ::close(child.output);
      ::waitpid(child.pid, nullptr, 0);
      json report = json::parse(text, nullptr, false);
      if (!report.is_object()) {
        ++totals.failed;
        continue;
      }
      totals.rows += report.value("rows", 0);
      totals.failed += report.value("failed", 0);
      totals.p50 = std::max(totals.p50, report.value("p50", 0.0));
      totals.p99 = std::max(totals.p99, report.value("p99", 0.0));
    }
    children_.clear();
    return totals;
  }

  ~Writers() {
    if (!children_.empty()) (void)finish();
  }

 private:
  struct Child {
    pid_t pid;
    int input, output;
  };
  std::vector<Child> children_;
};

// The application's processor time so far, in clock ticks.
long long cpu_ticks(pid_t pid) {
  std::string text = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    auto space = text.find(' ', at);
    fields.push_back(text.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return -1;
  return std::atoll(fields[11].c_str()) + std::atoll(fields[12].c_str());  // utime + stime
}

// Waits until the application used under 2% of a core over a whole second (at most `limit`).
double wait_quiet(pid_t pid, std::chrono::seconds limit) {
  const auto begin = Clock::now();
  const long hz = ::sysconf(_SC_CLK_TCK);
  long long last = cpu_ticks(pid);
  while (Clock::now() - begin < limit) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long now = cpu_ticks(pid);
    if (now - last <= hz / 50) break;
    last = now;
  }
  return ms_since(begin);
}

// The project's tree: `files` files, 100 a folder, under src/m<k>/ (ordinary TypeScript of about
// 600 bytes), with package.json at the root and in every 100th folder's packages/p<k>/.
void generate_tree(const fs::path& root, int files) {
  fs::create_directories(root);
  std::ofstream(root / "package.json") << R"({"name":"bench","version":"1.0.0","dependencies":{"react":"^18.2.0","express":"^4.18.2"},"devDependencies":{"typescript":"^5.3.0"}})"
                                       << "\n";
  std::string body;
  while (body.size() < 600) body += "export function step(input: number): number { return input * 3 + 1; }\n";
  for (int i = 0, folder = -1; i < files - 1; ++i) {
    if (i % 100 == 0) {
      ++folder;
      fs::create_directories(root / "src" / fmt::format("m{}", folder));
      if (folder % 100 == 99) {
        fs::create_directories(root / "packages" / fmt::format("p{}", folder));
        std::ofstream(root / "packages" / fmt::format("p{}", folder) / "package.json")
            << R"({"name":"p","version":"0.1.0","dependencies":{"lodash":"^4.17.21"}})" << "\n";
      }
    }
    std::ofstream(root / "src" / fmt::format("m{}", folder) / fmt::format("f{}.ts", i)) << body;
  }
}

// The dense shape (see the top of this file): `nodes` nodes, `per_folder` a folder, in one
// transaction.
void seed_dense(db::Connection& conn, const std::string& project_id, int nodes, int per_folder) {
  auto must = [](bool ok, const char* what) {
    if (!ok) die(fmt::format("dense seeding failed: {}", what));
  };
  must(static_cast<bool>(conn.exec("BEGIN")), "begin");
  std::string content;
  while (content.size() < 1500) content += "Every change here goes through review and keeps its tests green. ";
  const int folders = std::max(1, nodes / per_folder);
  for (int i = 0; i < nodes; ++i) {
    const int k = (i / per_folder) % folders, j = i % per_folder;
    const std::string id = fmt::format("dn{:06}", i);
    must(static_cast<bool>(conn.execute(
             "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
             "VALUES (?1, ?2, ?3, ?4, 'feature', ?5, ?6)",
             id, project_id, fmt::format("Dense rule {}", i), j % 3 == 0 ? "rule" : j % 3 == 1 ? "spec" : "standard",
             fmt::format("d{}", k), content + id)),
         "node");
    const std::vector<std::string> patterns =
        bench::scale_seed::dense_patterns(static_cast<std::size_t>(k), static_cast<std::size_t>(j), 8);
    for (std::size_t m = 0; m < patterns.size(); ++m) {
      must(static_cast<bool>(conn.execute(
               "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3, ?4)",
               fmt::format("dm{:06}-{}", i, m), project_id, patterns[m], id)),
           "mapping");
    }
  }
  for (int i = 0; i < nodes; ++i) {
    const int to = (i + per_folder + 7) % nodes;
    if (to == i) continue;
    must(static_cast<bool>(conn.execute(
             "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) "
             "VALUES (?1, ?2, ?3, 'depends_on')",
             fmt::format("de{:06}", i), fmt::format("dn{:06}", i), fmt::format("dn{:06}", to))),
         "edge");
  }
  must(static_cast<bool>(conn.exec("COMMIT")), "commit");
}

// Sessions for `clients` steady hook clients, one each, and the request a client's i-th call
// sends: an edit in the dense folders in turn, or in a feature's folder at one of `leaves`.
auto steady_hook_clients(const Api& api, const std::string& project, int clients, bool dense, int dense_folders,
                         int features, std::span<const char* const> leaves) {
  std::vector<std::string> sessions;
  for (int c = 0; c < clients; ++c) {
    sessions.push_back(api.call("POST", "/hook/session-start", {{"project_id", project}})["session_id"]);
  }
  return [&api, sessions = std::move(sessions), dense, dense_folders, features, leaves](int client, int i) {
    std::string target;
    if (dense) {
      target = fmt::format("src/d{}/f{}.ts", (client * 131 + i * 17) % dense_folders, i % 8);
    } else {
      const int j = (client * 131 + i * 17) % features;
      target = fmt::format("src/{}/{}", bench::scale_seed::feature_scope(j), leaves[i % leaves.size()]);
    }
    return api.request("POST", "/hook/pre-tool-use",
                       json{{"session_id", sessions[client]}, {"tool", "Edit"}, {"target", target}}.dump());
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string_view(argv[1]) == "--writer") {
    Api api{static_cast<uint16_t>(std::atoi(argv[2])), argv[3], argv[4]};
    return writer_main(api, argv[5], std::atoi(argv[6]));
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it comes, also into a file
  int files = 10000, runs = 200, rounds = 2, clients = 4, writers = 4, per_folder = 50, walk = 0;
  bool dense = false;
  double seconds = 5, pause_seconds = 0;
  std::set<int> only;
  std::string app = QUORVANE_BENCH_APP;
  fs::path kept_tree;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--nodes" && i + 1 < argc) bench::scale_seed::g_nodes = std::atoi(argv[++i]);
    else if (arg == "--mappings" && i + 1 < argc) bench::scale_seed::g_mappings = std::atoi(argv[++i]);
    else if (arg == "--files" && i + 1 < argc) files = std::max(2, std::atoi(argv[++i]));
    else if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::max(0.5, std::atof(argv[++i]));
    else if (arg == "--pause-seconds" && i + 1 < argc) pause_seconds = std::max(0.0, std::atof(argv[++i]));
    else if (arg == "--clients" && i + 1 < argc) clients = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--writers" && i + 1 < argc) writers = std::max(0, std::atoi(argv[++i]));
    else if (arg == "--app" && i + 1 < argc) app = argv[++i];
    else if (arg == "--tree" && i + 1 < argc) kept_tree = argv[++i];
    else if (arg == "--dense") dense = true;
    else if (arg == "--per-folder" && i + 1 < argc) per_folder = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--walk" && i + 1 < argc) walk = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      for (char c : list) if (c >= '1' && c <= '5') only.insert(c - '0');
    } else {
      die("usage: hook_scale_bench [--nodes N --mappings M] [--files F] [--runs R] [--rounds K] [--seconds S] "
          "[--pause-seconds P] [--clients C] [--writers W] [--only 1,2,3,4,5] [--app PATH] [--tree PATH] [--dense] "
          "[--per-folder K] [--walk K]");
    }
  }
  auto part = [&](int n) { return only.empty() || only.count(n) > 0; };
  std::printf("hook_scale_bench: %d nodes, %s, %d files; load average at the start %s on %u cores\n",
              bench::scale_seed::g_nodes,
              dense ? fmt::format("dense shape, {} a folder", per_folder).c_str()
                    : fmt::format("{} mappings", bench::scale_seed::g_mappings).c_str(),
              files, load_average().c_str(), std::thread::hardware_concurrency());

  char scratch_template[] = "/tmp/hook-scale-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) die("no scratch folder");
  const fs::path scratch = scratch_template;
  g_scratch = scratch.string();
  const fs::path home = scratch / "home", run_dir = scratch / "run";
  const fs::path root = kept_tree.empty() ? scratch / "project" : fs::absolute(kept_tree);
  const fs::path folder = scratch / "data" / "dev.quorvane.app" / ".quorvane";
  fs::create_directories(home);
  fs::create_directories(folder);
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all, fs::perm_options::replace);

  if (kept_tree.empty() || !fs::exists(root / "package.json")) {
    auto generated = Clock::now();
    generate_tree(root, files);
    std::printf("tree written in %.1f s%s\n", ms_since(generated) / 1000, kept_tree.empty() ? "" : " (kept)");
  } else {
    std::printf("tree %s reused\n", root.c_str());
  }

  std::string project;
  {
    auto conn = db::open(folder / "quorvane.db");
    auto version = db::open_version(folder / "quorvane.version.db");
    if (!conn || !version) die("cannot create the databases");
    project = db::project::create_project(
                  *conn, "Hooked", "g", std::nullopt, std::nullopt,
                  std::string(R"([{"constraint":"No default exports","pattern":"^export default"},)"
                              R"({"constraint":"No console output","pattern":"console\\.log\\("}])"))
                  ->id;
    auto seeded = Clock::now();
    if (dense) {
      seed_dense(*conn, project, bench::scale_seed::g_nodes, per_folder);
    } else {
      bench::scale_seed::seed(*conn, project);
    }
    if (!db::project_import::create_repo_connection(*conn, project, root.string())) die("cannot give the project its root");
    // No ANALYZE: the application never runs it, so a user's database has no planner statistics
    // and its queries are planned without them; so are the measured ones.
    (void)conn->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::printf("seeded in %.1f s\n", ms_since(seeded) / 1000);
  }

  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  int app_log = ::open((scratch / "app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, app_log, STDERR_FILENO);
  char no_browser[] = "--no-browser";
  char* app_argv[] = {app.data(), no_browser, nullptr};
  pid_t app_pid = -1;
  const auto app_started = Clock::now();
  if (::posix_spawn(&app_pid, app.c_str(), &actions, nullptr, app_argv, environ) != 0) die("cannot start " + app);
  posix_spawn_file_actions_destroy(&actions);
  ::close(app_log);
  g_app_pid = app_pid;
  auto cleanup = [&] {
    ::kill(app_pid, SIGCONT);
    ::kill(app_pid, SIGTERM);
    ::waitpid(app_pid, nullptr, 0);
    std::error_code ec;
    if (const char* keep = std::getenv("HOOK_SCALE_BENCH_KEEP_LOG")) {
      fs::copy_file(scratch / "app.log", keep, fs::copy_options::overwrite_existing, ec);
    }
    fs::remove_all(scratch, ec);
  };

  Api api;
  for (auto until = Clock::now() + std::chrono::seconds(120); Clock::now() < until && api.port == 0;) {
    json manifest = json::parse(read_text(home / ".quorvane" / "manifest.json"), nullptr, false);
    if (manifest.is_object() && manifest.contains("app")) api.port = manifest["app"].value("port", 0);
    if (api.port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (api.port == 0) {
    cleanup();
    die("the application did not write its manifest");
  }
  api.token = read_text(home / ".quorvane" / "local-api.token");
  api.secret = read_text(home / ".quorvane" / "hook.secret");
  while (!api.secret.empty() && (api.secret.back() == '\n' || api.secret.back() == ' ')) api.secret.pop_back();

  // The start-up back-fill rebuilds the seeded project's search index: wait for its mark.
  {
    auto look = db::Connection::open_read_write((folder / "quorvane.db").string());
    if (!look) die("cannot look at the database");
    (void)look->exec("PRAGMA busy_timeout = 5000");
    const std::string done = fmt::format(
        "SELECT COUNT(*) FROM project_backfill_stamp WHERE project_id = '{}' AND done_version = version", project);
    for (auto until = Clock::now() + std::chrono::seconds(300); Clock::now() < until;) {
      if (look->query_int64(done).value_or(0) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf("back-fill marked done %.1f s after the start\n", ms_since(app_started) / 1000);
  }
  auto activated = Clock::now();
  api.call("POST", "/api/v1/internal/internal/active-project/" + project);
  std::printf("project made active (its folder watched) in %.1f s; ", ms_since(activated) / 1000);
  std::printf("quiet after %.1f s more; load average %s\n", wait_quiet(app_pid, std::chrono::seconds(180)) / 1000,
              load_average().c_str());

  const std::string hook = (fs::path(app).parent_path() / "binaries" / "quorvane-hook").string();
  auto event = [&](const char* name, const fs::path& file, const std::string& session) {
    return json{{"session_id", session},
                {"transcript_path", "/tmp/t.jsonl"},
                {"cwd", root.string()},
                {"permission_mode", "default"},
                {"hook_event_name", name},
                {"tool_name", "Edit"},
                {"tool_input", {{"file_path", file.string()}}},
                {"tool_use_id", "toolu_bench"}}
        .dump();
  };
  const std::vector<std::string> curl_argv = {"/usr/bin/curl", "-s", "-o", "/dev/null",
                                              fmt::format("http://127.0.0.1:{}/api/v1/health", api.port)};
  const std::vector<std::string> true_argv = {"/bin/true"};
  int status = 0;

  if (part(1)) {
    std::printf("\n== 1. post-tool-use hook command, first call and %d repeated (alternating with curl and /bin/true)\n",
                runs);
    auto [find_ms, find_status] = timed_run({"/bin/sh", "-c", "find '" + root.string() + "' -type f >/dev/null"}, "");
    std::printf("floor of a first manifest call: find -type f of the tree %.1f ms\n", find_ms);
    const std::vector<std::string> post_argv = {hook, "claude-code", "post-tool-use", project};
    for (const fs::path& file : {root / "package.json", root / "src" / "m3" / "f301.ts"}) {
      const std::string input = event("PostToolUse", file, "bench-post");
      auto [first, first_status] = timed_run(post_argv, input);
      std::vector<double> hook_ms, curl_ms, true_ms;
      for (int r = 0; r < runs; ++r) {
        auto [h, hs] = timed_run(post_argv, input);
        auto [c, cs] = timed_run(curl_argv, "");
        auto [t, ts] = timed_run(true_argv, "");
        if (hs || cs || ts || first_status) status = 2;
        hook_ms.push_back(h);
        curl_ms.push_back(c);
        true_ms.push_back(t);
      }
      auto h = spread(hook_ms), c = spread(curl_ms), t = spread(true_ms);
      std::printf("%-16s first %7.1f ms | repeated p50 %6.2f p99 %6.2f max %6.2f ms | curl p50 %5.2f p99 %5.2f | "
                  "true p50 %5.2f p99 %5.2f | p99/curl %.2fx\n",
                  file.filename().c_str(), first, h.p50, h.p99, h.max, c.p50, c.p99, t.p50, t.p99, h.p99 / c.p99);
    }
    // A file added changes the tree's stamp: the next manifest call walks again.
    const fs::path added = root / "src" / "m0" / fmt::format("added-{}.ts", ::getpid());
    std::ofstream(added) << "export const added = 1;\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto [after_add, add_status] = timed_run(post_argv, event("PostToolUse", root / "package.json", "bench-post"));
    auto [again, again_status] = timed_run(post_argv, event("PostToolUse", root / "package.json", "bench-post"));
    if (add_status || again_status) status = 2;
    std::printf("package.json after a file was added: %.1f ms, then %.1f ms\n", after_add, again);
    std::error_code ec;
    fs::remove(added, ec);
    std::printf("load average: %s\n", load_average().c_str());
  }

  if (part(2)) {
    std::printf("\n== 2. five pre-tool-use hook commands, application running, then stopped (SIGSTOP)\n");
    const std::vector<std::string> pre_argv = {hook, "claude-code", "pre-tool-use", project};
    const fs::path stamp = run_dir / "quorvane-hook-skip";
    // The application's resident memory in MB, own (anonymous) and all.
    auto resident = [&] {
      std::ifstream status(fmt::format("/proc/{}/status", app_pid));
      int64_t anon = 0, all = 0;
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) anon = std::atoll(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) all = std::atoll(line.c_str() + 6);
      }
      return fmt::format("{} MB ({} MB own)", all / 1024, anon / 1024);
    };
    for (int round = 0; round < rounds; ++round) {
      if (round > 0 && pause_seconds > 0) {
        // An agent that stopped for a while (its user reading, the model thinking) and goes on.
        std::printf("paused %.0f s: application resident %s before, ", pause_seconds, resident().c_str());
        std::this_thread::sleep_for(std::chrono::duration<double>(pause_seconds));
        std::printf("%s after\n", resident().c_str());
      }
      for (bool frozen : {false, true}) {
        std::error_code ec;
        fs::remove(stamp, ec);
        if (frozen) ::kill(app_pid, SIGSTOP);
        std::vector<double> each;
        double total = 0;
        for (int k = 0; k < 5; ++k) {
          auto [ms, code] = timed_run(
              pre_argv, event("PreToolUse", root / "src" / fmt::format("m{}", k) / fmt::format("f{}.ts", k * 100),
                              fmt::format("bench-agent-{}", round)));
          if (code) status = 2;
          each.push_back(ms);
          total += ms;
        }
        if (frozen) ::kill(app_pid, SIGCONT);
        std::printf("round %d %-8s total %7.1f ms; each:", round + 1, frozen ? "frozen" : "running", total);
        for (double ms : each) std::printf(" %.1f", ms);
        std::printf(" ms%s\n", frozen ? (fs::exists(stamp) ? " (skip stamp written)" : " (no skip stamp)") : "");
        fs::remove(stamp, ec);
        if (frozen) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the held calls drain
      }
    }
    std::printf("load average: %s\n", load_average().c_str());
  }

  if (part(3)) {
    std::printf("\n== 3. pre-tool-use over HTTP (%d clients) and health (%d clients) in the same %.0f s windows\n",
                clients, clients, seconds);
    // The folders the sessions walk through: all of them, or the first --walk.
    auto walked = [walk](int count) { return walk > 0 ? std::min(walk, count) : count; };
    const int dense_folders = walked(std::max(1, bench::scale_seed::g_nodes / per_folder));
    const int features = walked(bench::scale_seed::features());
    std::printf("   the sessions walk through %d folders\n", dense ? dense_folders : features);
    static constexpr const char* kLeaves[] = {"mod.rs", "main.rs", "x/y/lib.rs"};
    auto hook_request = steady_hook_clients(api, project, clients, dense, dense_folders, features, kLeaves);
    const std::string health_text = api.request("GET", "/api/v1/health");
    auto health_request = [&](int, int) { return health_text; };
    std::vector<double> quiet_ratio, writers_ratio;
    for (int round = 0; round < rounds; ++round) {
      for (bool writing : {false, true}) {
        std::optional<Writers> running;
        if (writing && writers > 0) running.emplace(writers, api, project, round * 100 + 1);
        if (running) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The server hands new connections to its network lanes in turn: the hooks' connections
        // opened first and health's right after them, each lane (as many as clients) holds one of
        // each, and health's figures are those of a request on a hook's lane. Opened from two
        // threads at once, health's could land on lanes of their own and answer faster than any
        // request on the hooks' lanes can.
        std::vector<int> hook_fds = bench::connect_in_order(api.port, clients);
        std::vector<int> health_fds = bench::connect_in_order(api.port, clients);
        bench::Figures hooks, health;
        std::thread health_thread([&] { health = bench::measure_on(health_fds, seconds, 20, health_request); });
        hooks = bench::measure_on(hook_fds, seconds, 20, hook_request);
        health_thread.join();
        Writers::Totals made;
        if (running) made = running->finish();
        if (hooks.failures || health.failures || made.failed) status = 2;
        const double ratio = hooks.p99_us / health.p99_us;
        (writing ? writers_ratio : quiet_ratio).push_back(ratio);
        std::printf("round %d %-22s hooks p50 %6.2f p99 %6.2f max %7.1f ms (%zu, %.1f KB each) | health p50 %6.2f p99 %6.2f max "
                    "%7.1f ms (%zu) | p99 %.2fx",
                    round + 1, writing ? fmt::format("{} writer processes", writers).c_str() : "no writes",
                    hooks.p50_us / 1000, hooks.p99_us / 1000, hooks.max_us / 1000, hooks.requests, hooks.mean_bytes / 1024,
                    health.p50_us / 1000, health.p99_us / 1000, health.max_us / 1000, health.requests, ratio);
        if (running) std::printf(" | %d rows written, writes p50 %.1f p99 %.1f ms", made.rows, made.p50, made.p99);
        std::printf(" | load %s\n", load_average().c_str());
      }
    }
  }

  if (part(4)) {
    std::printf("\n== 4. new agent sessions (start, 9 files in each of 4 folders) over HTTP (%d clients) and health "
                "(%d clients) in the same %.0f s windows\n",
                clients, clients, seconds);
    const int folder_count = dense ? std::max(1, bench::scale_seed::g_nodes / per_folder) : bench::scale_seed::features();
    std::printf("   each session takes 4 of the %d folders, 9 files in each; answers sized for Claude Code (10,000 "
                "characters)\n",
                folder_count);
    auto file_in = [&](int folder_index, int f) {
      static const char* leaves[] = {"mod.rs", "main.rs", "lib.rs", "x/y/lib.rs", "util.rs",
                                     "types.rs", "api.rs", "x/z.rs", "tests.rs"};
      return dense ? fmt::format("src/d{}/f{}.ts", folder_index, f)
                   : fmt::format("src/{}/{}", bench::scale_seed::feature_scope(folder_index), leaves[f]);
    };
    constexpr int kFoldersPerSession = 4, kFilesPerFolder = 9;
    constexpr uint64_t kAgentRoom = 10000;
    std::atomic<int> serial{0};
    const std::string health_text = api.request("GET", "/api/v1/health");
    auto health_request = [&](int, int) { return health_text; };
    enum Kind { kStart = 0, kFirst = 1, kLater = 2 };
    for (int round = 0; round < rounds; ++round) {
      for (bool writing : {false, true}) {
        std::optional<Writers> running;
        if (writing && writers > 0) running.emplace(writers, api, project, 1000 + round * 100 + 1);
        if (running) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The same order as part 3: each lane holds a hook's connection and a health one.
        std::vector<int> hook_fds = bench::connect_in_order(api.port, clients);
        std::vector<int> health_fds = bench::connect_in_order(api.port, clients);
        std::vector<std::vector<double>> samples[3];
        for (auto& kind : samples) kind.assign(clients, {});
        std::vector<double> first_bytes(clients, 0.0);
        std::atomic<int> failures{0};
        std::atomic<bool> go{false};
        bench::Figures health;
        std::thread health_thread([&] { health = bench::measure_on(health_fds, seconds, 20, health_request); });
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
          threads.emplace_back([&, c] {
            const int fd = hook_fds[c];
            if (fd < 0) {
              ++failures;
              return;
            }
            std::string buffer;
            // One session from its start to its last call; false when a call failed. Untimed
            // before the window opens (a warm-up), and cut short when it closes.
            auto session = [&](bool timed, Clock::time_point end) {
              const int n = serial++;
              const std::string key = fmt::format("bench-new-{}-{}", ::getpid(), n);
              auto call = [&](std::string_view path, const json& body, Kind kind) {
                const auto begin = Clock::now();
                if (!round_trip(fd, api.request("POST", path, body.dump()), buffer)) return false;
                if (timed) {
                  samples[kind][c].push_back(ms_since(begin));
                  if (kind == kFirst) first_bytes[c] += static_cast<double>(buffer.size());
                }
                return true;
              };
              if (!call("/hook/session-start",
                        {{"project_id", project}, {"agent", "claude-code"}, {"agent_session_id", key},
                         {"cwd", root.string()}, {"max_context", kAgentRoom}},
                        kStart)) {
                return false;
              }
              for (int k = 0; k < kFoldersPerSession; ++k) {
                // Four different folders a session, spread over the project.
                const int folder_index = static_cast<int>(
                    (static_cast<uint64_t>(n) * kFoldersPerSession + k) * 2654435761ULL % static_cast<uint64_t>(folder_count));
                for (int f = 0; f < kFilesPerFolder; ++f) {
                  if (timed && Clock::now() >= end) return true;
                  json body = {{"project_id", project}, {"agent_session_id", key}, {"tool", "Edit"},
                               {"target", file_in(folder_index, f)}, {"agent", "claude-code"},
                               {"cwd", root.string()}, {"max_context", kAgentRoom}};
                  if (!call("/hook/pre-tool-use", body, f == 0 ? kFirst : kLater)) return false;
                }
              }
              return true;
            };
            bool ok = session(false, Clock::now());
            while (ok && !go) std::this_thread::yield();
            const auto end =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            while (ok && Clock::now() < end) ok = session(true, end);
            if (!ok) ++failures;
            ::close(fd);
          });
        }
        // measure_on opens its window 300 ms after it begins: the hooks' opens with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        go = true;
        for (auto& thread : threads) thread.join();
        health_thread.join();
        Writers::Totals made;
        if (running) made = running->finish();
        if (failures || health.failures || made.failed) status = 2;
        std::vector<double> merged[3], all;
        for (int kind = 0; kind < 3; ++kind) {
          for (auto& part_samples : samples[kind]) merged[kind].insert(merged[kind].end(), part_samples.begin(), part_samples.end());
        }
        all = merged[kFirst];
        all.insert(all.end(), merged[kLater].begin(), merged[kLater].end());
        double first_total = 0;
        for (double bytes : first_bytes) first_total += bytes;
        const Spread hooks = spread(all), first = spread(merged[kFirst]), later = spread(merged[kLater]),
                     starts = spread(merged[kStart]);
        const double health_p99 = health.p99_us / 1000;
        std::printf("round %d %-19s hooks p50 %5.2f p99 %6.2f max %6.1f ms (%zu) | first in a folder p50 %5.2f p99 %6.2f "
                    "(%zu, %.1f KB each) | later p50 %5.2f p99 %6.2f | starts p50 %5.2f p99 %6.2f (%zu) | health p50 "
                    "%5.2f p99 %6.2f max %6.1f ms | p99 %.2fx, first's %.2fx",
                    round + 1, writing ? fmt::format("{} writer processes", writers).c_str() : "no writes", hooks.p50,
                    hooks.p99, hooks.max, all.size(), first.p50, first.p99, merged[kFirst].size(),
                    merged[kFirst].empty() ? 0.0 : first_total / static_cast<double>(merged[kFirst].size()) / 1024,
                    later.p50, later.p99, starts.p50, starts.p99, merged[kStart].size(), health.p50_us / 1000,
                    health_p99, health.max_us / 1000, hooks.p99 / health_p99, first.p99 / health_p99);
        if (running) std::printf(" | %d rows written, writes p50 %.1f p99 %.1f ms", made.rows, made.p50, made.p99);
        std::printf(" | load %s\n", load_average().c_str());
      }
    }
  }

  if (part(5)) {
    std::printf("\n== 5. node creates from the page (a click every 50 ms) beside %d hook clients over HTTP, in the same "
                "%.0f s windows\n",
                clients, seconds);
    // The page's session, opened as the page opens it: the application's challenge, answered
    // with the page's proof that it holds the local token (the token itself is never sent).
    const std::string origin = fmt::format("http://127.0.0.1:{}", api.port);
    const std::string nonce(64, 'a');
    const json challenged = api.call("POST", "/__shell/session/challenge", {{"nonce", nonce}});
    const std::string challenge = challenged.value("challenge", "");
    const json opened = api.call(
        "POST", "/__shell/session",
        {{"challenge", challenge},
         {"proof", api::handlers::page_session::proof(api.token, "quorvane-page-client", origin, challenge)}});
    const std::string page_session = opened.value("session", "");
    if (page_session.empty()) die("the page's session was not opened");
    auto page_create = [&](int k) {
      const std::string body = json{{"project_id", project},
                                    {"name", fmt::format("Clicked {}-{}", ::getpid(), k)},
                                    {"type", "rule"},
                                    {"scope_level", "project"},
                                    {"content", "made from the page"}}
                                   .dump();
      return fmt::format("POST /api/v1/internal/context-nodes HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Content-Type: application/json\r\nX-Quorvane-Page-Session: {}\r\n"
                         "Content-Length: {}\r\n\r\n{}",
                         api.port, page_session, body.size(), body);
    };
    static constexpr const char* kLeaves[] = {"mod.rs"};
    auto hook_request =
        steady_hook_clients(api, project, clients, dense, std::max(1, bench::scale_seed::g_nodes / per_folder),
                            bench::scale_seed::features(), kLeaves);
    int clicks = 0;
    for (int round = 0; round < rounds; ++round) {
      for (bool writing : {false, true}) {
        std::optional<Writers> running;
        if (writing && writers > 0) running.emplace(writers, api, project, 2000 + round * 100 + 1);
        if (running) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<int> hook_fds = bench::connect_in_order(api.port, clients);
        bench::Figures hooks;
        std::thread hook_thread([&] { hooks = bench::measure_on(hook_fds, seconds, 20, hook_request); });
        // measure_on opens its window 300 ms after it begins: the clicks start with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<double> creates;
        int failed = 0;
        {
          const int fd = connect_to(api.port);
          if (fd < 0) die("cannot connect");
          std::string buffer;
          const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
          while (Clock::now() < end) {
            const std::string request = page_create(clicks++);
            const auto begin = Clock::now();
            if (bench::exchange(fd, request, buffer) != 201) {
              ++failed;
              break;
            }
            creates.push_back(ms_since(begin));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          ::close(fd);
        }
        hook_thread.join();
        Writers::Totals made;
        if (running) made = running->finish();
        if (failed || hooks.failures || made.failed) status = 2;
        const Spread c = spread(creates);
        std::printf("round %d %-19s page creates p50 %6.1f p99 %6.1f max %6.1f ms (%zu) | hooks p50 %5.2f p99 %6.2f ms",
                    round + 1, writing ? fmt::format("{} writer processes", writers).c_str() : "no writes", c.p50,
                    c.p99, c.max, creates.size(), hooks.p50_us / 1000, hooks.p99_us / 1000);
        if (running) std::printf(" | %d rows written, writes p50 %.1f p99 %.1f ms", made.rows, made.p50, made.p99);
        std::printf(" | load %s\n", load_average().c_str());
      }
    }
  }

  cleanup();
  std::printf("load average at the end: %s\n", load_average().c_str());
  return status;
}
