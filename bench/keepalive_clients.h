// The HTTP benchmarks' own clients: blocking keep-alive connections to 127.0.0.1, one thread
// each, every request timed from its send to the last byte of its answer.
//
// measure(port, clients, seconds, warm_up, make) opens `clients` connections; each sends
// `warm_up` untimed requests, then, all together, the requests `make(client, i)` gives for
// `seconds`, one at a time. It answers p50 and p99 latency over all timed requests, requests per
// second, the slowest request, and how many clients failed (a refused connection, or an answer other than 200 or a
// broken one, which ends that client). Answers must carry Content-Length. measure_on does the
// same on connections the caller opened, so that it decides the order the server accepts them in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::bench {

inline int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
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

// Sends one request and reads its whole answer into `buffer`; its status code, 0 when the
// connection broke.
inline int exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buffer.clear();
  char scratch[16384];
  while (true) {
    ssize_t n = ::recv(fd, scratch, sizeof(scratch), 0);
    if (n <= 0) return 0;
    buffer.append(scratch, static_cast<std::size_t>(n));
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    auto at = buffer.find("content-length: ");
    if (at == std::string::npos) at = buffer.find("Content-Length: ");
    std::size_t length = at == std::string::npos ? 0 : std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    if (buffer.size() >= end + 4 + length) return buffer.size() >= 12 ? std::atoi(buffer.c_str() + 9) : 0;
  }
}

// As exchange; true for a 200.
inline bool round_trip(int fd, const std::string& request, std::string& buffer) {
  return exchange(fd, request, buffer) == 200;
}

struct Figures {
  double p50_us = 0, p99_us = 0, rps = 0;
  std::size_t requests = 0, failures = 0;
  double max_us = 0;
  double mean_bytes = 0;  // the timed answers' mean size, headers included
};

// `clients` connections opened one after another, in that order (-1 where one was refused).
inline std::vector<int> connect_in_order(uint16_t port, int clients) {
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) fds.push_back(connect_to(port));
  return fds;
}

// As measure, on connections already open (one client each, -1 for one that was refused);
// closes them.
inline Figures measure_on(std::vector<int> fds, double seconds, int warm_up,
                          const std::function<std::string(int, int)>& make) {
  using Clock = std::chrono::steady_clock;
  const int clients = static_cast<int>(fds.size());
  std::vector<std::vector<double>> samples(clients);
  std::vector<double> bytes(clients, 0.0);
  std::atomic<std::size_t> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const int fd = fds[c];
      if (fd < 0) {
        ++failures;
        return;
      }
      std::string buffer;
      int i = 0;
      for (; i < warm_up; ++i) round_trip(fd, make(c, i), buffer);
      while (!go) std::this_thread::yield();
      auto end = Clock::now() + std::chrono::duration<double>(seconds);
      while (Clock::now() < end) {
        std::string request = make(c, i++);
        auto begin = Clock::now();
        if (!round_trip(fd, request, buffer)) {
          ++failures;
          break;
        }
        samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        bytes[c] += static_cast<double>(buffer.size());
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
  double total_bytes = 0;
  for (double b : bytes) total_bytes += b;
  return Figures{at(0.50), at(0.99), all.size() / elapsed, all.size(), failures.load(), all.empty() ? 0.0 : all.back(),
                 all.empty() ? 0.0 : total_bytes / static_cast<double>(all.size())};
}

inline Figures measure(uint16_t port, int clients, double seconds, int warm_up,
                       const std::function<std::string(int, int)>& make) {
  return measure_on(connect_in_order(port, clients), seconds, warm_up, make);
}

}  // namespace quorvane::bench
