// The streamed conversation turn, POST /llm/novi-coder-stream (/api/v1/internal), and the relay of
// the gateway's server-sent events.
//
// novi_coder_stream answers 200 "text/event-stream" at once and relays the gateway's events;
// every failure after the body was accepted is one event "error" with {"error":{"code",
// "message"}} that ends the stream (UNAUTHORIZED, SERVICE_UNAVAILABLE, GATEWAY_ERROR,
// STREAM_TIMEOUT, STREAM_ERROR). A caller that leaves ends the relay at once.
// How it does this, and why: NOTES.md beside this file ("Streamed conversation turn").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/handlers/llm.h"
#include "api/http.h"

namespace quorvane::api::handlers::llm_stream {

inline constexpr std::size_t kMaxEventBytes = 1024 * 1024;
inline constexpr std::string_view kGatewayNotConfigured = "LLM gateway is not configured";
inline constexpr std::string_view kNoStreamToken = "no session token available for gateway stream";
inline constexpr std::string_view kConnectFailed = "Failed to connect to gateway stream";
inline constexpr std::string_view kUnreadableFailure = "Worker returned non-success status with unreadable body";
inline constexpr std::string_view kReadFailed = "Connection interrupted during streaming";
inline constexpr std::string_view kIdleTimeout = "No data received from gateway for 250 seconds";
inline constexpr std::string_view kEventTooLarge = "Gateway event exceeded 1 MiB without an event boundary";

// Upstream server-sent-event text in, relayed frames out. Lines end at "\n", "\r\n" or "\r" and
// an empty line ends an event, so "\n\n", "\r\n\r\n" and "\r\r" all separate events. Of each
// event only "event:" (the last one names it) and "data:" lines count (one leading space
// dropped); an event without data is dropped and takes no number. A relayed event is its data
// lines, then its name, then "id: {counter}" (from 0), then an empty line.
class EventRelay {
 public:
  // Appends the frames of the events `text` completes to `out`. False once the text since the
  // last event boundary exceeds kMaxEventBytes; the relay is then of no further use.
  bool feed(std::string_view text, std::string& out);
  uint64_t relayed() const { return counter_; }

 private:
  void line(std::string_view text, std::string& out);

  std::string partial_;  // a line not ended yet
  bool after_cr_ = false;  // the last text ended in "\r": a "\n" next belongs to it
  std::optional<std::string> name_;
  std::vector<std::string> data_;
  std::size_t event_bytes_ = 0;
  uint64_t counter_ = 0;
};

// An in-band error: "event: error", the data text as data lines (split at any line end), then an
// empty line.
std::string error_frame(std::string_view data_text);
// {"error":{"code":…,"message":…}} in compact form.
std::string error_data(std::string_view code, std::string_view message);

Response build_gateway_stream(const app::state::GatewayClient& client, const llm::NoviCoderTurnRequest& request,
                              const std::optional<std::string>& bearer);

Response novi_coder_stream(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::llm_stream
