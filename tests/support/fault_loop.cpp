/*
 * Two separate helpers for fault tests. One walks a text once from left to right and swaps
 * timestamps and long hexadecimal runs for placeholders, copying the rest. The other calls an
 * attempt with a rising fault number until the layer reports that its fault was not reached;
 * arming is left to the attempt, while the loop disarms.
 */
#include "support/fault_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quorvane::testing {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of a time at the start of `text` ("dddd-dd-ddTdd:dd:dd", a fraction, a "Z"), or 0.
std::size_t time_length(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kShape.size()) return 0;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const char want = kShape[i];
    const char got = text[i];
    if (want == 'd' ? !is_digit(got) : want == 'T' ? (got != 'T' && got != ' ') : got != want) return 0;
  }
  std::size_t end = kShape.size();
  if (end < text.size() && text[end] == '.') {
    ++end;
    while (end < text.size() && is_digit(text[end])) ++end;
  }
  if (end < text.size() && text[end] == 'Z') ++end;
  return end;
}

}  // namespace

std::string masked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The time is tried first: the "2024" that opens a date is itself a short hex run and would be
    // copied out alone, leaving a rest that no longer matches.
    if (const std::size_t time = time_length(text.substr(i)); time > 0) {
      out += "<time>";
      i += time;
      continue;
    }
    std::size_t hex = i;
    while (hex < text.size() && is_hex(text[hex])) ++hex;
    // A dashed UUID stays as it is, since its longest run has 12 digits.
    if (hex - i >= 32) {
      out += "<hex>";
      i = hex;
      continue;
    }
    // Not a run worth masking: copy it whole, so a run's tail is never taken for a new run.
    if (hex > i) {
      out.append(text.substr(i, hex - i));
      i = hex;
    } else {
      out += text[i++];
    }
  }
  return out;
}

int run_fault_loop(FaultLayer& layer, int limit, const std::function<void(int n)>& attempt,
                   const std::function<int(int n)>& next) {
  // The max keeps n rising even if `next` answers n or less.
  for (int n = 1; n <= limit; n = next ? std::max(next(n), n + 1) : n + 1) {
    SCOPED_TRACE("the write that failed: " + std::to_string(n));
    attempt(n);
    // Disarmed before fired() is asked, so a layer's answer has to outlast disarm().
    layer.disarm();
    if (::testing::Test::HasFatalFailure()) return n;
    if (!layer.fired()) return n - 1;
  }
  ADD_FAILURE() << "the operation still wrote after " << limit << " faults";
  return limit;
}

}  // namespace quorvane::testing
