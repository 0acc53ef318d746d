// Measures POST /hook/pre-tool-use against GET /api/v1/health on the same in-process server in
// the same run: p50 and p99 latency and requests per second at 8 concurrent keep-alive clients
// (or --clients N), first on a quiet server, then while a long write loop holds the main
// database (a project update that syncs thousands of constraint nodes, again and again).
//
//   build-rel/bench/hook_bench [--seconds S] [--clients N] [--constraints C] [--main-lock]
//
// --main-lock drops the hooks' read-only connections, so they read under the main database's
// lock as every other handler does: the comparison that shows what the connections buy.
//
// The data set lives in a fresh temporary folder on disk (WAL, as the application runs): one
// project with 1,000 context nodes (10 project level, 40 domain, 950 feature), 2,000 file
// mappings and 500 "depends_on" edges, 50 live sessions opened through POST /hook/session-start
// (half of them with a declared scope), and a second project whose constraints the write loop
// rewrites, so the hook project's context stays the same size. Each hook request names one of
// the sessions and a file that one feature node governs. Targets: the hook's p99 under 2 ms and
// at most 3x health's on the quiet server; under 10 ms during the write loop.
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "api/server.h"
#include "app/state.h"
#include "db/context_edge.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/open.h"
#include "db/project.h"
#include "keepalive_clients.h"
#include "logging/log.h"
#include "workflows/followups.h"
#include "quiet_followups.h"

using namespace quorvane;
using namespace quorvane::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kProjectNodes = 10;
constexpr int kDomains = 40;
constexpr int kFeatures = 950;
constexpr int kEdges = 500;
constexpr int kSessions = 50;
const std::string kBenchHookSecret(64, '1');

std::string answer_body(const std::string& buffer) {
  auto end = buffer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : buffer.substr(end + 4);
}

std::string post_request(uint16_t port, std::string_view path, const std::string& body,
                         const std::string& extra_headers = "") {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                     "X-Quorvane-Hook-Token: {}\r\n{}Content-Length: {}\r\n\r\n{}",
                     path, port, kBenchHookSecret, extra_headers, body.size(), body);
}

// `clients` keep-alive connections, each sending the requests `make(client, i)` gives for
// `seconds`, after a short warm-up.
Figures run(uint16_t port, int clients, double seconds, const std::function<std::string(int, int)>& make) {
  return measure(port, clients, seconds, 100, make);
}

std::string scope_of_feature(int j) { return fmt::format("d{}-f{}", j % kDomains, j); }

// The hook project's graph, written in one transaction.
bool seed(db::Connection& conn, const std::string& project_id) {
  if (!conn.exec("BEGIN")) return false;
  std::string content(400, 'x');
  std::vector<std::string> features;
  auto make = [&](const std::string& name, const char* type, const char* level, const std::string& scope) {
    auto created = db::context_node::create_context_node(
        conn, {.project_id = project_id, .name = name, .type = type, .scope_level = level, .scope_name = scope,
               .content = content});
    if (!created) {
      std::fprintf(stderr, "seeding failed: %s\n", created.error().display().c_str());
      std::exit(1);
    }
    return created->id;
  };
  auto mapping = [&](const std::string& glob, const std::string& node_id) {
    if (!db::file_mapping::create_file_mapping(conn, project_id, glob, node_id)) {
      std::fprintf(stderr, "mapping failed\n");
      std::exit(1);
    }
  };
  for (int i = 0; i < kProjectNodes; ++i) {
    auto id = make(fmt::format("Project rule {}", i), i % 2 ? "standard" : "rule", "project", "");
    mapping(fmt::format("docs/p{}/**", i), id);
    mapping(fmt::format("*.p{}", i), id);
  }
  for (int d = 0; d < kDomains; ++d) {
    auto id = make(fmt::format("Domain {}", d), "rule", "domain", fmt::format("d{}", d));
    mapping(fmt::format("src/d{}/*.toml", d), id);
    mapping(fmt::format("config/d{}/**", d), id);
  }
  for (int j = 0; j < kFeatures; ++j) {
    const char* type = j % 3 == 0 ? "rule" : j % 3 == 1 ? "spec" : "standard";
    auto id = make(fmt::format("Feature {}", j), type, "feature", scope_of_feature(j));
    mapping(fmt::format("src/{}/**", scope_of_feature(j)), id);
    mapping(fmt::format("tests/{}/*.rs", scope_of_feature(j)), id);
    features.push_back(id);
  }
  for (int e = 0; e < kEdges; ++e) {
    const auto& from = features[(e * 7) % kFeatures];
    const auto& to = features[(e * 13 + 5) % kFeatures];
    if (from != to) (void)db::context_edge::create_context_edge(conn, from, to, "depends_on");
  }
  return static_cast<bool>(conn.exec("COMMIT"));
}

