/*
 * Picks a port by binding random candidates below the kernel's range until one succeeds, and
 * otherwise binds one without naming a port.
 */
#include "support/free_port.h"

#include <fstream>
#include <random>

#include "api/server.h"

namespace quorvane::testing {
namespace {

// The first port of the kernel's own range (32768 when it cannot be read).
unsigned first_kernel_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  if (range >> low && low > 0) return low;
  return 32768;
}

}  // namespace

uint16_t free_port() {
  constexpr unsigned kLowest = 10000;
  const unsigned kernel = first_kernel_port();
  // Random picks need more than 1000 ports of room: a range starting at 11000 goes straight to the
  // fallback.
  if (kernel > kLowest + 1000) {
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(kLowest, kernel - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (auto listener = api::server::bind_loopback(static_cast<uint16_t>(pick(random)))) return listener->port;
    }
  }
  auto listener = api::server::bind_loopback();
  // Zero means that no port could be bound at all.
  return listener ? listener->port : 0;
}

}  // namespace quorvane::testing
