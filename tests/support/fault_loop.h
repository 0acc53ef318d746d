// What the fault loops share: the loop itself, and the masking that lets a state be compared
// with the one another run of the same operation left.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quorvane::testing {

// A layer that fails the Nth write of whatever runs on the arming thread (FaultVfs, FaultFiles).
class FaultLayer {
 public:
  virtual ~FaultLayer() = default;
  virtual void disarm() = 0;
  // Whether the Nth write was reached (and failed) since the layer was armed.
  virtual bool fired() const = 0;
};

// The text with what differs from one run of an operation to the next made equal: runs of 32 or
// more hexadecimal digits (ids, tokens) become "<hex>", times ("2024-01-02T03:04:05.678Z", also
// with a space for the T) become "<time>". For comparing a state with the one a run without a
// fault left.
std::string masked(std::string_view text);

// The fault loop: runs `attempt(n)` for n = 1, 2, ...; each attempt brings back the state before
// the operation, arms `layer` with n around the operation and checks what it left. The loop ends
// after the first attempt in which the fault did not fire (the operation completed with fewer
// than n writes), or at a fatal test failure, and fails the test when `limit` attempts were not
// enough. Answers the number of writes the completed operation made. `next` (n + 1 when empty)
// gives the n after n, for an operation too long to fail at every write within a test's time.
int run_fault_loop(FaultLayer& layer, int limit, const std::function<void(int n)>& attempt,
                   const std::function<int(int n)>& next = {});

}  // namespace quorvane::testing
