// What an MCP tool call costs against the API route it wraps, both over keep-alive connections
// as their clients hold them: an agent's tools/call to the build's own quorvane-mcp-server
// process, and the same route called directly with the project's token (the floor), alternating
// in rounds so that both see the same load.
//
//   build-bench/bench/mcp_bench [--nodes N] [--seconds S] [--rounds R] [--clients C] [--server PATH] [--large L]
//
// --server runs another build of the MCP server (an older one, to compare). --large L adds one
// session's ping figures while L other sessions keep sending 2 MB bodies, beside the same pings
// alone: a large body is parsed on a worker, so it does not hold up the network threads' pings.
// The application runs in this process on a scratch home whose manifest names one project of N
// context nodes (1.5 KB of content each, one mapping per node, default 5,000; 50,000 is 10x);
// the MCP server is started on that home. Tools: quorvane_get_architecture (GET
// /api/v1/mcp/architecture, the cheapest route: the relay's own cost shows most) and
// quorvane_check_constraint on a file (GET /api/v1/mcp/context-resolve). Prints p50, p99 and
// requests per second of each, and the tool's p50 against its route's. Target: within 2x.
// First comes the first file resolution the application serves and how long after it the
// project's compiled mapping matcher is held (built off the request path past 20,000 mappings).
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
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/routes.h"
#include "api/server.h"
#include "app/state.h"
#include "context_engine/mapping_matcher.h"
#include "db/open.h"
#include "db/project.h"
#include "keepalive_clients.h"
#include "logging/log.h"
#include "manifest/manifest.h"

using namespace quorvane;
using namespace quorvane::bench;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

uint16_t free_port() {
  auto listener = api::server::bind_loopback();
  return listener ? listener->port : 0;
}

void seed(db::Connection& conn, const std::string& project, int nodes) {
  std::string content;
  while (content.size() < 1500) content += "Every change here goes through review and keeps its tests green. ";
  (void)conn.exec("BEGIN");
  auto node = conn.prepare(
      "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
      "VALUES (?1, ?2, ?3, 'rule', 'feature', ?4, ?5)");
  auto mapping = conn.prepare(
      "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3, ?4)");
  if (!node || !mapping) std::exit(1);
  for (int i = 0; i < nodes; ++i) {
    const std::string id = fmt::format("n{:06}", i), scope = fmt::format("d{}-f{}", i % 100, i);
    node->reset();
    (void)node->bind_all(id, project, fmt::format("Node {}", i), scope, content);
    if (!node->run()) std::exit(1);
    mapping->reset();
    (void)mapping->bind_all(fmt::format("m{:06}", i), project, fmt::format("src/{}/**", scope), id);
    if (!mapping->run()) std::exit(1);
  }
  (void)conn.exec("COMMIT");
}

std::string post(uint16_t port, const std::string& path, const std::string& body, const std::string& header) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}\r\n"
                     "Content-Length: {}\r\n\r\n{}",
                     path, port, header, body.size(), body);
}

std::string get(uint16_t port, const std::string& target, const std::string& header) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n\r\n", target, port, header);
}

}  // namespace

