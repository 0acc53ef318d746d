#include <fstream>

#include "api/server.h"
#include "support/free_port.h"

namespace quorvane::testing {
namespace {

// The port comes from below the kernel's own range, so no socket the kernel numbers itself (a
// server on port 0, a connection's own end) can take it between the pick and the program's bind.
TEST(FreePortTest, APortBelowTheKernelsOwnRangeThatBindsAgain) {
  unsigned kernel_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> kernel_low;
  for (int i = 0; i < 20; ++i) {
    const uint16_t port = free_port();
    ASSERT_NE(port, 0);
    if (kernel_low > 11000) {
      EXPECT_LT(port, kernel_low);
    }
    auto again = api::server::bind_loopback(port);
    ASSERT_TRUE(again) << port;
    EXPECT_EQ(again->port, port);
  }
}

}  // namespace
}  // namespace quorvane::testing
