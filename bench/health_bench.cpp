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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "api/server.h"
#include "api/state.h"
#include "logging/log.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Sends one request and reads its whole answer; false when the connection failed.
bool round_trip(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  buffer.clear();
  char scratch[4096];
  while (true) {
    ssize_t n = ::recv(fd, scratch, sizeof(scratch), 0);
    if (n <= 0) return false;
    buffer.append(scratch, static_cast<std::size_t>(n));
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto at = buffer.find("content-length: ");
    if (at == std::string::npos) at = buffer.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    if (buffer.size() >= end + 4 + length) return buffer.compare(9, 3, "200") == 0;
  }
}

struct Figures {
  double p50_us, p99_us, rps;
  std::size_t requests, failures;
};

Figures run(uint16_t port, int clients, double seconds) {
  std::string request = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  std::vector<std::vector<double>> samples(clients);
  std::atomic<std::size_t> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buffer;
      for (int i = 0; i < 200; ++i) round_trip(fd, request, buffer);  // warm-up
      while (!go) std::this_thread::yield();
      auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        auto begin = Clock::now();
        if (!round_trip(fd, request, buffer)) {
          ++failures;
          break;
        }
        samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto begin = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  auto at = [&](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
  return Figures{at(0.50), at(0.99), all.size() / elapsed, all.size(), failures.load()};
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
    api::state::AppStateInit init;
    init.db = *db::Connection::open_read_write(":memory:");
    init.version_db = *db::Connection::open_read_write(":memory:");
    init.local_api_token = std::string(64, '0');
    auto state = api::state::make_state(std::move(init)).state;
    auto listener = api::server::bind_loopback();
    if (!listener) {
      std::fprintf(stderr, "bind failed: %s\n", listener.error().display().c_str());
      return 1;
    }
    port = listener->port;
    state->api_address.set(api::state::SocketAddress{"127.0.0.1", *port});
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