int main(int argc, char** argv) {
  int nodes = 5000, rounds = 3, clients = 1, large_senders = 0;
  double seconds = 2;
  std::string program = QUORVANE_BENCH_MCP_SERVER;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--nodes" && i + 1 < argc) nodes = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (arg == "--clients" && i + 1 < argc) clients = std::atoi(argv[++i]);
    else if (arg == "--server" && i + 1 < argc) program = argv[++i];
    else if (arg == "--large" && i + 1 < argc) large_senders = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: mcp_bench [--nodes N] [--seconds S] [--rounds R] [--clients C] [--server PATH] [--large L]\n");
      return 2;
    }
  }
  logging::set_sink([](const logging::Record&) {});
  ::signal(SIGPIPE, SIG_IGN);

  char scratch_template[] = "/tmp/quorvane-mcp-bench-XXXXXX";
  if (!::mkdtemp(scratch_template)) return 1;
  const fs::path scratch = scratch_template;
  const fs::path folder = scratch / "data";
  fs::create_directories(folder);
  fs::create_directories(scratch / "home/.quorvane");

  int status = 0;
  pid_t child = -1;
  {
    auto main_db = db::open(folder / "quorvane.db");
    auto version_db = db::open_version(folder / "quorvane.version.db");
    if (!main_db || !version_db) return 1;
    app::state::AppStateInit init;
    init.db = std::move(*main_db);
    init.version_db = std::move(*version_db);
    init.local_api_token = std::string(64, '0');
    init.data_dir = folder;
    auto state = app::state::make_state(std::move(init)).state;
    db::project::Project project;
    {
      auto conn = state->db->lock();
      project = *db::project::create_project(*conn, "Relayed", "measure the relay");
      seed(*conn, project.id, nodes);
      // No ANALYZE: the application never runs it, so a user's database has no planner
      // statistics and its queries are planned without them; so are the measured ones.
    }
    auto listener = api::server::bind_loopback();
    if (!listener) return 1;
    const uint16_t api_port = listener->port;
    state->api_address.set(app::state::SocketAddress{"127.0.0.1", api_port});
    auto server = api::server::Server::start(std::move(*listener), api::routes::build_router(state));
    if (!server) return 1;

    manifest::Manifest written = manifest::first_manifest(api_port);
    written.projects.push_back({project.id, project.mcp_token, std::nullopt, std::nullopt});
    if (!manifest::write_manifest(scratch / "home/.quorvane/manifest.json", written)) {
      std::fprintf(stderr, "writing the manifest failed\n");
      return 1;
    }

    const uint16_t mcp_port = free_port();
    std::vector<std::string> env = {"HOME=" + (scratch / "home").string(),
                                    "QUORVANE_MCP_HTTP_PORT=" + std::to_string(mcp_port),
                                    "QUORVANE_SIDECAR_HEALTH_PORT=0", "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* args[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&child, program.c_str(), &actions, nullptr, args, envp.data()) != 0) {
      std::fprintf(stderr, "could not start %s\n", program.c_str());
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    const std::string bearer = "Authorization: Bearer " + project.mcp_token;
    const std::string token = "X-Quorvane-Project-Token: " + project.mcp_token;
    auto tool = [&](const std::string& name, const json& arguments) {
      return post(mcp_port, "/mcp",
                  json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", arguments}}}}
                      .dump(),
                  bearer);
    };
    // The MCP server answers once it listens.
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
      int fd = connect_to(mcp_port);
      if (fd >= 0) {
        std::string buffer;
        up = round_trip(fd, tool("quorvane_get_architecture", json::object()), buffer) &&
             buffer.find("\"isError\":false") != std::string::npos;
        if (!up) std::fprintf(stderr, "%s\n", buffer.c_str());
        ::close(fd);
      }
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!up) {
      std::fprintf(stderr, "the MCP server did not answer\n");
      status = 1;
    } else {
      const std::string file = fmt::format("file:src/d{}-f{}/main.rs", 7 % 100, 7);
      struct Case {
        std::string name;
        std::string tool_request;
        std::string route_request;
      };
      // ping calls no route: the MCP server's own cost (HTTP, JSON-RPC, token check) against
      // the application's cheapest answer; what a tool adds beyond it is the relayed call.
      const std::string ping = post(mcp_port, "/mcp", json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}.dump(), bearer);
      std::vector<Case> cases = {
          {"ping (no route; vs health)", ping, get(api_port, "/api/v1/health", "Accept: */*")},
          {"architecture", tool("quorvane_get_architecture", json::object()),
           get(api_port, "/api/v1/mcp/architecture", token)},
          {"check_constraint (file)", tool("quorvane_check_constraint", {{"scope", file}}),
           get(api_port,
               fmt::format("/api/v1/mcp/context-resolve?project_id={}&scope=file%3Asrc%2Fd7-f7%2Fmain.rs", project.id),
               token)},
      };
      std::printf("mcp_bench: %d nodes, %d mappings; %d client(s), %.1f s per run, %d rounds; load average %s\n", nodes,
                  nodes, clients, seconds, rounds, [] {
                    std::ifstream in("/proc/loadavg");
                    std::string a;
                    std::getline(in, a);
                    return a;
                  }().c_str());
      // The first resolution of a file meets no compiled matcher: a project past the cold-build
      // limit is answered by the rule while its matcher is compiled off the request path.
      {
        using Clock = std::chrono::steady_clock;
        const auto begin = Clock::now();
        int fd = connect_to(api_port);
        std::string buffer;
        const bool answered = fd >= 0 && round_trip(fd, cases[2].route_request, buffer);
        if (fd >= 0) ::close(fd);
        const auto first = Clock::now();
        context_engine::mapping_matcher::wait_for_background_builds();
        const auto built = Clock::now();
        if (!answered) status = 2;
        std::printf("first check_constraint route call %.2f ms; its matcher held %.1f ms after it\n",
                    std::chrono::duration<double, std::milli>(first - begin).count(),
                    std::chrono::duration<double, std::milli>(built - first).count());
      }
      std::printf("%-26s %-40s %-40s %s\n", "tool", "through the MCP server", "the route (floor)", "p50 / p99 ratio");
      for (const auto& c : cases) {
        Figures best_tool, best_route;
        for (int r = 0; r < rounds; ++r) {
          auto t = measure(mcp_port, clients, seconds, 50, [&](int, int) { return c.tool_request; });
          auto f = measure(api_port, clients, seconds, 50, [&](int, int) { return c.route_request; });
          if (t.failures || f.failures) status = 2;
          if (r == 0 || t.p50_us < best_tool.p50_us) best_tool = t;
          if (r == 0 || f.p50_us < best_route.p50_us) best_route = f;
        }
        std::printf("%-26s %-40s %-40s %.2fx / %.2fx\n", c.name.c_str(),
                    fmt::format("p50 {:.0f} p99 {:.0f} us, {:.0f}/s", best_tool.p50_us, best_tool.p99_us, best_tool.rps).c_str(),
                    fmt::format("p50 {:.0f} p99 {:.0f} us, {:.0f}/s", best_route.p50_us, best_route.p99_us, best_route.rps).c_str(),
                    best_tool.p50_us / best_route.p50_us, best_tool.p99_us / best_route.p99_us);
      }
    }
    if (status == 0 && large_senders > 0) {
      // One session's pings while other sessions send bodies near the 2 MiB limit (a ping padded
      // to 2 MB, so no route is called), one sender a connection, each sending again as soon as
      // it is answered; against the same pings with nobody sending, in the same run.
      std::string pad(2'000'000, 'x');
      const std::string large = post(
          mcp_port, "/mcp", json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}, {"params", {{"pad", pad}}}}.dump(), bearer);
      const std::string ping = post(mcp_port, "/mcp", json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}.dump(), bearer);
      std::printf("\n%d session(s) sending 2 MB bodies while one session pings\n", large_senders);
      for (int r = 0; r < rounds; ++r) {
        auto quiet = measure(mcp_port, 1, seconds, 50, [&](int, int) { return ping; });
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> sent{0}, failed{0};
        std::vector<std::thread> senders;
        for (int c = 0; c < large_senders; ++c) {
          senders.emplace_back([&] {
            int fd = connect_to(mcp_port);
            std::string buffer;
            while (fd >= 0 && !stop) {
              if (!round_trip(fd, large, buffer) || buffer.find("\"result\"") == std::string::npos) {
                ++failed;
                break;
              }
              ++sent;
            }
            if (fd >= 0) ::close(fd);
          });
        }
        auto busy = measure(mcp_port, 1, seconds, 50, [&](int, int) { return ping; });
        stop = true;
        for (auto& sender : senders) sender.join();
        if (busy.failures || quiet.failures || failed) status = 2;
        std::printf("  round %d: ping p50 %.0f p99 %.0f max %.0f us beside them (%zu large bodies answered, %.0f/s); "
                    "alone p50 %.0f p99 %.0f us\n",
                    r + 1, busy.p50_us, busy.p99_us, busy.max_us, sent.load(), static_cast<double>(sent.load()) / seconds,
                    quiet.p50_us, quiet.p99_us);
      }
    }
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    (*server)->stop();
  }
  fs::remove_all(scratch);
  return status;
}
