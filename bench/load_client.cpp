// A closed-loop HTTP load client for one GET route over keep-alive connections, fast enough that
// the server, not the client, sets the pace: wrk, at 8 connections on two threads, runs out of
// processor before nginx does on loopback. Each connection has a thread of its own doing
// blocking send and recv on a request built once; answers are framed by their Content-Length,
// checked for a 200 status, and timed into a fixed histogram of 1 us buckets (no allocation
// while measuring).
//
//   build-bench/bench/load_client --port N [--path /api/v1/health] [--connections 8] [--seconds 5]
//                                 [--warm-up 0.5] [--compare-port M] [--rounds 3]
//
// It prints requests per second, p50, p99, p99.9 and the slowest answer for each server. With
// --compare-port it measures the two servers alternately, --rounds times each (so both see the
// same load on a shared machine), and prints the ratios of the best rounds: requests per second
// against the compared server's and p99 against its. bench/health_vs_nginx.sh runs it against
// the application and nginx serving the same body from a file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keepalive_clients.h"

namespace {

using Clock = std::chrono::steady_clock;

// 1 us buckets up to 100 ms; slower answers land in the last one (the maximum is kept apart).
constexpr std::size_t kBuckets = 100'000;

struct Histogram {
  std::vector<uint32_t> counts = std::vector<uint32_t>(kBuckets, 0);
  uint64_t total = 0;
  double max_us = 0;

  void add(double us) {
    auto bucket = static_cast<std::size_t>(us);
    ++counts[std::min(bucket, kBuckets - 1)];
    ++total;
    max_us = std::max(max_us, us);
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += other.counts[i];
    total += other.total;
    max_us = std::max(max_us, other.max_us);
  }
  double quantile(double q) const {
    if (total == 0) return 0;
    auto rank = static_cast<uint64_t>(q * static_cast<double>(total - 1));
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen > rank) return static_cast<double>(i) + 0.5;
    }
    return static_cast<double>(kBuckets);
  }
};

using quorvane::bench::connect_to;

// Case-insensitive search for "content-length:" in an answer's head.
std::optional<std::size_t> content_length(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  for (std::size_t at = 0; at + kName.size() <= head.size(); ++at) {
    std::size_t i = 0;
    while (i < kName.size() && std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i]) ++i;
    if (i < kName.size()) continue;
    std::size_t p = at + kName.size();
    while (p < head.size() && head[p] == ' ') ++p;
    std::size_t value = 0;
    while (p < head.size() && head[p] >= '0' && head[p] <= '9') value = value * 10 + static_cast<std::size_t>(head[p++] - '0');
    return value;
  }
  return std::nullopt;
}

// Reads one whole answer; keeps any bytes past it in `buffer` (there are none without
// pipelining, but a server may send them). False on a closed connection, a status other than
// 200, or an answer without Content-Length.
bool read_answer(int fd, std::string& buffer, std::size_t& filled) {
  while (true) {
    std::string_view seen(buffer.data(), filled);
    auto end = seen.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      auto length = content_length(seen.substr(0, end));
      if (!length) return false;
      const std::size_t whole = end + 4 + *length;
      if (filled >= whole) {
        const bool ok = filled >= 12 && seen.substr(9, 3) == "200";
        std::memmove(buffer.data(), buffer.data() + whole, filled - whole);
        filled -= whole;
        return ok;
      }
    }
    if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t got = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
}

struct Result {
  double rps = 0, p50 = 0, p99 = 0, p999 = 0, max = 0;
  uint64_t requests = 0, failures = 0;
};

Result run(uint16_t port, const std::string& path, int connections, double seconds, double warm_up) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<Histogram> histograms(static_cast<std::size_t>(connections));
  std::atomic<uint64_t> failures{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point measure_from, measure_until;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = connect_to(port);
      ++ready;
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buffer(16384, '\0');
      std::size_t filled = 0;
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      Histogram& histogram = histograms[static_cast<std::size_t>(c)];
      const auto from = measure_from, until = measure_until;
      while (true) {
        const auto begin = Clock::now();
        if (begin >= until) break;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !read_answer(fd, buffer, filled)) {
          ++failures;
          break;
        }
        // Requests sent during the warm-up are not counted.
        if (begin >= from) histogram.add(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      }
      ::close(fd);
    });
  }
  while (ready < connections) std::this_thread::yield();
  const auto start = Clock::now();
  measure_from = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warm_up));
  measure_until = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  go.store(true, std::memory_order_release);
  for (auto& thread : threads) thread.join();
  Histogram all;
  for (auto& histogram : histograms) all.merge(histogram);
  Result result;
  result.requests = all.total;
  result.failures = failures;
  result.rps = static_cast<double>(all.total) / seconds;
  result.p50 = all.quantile(0.50);
  result.p99 = all.quantile(0.99);
  result.p999 = all.quantile(0.999);
  result.max = all.max_us;
  return result;
}

void print(const char* name, const Result& r) {
  std::printf("%-9s %10.0f req/s  p50 %7.1f us  p99 %7.1f us  p99.9 %8.1f us  max %8.1f us  %9llu requests  %llu "
              "failures\n",
              name, r.rps, r.p50, r.p99, r.p999, r.max, static_cast<unsigned long long>(r.requests),
              static_cast<unsigned long long>(r.failures));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  std::optional<uint16_t> compare_port;
  std::string path = "/api/v1/health";
  int connections = 8;
  int rounds = 3;
  double seconds = 5, warm_up = 0.5;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--port") port = static_cast<uint16_t>(std::atoi(next()));
    else if (arg == "--compare-port") compare_port = static_cast<uint16_t>(std::atoi(next()));
    else if (arg == "--path") path = next();
    else if (arg == "--connections") connections = std::atoi(next());
    else if (arg == "--seconds") seconds = std::atof(next());
    else if (arg == "--warm-up") warm_up = std::atof(next());
    else if (arg == "--rounds") rounds = std::atoi(next());
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port == 0 || connections < 1 || seconds <= 0) {
    std::fprintf(stderr, "usage: load_client --port N [--path P] [--connections C] [--seconds S] [--compare-port M]\n");
    return 2;
  }
  std::printf("GET %s, %d keep-alive connections, %.1f s per round after %.1f s of warm-up\n", path.c_str(), connections,
              seconds, warm_up);
  std::optional<Result> best, best_floor;
  int status = 0;
  for (int round = 0; round < (compare_port ? rounds : 1); ++round) {
    Result ours = run(port, path, connections, seconds, warm_up);
    print("server", ours);
    if (ours.failures) status = 1;
    if (!best || ours.rps > best->rps) best = ours;
    if (!compare_port) break;
    Result floor = run(*compare_port, path, connections, seconds, warm_up);
    print("floor", floor);
    if (floor.failures) status = 1;
    if (!best_floor || floor.rps > best_floor->rps) best_floor = floor;
  }
  if (best && best_floor && best_floor->rps > 0 && best_floor->p99 > 0) {
    std::printf("best rounds: req/s %.2fx the floor's, p99 %.2fx the floor's\n", best->rps / best_floor->rps,
                best->p99 / best_floor->p99);
  }
  return status;
}
