/*
 * Turns a conversation turn into a streamed answer that passes the gateway's server-sent events on
 * to the caller. The handler checks the body and the session, then hands a RelayStream to the
 * response; the gateway is called when that stream is first read. Each read takes steps from the
 * upstream call, decodes the bytes to UTF-8 and feeds them to an EventRelay, which rebuilds
 * complete events under its own numbering. Once the body is accepted, failures travel as an error
 * event, because the status 200 is fixed before the gateway has answered.
 */
#include "api/handlers/llm_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "api/extract.h"
#include "api/handlers/common.h"
#include "api/session_token.h"
#include "core/utf8_lossy.h"
#include "logging/log.h"

namespace quorvane::api::handlers::llm_stream {

namespace {

using gateway::StreamingCall;
using Clock = std::chrono::steady_clock;

// Drops a single space, so "data:  x" with two spaces keeps one of them as part of the value.
std::string_view without_one_space(std::string_view value) {
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

Response one_event(std::string_view code, std::string_view message) {
  Response response;
  response.status = 200;
  response.headers.set("content-type", "text/event-stream");
  response.headers.set("cache-control", "no-cache");
  response.body = error_frame(error_data(code, message));
  return response;
}

// The data of the error event for a non-2xx answer.
std::string failure_data(const std::string& body) {
  // With exceptions off, malformed JSON comes back as a discarded value. A body such as
  // {"error":"x"} passes through unchanged; an array, plain text or an object without "error" is
  // wrapped, cut to 200 code points.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error")) return body;
  return error_data("GATEWAY_ERROR", "Worker non-success: " + std::string(core::utf8::first_code_points(body, 200)));
}

// One relay: the upstream call, started when the body is first read, and what it has relayed.
class RelayStream final : public BodyStream {
 public:
  // The limits are read from client_, not from the parameter, which has been moved from by then.
  // This relies on client_ being declared before idle_ and keep_alive_.
  RelayStream(app::state::GatewayClient client, std::string url, std::string token, std::string body)
      : client_(std::move(client)), url_(std::move(url)), token_(std::move(token)), body_(std::move(body)),
        idle_(client_.limits().stream_idle), keep_alive_(client_.limits().stream_keep_alive) {}

  // Loops until there is something to send, so one call may consume many upstream steps. An empty
  // optional ends the body.
  std::optional<std::string> next() override {
    if (finished_) return std::nullopt;
    if (!call_) start();
    std::string out;
    while (true) {
      const auto idle_deadline = last_chunk_ + idle_;
      const auto keep_alive_deadline = last_sent_ + keep_alive_;
      // Waits for the nearer deadline. With an idle limit of 250 s and a keep-alive of 15 s, a
      // last chunk at 0 s and a last send at 240 s give min(250, 255), so the wait ends at 250 s.
      StreamingCall::Step step = call_->next(std::min(idle_deadline, keep_alive_deadline));
      const auto now = Clock::now();
      switch (step.kind) {
        case StreamingCall::Step::Kind::Idle:
          // Tested before the keep-alive, so the timeout wins when both deadlines have passed.
          // Keep-alives leave last_chunk_ alone and therefore cannot postpone it.
          if (now >= idle_deadline) return finish(timeout_frame());
          if (now >= keep_alive_deadline) {
            last_sent_ = now;
            // A line starting with a colon is a comment in server-sent events: it keeps the
            // connection busy without reaching the page as an event.
            return std::string(":\n\n");
          }
          continue;
        case StreamingCall::Step::Kind::Head:
          last_chunk_ = now;
          phase_ = step.status >= 200 && step.status <= 299 ? Phase::Relaying : Phase::FailureBody;
          content_type_ = std::move(step.content_type);
          continue;
        case StreamingCall::Step::Kind::Data:
          // Any upstream bytes count as activity, even when they complete no event. last_sent_
          // moves only when something goes out, so keep-alives continue while a long event is
          // being collected.
          last_chunk_ = now;
          if (phase_ == Phase::FailureBody) {
            failure_body_ += step.bytes;
            // Only its first 200 characters are told unless it is a whole JSON error body, which
            // is never this long: the rest is not waited for.
            if (failure_body_.size() > kMaxEventBytes) {
              std::string text = gateway::decode_body(failure_body_, content_type_);
              return finish(error_frame(error_data(
                  "GATEWAY_ERROR", "Worker non-success: " + std::string(core::utf8::first_code_points(text, 200)))));
            }
            continue;
          }
          // `out` may already hold events completed before the limit was passed; they are sent
          // ahead of the error in the same piece.
          if (!relay_.feed(decoder_.feed(step.bytes), out)) {
            return finish(out + error_frame(error_data("STREAM_ERROR", kEventTooLarge)));
          }
          if (out.empty()) continue;
          last_sent_ = now;
          return out;
        case StreamingCall::Step::Kind::End:
          if (phase_ == Phase::FailureBody) {
            return finish(error_frame(
                failure_data(gateway::decode_body(failure_body_, content_type_))));
          }
          // An event that the gateway left without its closing empty line is not relayed.
          return finish({});
        case StreamingCall::Step::Kind::Failed:
          // The phase tells how far the exchange got: no answer head yet, a failure body cut
          // short, or an interrupted relay.
          switch (phase_) {
            case Phase::Starting: return finish(error_frame(error_data("GATEWAY_ERROR", kConnectFailed)));
            case Phase::FailureBody: return finish(error_frame(error_data("GATEWAY_ERROR", kUnreadableFailure)));
            case Phase::Relaying: return finish(error_frame(error_data("STREAM_ERROR", kReadFailed)));
          }
          return finish({});
        case StreamingCall::Step::Kind::Cancelled: return finish({});
      }
    }
  }

  // May arrive before start() has stored the call; the flag then makes start() cancel it.
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (call_) call_->cancel();
  }

 private:
  enum class Phase { Starting, Relaying, FailureBody };

  // Runs once, since body_ is moved away. The call is made outside the lock and then published
  // under it together with the test of cancelled_, so a cancel() that came in between is not lost.
  void start() {
    auto call = client_.post_streaming(url_, token_, std::move(body_));
    {
      std::lock_guard lock(mutex_);
      call_ = std::move(call);
      if (cancelled_) call_->cancel();
    }
    // Both clocks start here, so the wait for the answer head also counts towards the idle limit.
    last_chunk_ = last_sent_ = Clock::now();
  }

  // Ends the relay and lets go of the gateway's connection at once; `last` is sent when not empty.
  std::optional<std::string> finish(std::string last) {
    // The next read sees this flag and ends the body after the last frame. Call finish() only
    // after start(), as it uses call_.
    finished_ = true;
    call_->close();
    if (last.empty()) return std::nullopt;
    return last;
  }

  std::string timeout_frame() const {
    switch (phase_) {
      case Phase::Starting: return error_frame(error_data("GATEWAY_ERROR", kConnectFailed));
      case Phase::FailureBody: return error_frame(error_data("GATEWAY_ERROR", kUnreadableFailure));
      case Phase::Relaying: break;
    }
    return error_frame(error_data("STREAM_TIMEOUT", kIdleTimeout));
  }

  app::state::GatewayClient client_;
  std::string url_;
  std::string token_;
  std::string body_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds keep_alive_;

  std::mutex mutex_;  // call_ between start() and cancel() from another thread
  std::unique_ptr<StreamingCall> call_;
  bool cancelled_ = false;

  bool finished_ = false;
  Phase phase_ = Phase::Starting;
  Clock::time_point last_chunk_;
  Clock::time_point last_sent_;
  std::string content_type_;
  std::string failure_body_;
  // One decoder for the whole relay, because a multi-byte character can be split between two
  // chunks.
  core::utf8::Utf8LossyDecoder decoder_;
  EventRelay relay_;
};

}  // namespace

// ---- Event relay --------------------------------------------------------------------------------

bool EventRelay::feed(std::string_view text, std::string& out) {
  while (!text.empty()) {
    // Makes "\r\n" one line end even when the two characters arrive in separate texts; otherwise
    // the "\n" would read as an empty line and end the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (text.front() == '\n') {
        text.remove_prefix(1);
        continue;
      }
    }
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      partial_.append(text);
      break;
    }
    // Counts the line with one terminator character: "data: ab\n" adds 9. It must precede line(),
    // which resets the count at an event boundary.
    event_bytes_ += partial_.size() + end + 1;
    if (text[end] == '\r') after_cr_ = true;
    if (partial_.empty()) {
      line(text.substr(0, end), out);
    } else {
      partial_.append(text.substr(0, end));
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, out);
    }
    text.remove_prefix(end + 1);
  }
  return event_bytes_ + partial_.size() <= kMaxEventBytes;
}

