// A loopback port that is free right now, for a test that must name a port before the program
// under test binds it.
#pragma once

#include <cstdint>

namespace quorvane::testing {

// A port bound on 127.0.0.1 and let go, chosen at random below the range the kernel hands out
// itself (a bind to port 0, an outgoing connection's own end). A port taken from that range and
// let go is soon handed to a socket of another test running beside this one, whose server then
// answers this test's calls; below it, only another test's free_port can pick the same port, one
// chance in thousands. Falls back to a port the kernel picks when that range leaves no room.
uint16_t free_port();

}  // namespace quorvane::testing