void print(const char* label, int clients, const Figures& f) {
  std::printf("%-30s %7d %10.1f %10.1f %10.0f %9zu %8zu\n", label, clients, f.p50_us, f.p99_us, f.rps, f.requests,
              f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int clients = 8;
  int constraints = 2000;
  bool main_lock = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (arg == "--constraints" && i + 1 < argc) constraints = std::atoi(argv[++i]);
    else if (arg == "--main-lock") main_lock = true;
  }
  logging::set_sink([](const logging::Record&) {});
  const auto followup_steps = bench::quiet_followups_but_spec_sync();

  char folder_template[] = "/tmp/quorvane-hook-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = folder_template;
  int status = 0;
  {
    auto main_db = db::open(folder / "quorvane.db");
    auto version_db = db::open_version(folder / "quorvane.version.db");
    if (!main_db || !version_db) {
      std::fprintf(stderr, "opening the databases failed\n");
      return 1;
    }
    app::state::AppStateInit init;
    init.db = std::move(*main_db);
    init.version_db = std::move(*version_db);
    init.local_api_token = std::string(64, '0');
    init.hook_secret = kBenchHookSecret;
    init.data_dir = folder;
    auto state = app::state::make_state(std::move(init)).state;
    state->followup_steps = followup_steps;
    if (main_lock) state->hook_db.reset();

    std::string hook_project, write_project;
    {
      auto conn = state->db->lock();
      hook_project = db::project::create_project(*conn, "Hooked", "g")->id;
      write_project = db::project::create_project(*conn, "Written", "g")->id;
      if (!seed(*conn, hook_project)) {
        std::fprintf(stderr, "seeding failed\n");
        return 1;
      }
    }

    auto listener = api::server::bind_loopback();
    if (!listener) {
      std::fprintf(stderr, "bind failed: %s\n", listener.error().display().c_str());
      return 1;
    }
    const uint16_t port = listener->port;
    state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
    auto server = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
    if (!server) {
      std::fprintf(stderr, "start failed: %s\n", server.error().display().c_str());
      return 1;
    }

    // The live sessions, opened as agents open them; every other one declares a domain scope.
    std::vector<std::string> sessions;
    {
      int fd = connect_to(port);
      std::string buffer;
      for (int s = 0; s < kSessions; ++s) {
        std::string body = nlohmann::json{{"project_id", hook_project}}.dump();
        if (!round_trip(fd, post_request(port, "/hook/session-start", body), buffer)) {
          std::fprintf(stderr, "session start failed: %s\n", buffer.c_str());
          return 1;
        }
        sessions.push_back(nlohmann::json::parse(answer_body(buffer))["session_id"]);
        if (s % 2 == 0) (void)state->sessions.declare_intent(sessions.back(), fmt::format("d{}", s % kDomains));
      }
      ::close(fd);
    }

    auto hook_request = [&](int client, int i) {
      int j = (client * 131 + i * 17) % kFeatures;
      std::string body = nlohmann::json{{"session_id", sessions[(client * 7 + i) % kSessions]},
                                        {"tool", "Edit"},
                                        {"target", fmt::format("src/{}/mod_{}.rs", scope_of_feature(j), i % 5)}}
                             .dump();
      return post_request(port, "/hook/pre-tool-use", body);
    };
    const std::string health = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    auto health_request = [&](int, int) { return health; };

    std::printf("hook project: %d nodes, %d mappings, %d edges, %d live sessions; %.1f s per run; hooks read %s\n",
                kProjectNodes + kDomains + kFeatures, 2 * (kProjectNodes + kDomains + kFeatures), kEdges, kSessions,
                seconds, main_lock ? "under the main lock" : "through their read-only connections");
    std::printf("%-30s %7s %10s %10s %10s %9s %8s\n", "route", "clients", "p50 (us)", "p99 (us)", "req/s", "requests",
                "failures");
    auto quiet_hook = run(port, clients, seconds, hook_request);
    print("POST /hook/pre-tool-use", clients, quiet_hook);
    auto quiet_health = run(port, clients, seconds, health_request);
    print("GET /api/v1/health", clients, quiet_health);

    // The long write: the other project's constraints replaced wholesale, again and again.
    std::atomic<bool> writing{true};
    std::atomic<int> writes{0};
    std::atomic<double> write_ms{0};
    std::thread writer([&] {
      int fd = connect_to(port);
      std::string buffer;
      for (int generation = 0; writing; ++generation) {
        nlohmann::json list = nlohmann::json::array();
        for (int c = 0; c < constraints; ++c) list.push_back(fmt::format("g{} constraint {}", generation % 2, c));
        std::string body = nlohmann::json{{"constraints", list.dump()}}.dump();
        auto begin = Clock::now();
        if (!round_trip(fd, fmt::format("PUT /api/v1/internal/project/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                        "Content-Type: application/json\r\nX-Quorvane-Local-Token: {}\r\n"
                                        "Content-Length: {}\r\n\r\n{}",
                                        write_project, port, std::string(64, '0'), body.size(), body),
                        buffer)) {
          std::fprintf(stderr, "write failed: %.200s\n", buffer.c_str());
          break;
        }
        write_ms = write_ms + std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        ++writes;
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto busy_hook = run(port, clients, seconds, hook_request);
    print("POST /hook/pre-tool-use (writes)", clients, busy_hook);
    auto busy_health = run(port, clients, seconds, health_request);
    print("GET /api/v1/health (writes)", clients, busy_health);
    writing = false;
    writer.join();

    std::printf("write loop: %d project updates of %d constraints, %.0f ms each on average\n", writes.load(),
                constraints, writes ? write_ms / writes : 0.0);
    if (quiet_health.p99_us > 0) {
      std::printf("quiet: hook p99 %.2fx health's (target: under 2000 us and at most 3x)\n",
                  quiet_hook.p99_us / quiet_health.p99_us);
    }
    std::printf("writes: hook p99 %.0f us (target: under 10000 us)\n", busy_hook.p99_us);
    if (quiet_hook.failures + busy_hook.failures + quiet_health.failures + busy_health.failures > 0) status = 2;
    (*server)->stop();
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}