// Collects fields until an empty line, then writes the event. The lines "event: a", "data: x" and
// an empty one give "data: x", "event: a", "id: 0" and an empty line.
void EventRelay::line(std::string_view text, std::string& out) {
  if (text.empty()) {
    event_bytes_ = 0;
    // The name is dropped too, so it cannot attach to the next event. A bare "data:" line stores
    // an empty string and does count as data.
    if (data_.empty()) {
      name_.reset();
      return;
    }
    for (const auto& data : data_) {
      out.append("data: ").append(data).push_back('\n');
    }
    if (name_) out.append("event: ").append(*name_).push_back('\n');
    out.append("id: ").append(std::to_string(counter_++)).append("\n\n");
    data_.clear();
    name_.reset();
    return;
  }
  // Other lines, such as comments or the gateway's own "id:", fall through unused.
  if (text.starts_with("event:")) {
    name_ = std::string(without_one_space(text.substr(6)));
  } else if (text.starts_with("data:")) {
    data_.emplace_back(without_one_space(text.substr(5)));
  }
}

std::string error_data(std::string_view code, std::string_view message) {
  nlohmann::ordered_json error;
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  nlohmann::ordered_json body;
  body["error"] = std::move(error);
  // Invalid UTF-8 in the message is replaced; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Each line needs its own "data: " prefix, since a raw line break would end the field. "a\r\nb"
// gives two data lines, and empty text still gives one.
std::string error_frame(std::string_view data_text) {
  std::string frame = "event: error\n";
  while (true) {
    std::size_t end = data_text.find_first_of("\r\n");
    frame.append("data: ").append(data_text.substr(0, end)).push_back('\n');
    if (end == std::string_view::npos) break;
    if (data_text[end] == '\r' && end + 1 < data_text.size() && data_text[end + 1] == '\n') ++end;
    data_text.remove_prefix(end + 1);
  }
  frame.push_back('\n');
  return frame;
}

// ---- Handler ------------------------------------------------------------------------------------

Response build_gateway_stream(const app::state::GatewayClient& client, const llm::NoviCoderTurnRequest& request,
                              const std::optional<std::string>& bearer) {
  // The caller's own token takes precedence over the configured static one.
  std::optional<std::string> token = bearer ? bearer : client.static_auth_token();
  if (!token) return one_event("UNAUTHORIZED", kNoStreamToken);
  nlohmann::json body = {
      {"context", request.context ? *request.context : nlohmann::json::object()},
      {"feature", request.feature.value_or(std::string(llm::kDefaultTurnFeature))},
      {"input", llm::build_turn_input(request)},
      {"turn_id", request.turn_id},
  };
  auto relay = std::make_shared<RelayStream>(client, client.base_url() + "/v1/invoke-stream", std::move(*token),
                                             body.dump());
  return Response::streamed(200, "text/event-stream", std::move(relay));
}

Response novi_coder_stream(const app::StateHandle& state, Request& request) {
  auto body = extract::json_body<llm::NoviCoderTurnRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span{"novi_coder_stream"};
  // Runs before the gateway is involved because a relay is not retried after an authentication
  // failure. Earlier body errors are still ordinary HTTP answers.
  if (auto valid = api::session_token::ensure_valid_token(*state); !valid) {
    // UNAUTHORIZED when the session is over, SERVICE_UNAVAILABLE when the provider is down.
    return one_event(valid.error().code(), valid.error().display());
  }
  if (!state->gateway) return one_event("SERVICE_UNAVAILABLE", kGatewayNotConfigured);
  return build_gateway_stream(*state->gateway, *body, common::extract_bearer(request.headers));
}

}  // namespace quorvane::api::handlers::llm_stream
