// The client of the cloud gateway that serves the language-model features.
//
// GatewayClientConfig::from_env reads QUORVANE_GATEWAY_URL (no address is built in: without it
// the gateway is not configured and the application runs offline) and QUORVANE_AUTH_TOKEN (a
// static bearer; set but empty is a present, empty token). A GatewayClient is immutable and
// cheap to copy: every copy shares one HTTP client whose connections are reused, so any number
// of calls may run at once from any threads.
//
// invoke_raw_with_token POSTs to "{base_url}/v1/invoke" and answers the 2xx body; another status
// is Api (the gateway's error body, else "HTTP_{status}"); a token a header cannot carry is a
// Network error before anything is sent; nothing is retried; tokens and headers are never
// logged. invoke_with_token maps the answer onto InvokeResponse; invoke uses the static token
// (NotConfigured without one). post_streaming starts a POST read as it arrives.
// How it does this, and why: NOTES.md beside this file ("Gateway client").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvane::gateway {

inline constexpr std::string_view kAuthTokenVar = "QUORVANE_AUTH_TOKEN";
// Characters of a failure body quoted in an error text; longer bodies are cut and get "...".
inline constexpr std::size_t kQuotedBodyChars = 200;

struct GatewayClientError {
  enum class Kind { Api, Network, Parse, NotConfigured };
  Kind kind;
  std::string code;  // Api only
  std::string message;

  static GatewayClientError api(std::string code, std::string message) {
    return {Kind::Api, std::move(code), std::move(message)};
  }
  static GatewayClientError network(std::string text) { return {Kind::Network, {}, std::move(text)}; }
  static GatewayClientError parse(std::string text) { return {Kind::Parse, {}, std::move(text)}; }
  static GatewayClientError not_configured(std::string text) { return {Kind::NotConfigured, {}, std::move(text)}; }

  // "gateway error [{code}]: {message}", "gateway network error: {}", "gateway parse error: {}"
  // or "gateway not configured: {}".
  std::string display() const;
  bool operator==(const GatewayClientError&) const = default;
};

template <typename T>
using GatewayResult = std::expected<T, GatewayClientError>;

struct GatewayClientConfig {
  std::string base_url;  // "/v1/invoke" is appended as it is: nothing trimmed or added
  std::optional<std::string> static_auth_token;

  // NotConfigured "QUORVANE_GATEWAY_URL is not configured" when the variable is unset, empty
  // or not UTF-8. Reads the environment on every call.
  static GatewayResult<GatewayClientConfig> from_env();
};

// The clocks of gateway calls. Tests shorten them.
struct GatewayLimits {
  // A whole call of invoke*, from sending until its answer's body is read.
  std::chrono::milliseconds request{250'000};
  // Connecting for post_streaming; the streamed answer itself has no total limit.
  std::chrono::milliseconds stream_connect{250'000};
  // A relay of a streamed answer: the longest wait for its head and for each next chunk, and
  // how long it stays silent towards its own client before sending a keep-alive.
  std::chrono::milliseconds stream_idle{250'000};
  std::chrono::milliseconds stream_keep_alive{15'000};
};

struct UsageInfo {
  int64_t tokens_consumed = 0;
  double cost_usd = 0;
  double remaining_usd = 0;
  double budget_usd = 0;
  std::optional<int64_t> latency_ms;
};

struct InvokeResponse {
  nlohmann::json result;
  UsageInfo usage;
};

// Maps a 2xx answer's value onto InvokeResponse: an object (other members ignored) or an array
// [result, usage]; usage an object or an array of four or five numbers. Parse on a misfit.
GatewayResult<InvokeResponse> read_invoke_response(const nlohmann::ordered_json& value);

// The body of a failure answer as an Api error: the gateway's error body when the text is
// exactly one such JSON object (no repeated member, nothing after it), else "HTTP_{status}"
// with the text cut to kQuotedBodyChars characters plus "...".
GatewayClientError failure_from_body(long status, std::string_view text);

// A text cut to kQuotedBodyChars characters plus "..." when longer.
std::string quote_body(std::string_view text);

// Decodes a body with the charset named by `content_type` (UTF-8 when none is named or the
// name is unknown), undecodable bytes replaced by U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// A fresh random UUID version 4, lowercase and hyphenated; none when the random source fails.
std::optional<std::string> new_turn_id();

// One POST whose answer is read piece by piece. It starts on the first next(). One thread
// drives it; cancel() may come from any thread and makes a waiting next() return at once.
// close() (and the destructor) ends the exchange; an unfinished answer's connection is closed
// rather than reused, so the server sees the request abandoned.
class StreamingCall {
 public:
  struct Step {
    enum class Kind {
      Idle,       // nothing happened before the deadline
      Head,       // the answer's status and headers arrived (`status`, `content_type`)
      Data,       // some of the body (`bytes`)
      End,        // the body is complete
      Failed,     // no answer, or reading it failed (`error`: the HTTP client's text)
      Cancelled,  // cancel() was called
    };
    Kind kind = Kind::Idle;
    long status = 0;
    std::string content_type;
    std::string bytes;
    std::string error;

    static Step of(Kind kind) {
      Step step;
      step.kind = kind;
      return step;
    }
  };

  virtual ~StreamingCall() = default;
  // Drives the exchange until something happens or `deadline` passes.
  virtual Step next(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void cancel() = 0;
  virtual void close() = 0;
};

class GatewayClient {
 public:
  explicit GatewayClient(GatewayClientConfig config, GatewayLimits limits = {});

  const GatewayClientConfig& config() const { return config_; }
  const std::string& base_url() const { return config_.base_url; }
  const std::optional<std::string>& static_auth_token() const { return config_.static_auth_token; }
  const GatewayLimits& limits() const { return limits_; }

  GatewayResult<InvokeResponse> invoke(std::string_view feature, const nlohmann::json& input,
                                       const std::optional<nlohmann::json>& context) const;
  GatewayResult<InvokeResponse> invoke_with_token(std::string_view feature, std::string_view token,
                                                  const nlohmann::json& input,
                                                  const std::optional<nlohmann::json>& context,
                                                  const std::optional<std::string>& turn_id) const;
  // The whole 2xx body as a JSON value, whatever its shape; member order is kept.
  GatewayResult<nlohmann::ordered_json> invoke_raw_with_token(std::string_view feature, std::string_view token,
                                                              const nlohmann::json& input,
                                                              const std::optional<nlohmann::json>& context,
                                                              const std::optional<std::string>& turn_id) const;

  // A POST of `body` (JSON) to `url` with the bearer, read as it arrives. Never null.
  std::unique_ptr<StreamingCall> post_streaming(std::string url, std::string_view token, std::string body) const;

  struct Pool;

 private:
  GatewayClientConfig config_;
  GatewayLimits limits_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvane::gateway
