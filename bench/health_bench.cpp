// Measures GET /api/v1/health over keep-alive connections: p50 and p99 latency and requests per
// second at 8 and 64 concurrent clients (or the counts given on the command line).
//
//   build/bench/health_bench [--port N] [--compare-port M] [--seconds S] [--flood C]
//                            [--network-threads N] [--worker-threads N] [clients...]
//
// --compare-port M measures another server on 127.0.0.1:M with the same clients in the same
// run, right after each of ours (bench/health_vs_nginx.sh points it at nginx serving the same
// body from a file), and prints the ratios: p99 against M's and requests per second against M's.
//
// --flood C first opens C connections at once, sends one request on each (every tenth one
// malformed, every tenth truncated and left hanging) and reports how many were answered.
//
// Without --port it serves the real application in process on a fresh loopback port (in-memory
// databases); with --port it measures a running application on 127.0.0.1:N.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/routes.h"
#include "keepalive_clients.h"
#include "api/server.h"
#include "app/state.h"
#include "logging/log.h"

using namespace quorvane;
using namespace quorvane::bench;
using Clock = std::chrono::steady_clock;

namespace {

Figures run(uint16_t port, int clients, double seconds) {
  const std::string request = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  return measure(port, clients, seconds, 200, [&](int, int) { return request; });
}

// Opens `count` connections together and sends on all of them before reading any answer.
void flood(uint16_t port, int count) {
  std::string good = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  std::string bad = "BLAH\r\n\r\n";
  std::string truncated = fmt::format("POST /hook/pre-tool-use HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 50\r\n\r\n{{", port);
  auto begin = Clock::now();
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(connect_to(port));
  int opened = 0;
  for (int i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    ++opened;
    const std::string& request = i % 10 == 3 ? bad : i % 10 == 7 ? truncated : good;
    ::send(fds[i], request.data(), request.size(), MSG_NOSIGNAL);
  }
  int answered = 0, refused = 0, hanging = 0;
  for (int i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    if (i % 10 == 7) {
      ++hanging;
      continue;
    }
    std::string buffer;
    char scratch[4096];
    ssize_t n;
    while ((n = ::recv(fds[i], scratch, sizeof(scratch), 0)) > 0) buffer.append(scratch, static_cast<std::size_t>(n));
    if (buffer.compare(0, 12, "HTTP/1.1 200") == 0) ++answered;
    else if (buffer.compare(0, 12, "HTTP/1.1 400") == 0) ++refused;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("flood: %d connections opened of %d; %d answered 200, %d malformed refused 400, %d truncated left "
              "hanging; %.2f s\n", opened, count, answered, refused, hanging, elapsed);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<uint16_t> port;
  std::optional<uint16_t> compare_port;
  double seconds = 5;
  int flood_count = 0;
  api::server::ServerOptions options;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (arg == "--compare-port" && i + 1 < argc) compare_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (arg == "--flood" && i + 1 < argc) flood_count = std::atoi(argv[++i]);
    else if (arg == "--network-threads" && i + 1 < argc) options.network_threads = std::atoi(argv[++i]);
    else if (arg == "--worker-threads" && i + 1 < argc) options.worker_threads = std::atoi(argv[++i]);
    else counts.push_back(std::atoi(arg.c_str()));
  }
  if (counts.empty()) counts = {8, 64};

  // Request logging at info goes nowhere here: the bench measures the server, not a terminal.
  logging::set_sink([](const logging::Record&) {});

  std::unique_ptr<api::server::Server> server;
  if (!port) {
    app::state::AppStateInit init;
    init.db = *db::Connection::open_read_write(":memory:");
    init.version_db = *db::Connection::open_read_write(":memory:");
    init.local_api_token = std::string(64, '0');
    auto state = app::state::make_state(std::move(init)).state;
    auto listener = api::server::bind_loopback();
    if (!listener) {
      std::fprintf(stderr, "bind failed: %s\n", listener.error().display().c_str());
      return 1;
    }
    port = listener->port;
    state->api_address.set(app::state::SocketAddress{"127.0.0.1", *port});
    auto started = api::server::Server::start(std::move(*listener), api::routes::build_router(state), options);
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
      return 1;
    }
    server = std::move(*started);
  }

  if (flood_count > 0) flood(*port, flood_count);
  std::printf("GET /api/v1/health on 127.0.0.1:%u, %.1f s per run\n", *port, seconds);
  std::printf("%-9s %8s %10s %10s %12s %10s %9s\n", "server", "clients", "p50 (us)", "p99 (us)", "req/s", "requests",
              "failures");
  for (int clients : counts) {
    auto f = run(*port, clients, seconds);
    std::printf("%-9s %8d %10.1f %10.1f %12.0f %10zu %9zu\n", "quorvane", clients, f.p50_us, f.p99_us, f.rps,
                f.requests, f.failures);
    if (compare_port) {
      auto floor = run(*compare_port, clients, seconds);
      std::printf("%-9s %8d %10.1f %10.1f %12.0f %10zu %9zu\n", "floor", clients, floor.p50_us, floor.p99_us, floor.rps,
                  floor.requests, floor.failures);
      if (floor.p99_us > 0 && floor.rps > 0) {
        std::printf("%-9s %8d p99 %.2fx the floor's, req/s %.2fx the floor's\n", "ratio", clients,
                    f.p99_us / floor.p99_us, f.rps / floor.rps);
      }
    }
  }
  if (server) server->stop();
  return 0;
}
