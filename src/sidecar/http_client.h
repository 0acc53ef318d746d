// A small blocking HTTP client for calls to servers on this machine's loopback address: the
// MCP server's health probe and the MCP server's calls of the application's API.
//
// send performs one request and answers the status and body, whatever the status; a failure
// to connect or any other transport failure is an Io error with the client's text; a timeout
// (the whole exchange, connection included, is bounded by `timeout`) is the Io error "no answer
// within {ms} ms", which timed_out recognises. Only plain http is spoken, proxies from the
// environment are never used, and redirects are not followed.
// Request headers and bodies are never logged. send opens a connection of its own and closes it.
//
// KeepAliveClient::send does the same over kept connections (HTTP/1.1 to an IPv4 address or
// localhost; a head over 64 KiB, a body over 256 MiB or a header value with control characters
// refused; safe from any thread). send_until answers what arrived by `pause`, or the request
// in flight, which finish() completes.
// How it does this, and why: NOTES.md beside this file ("Loopback HTTP client").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorvane::sidecar::http_client {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{2000};
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

Result<HttpResponse> send(const HttpRequest& request);

class KeepAliveClient {
 public:
  explicit KeepAliveClient(std::size_t max_idle = 8);
  ~KeepAliveClient();
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request);

  class InFlight;
  using Started = std::variant<Result<HttpResponse>, std::shared_ptr<InFlight>>;
  Started send_until(const HttpRequest& request, std::chrono::steady_clock::time_point pause);
  Result<HttpResponse> finish(std::shared_ptr<InFlight> call);

 private:
  // The answer once complete or failed; none while it is still awaited at `pause`.
  std::optional<Result<HttpResponse>> advance(InFlight& call, std::chrono::steady_clock::time_point pause);

  struct Kept {
    int fd;
    std::string host;     // the Host the connection's requests named
    std::string address;  // the peer's socket address, as bytes
  };
  // An open kept connection to that peer, or -1; connections found closed are dropped.
  int take_idle(const void* address, std::size_t size, const std::string& host);
  void give_back(int fd, const void* address, std::size_t size, const std::string& host);

  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<Kept> idle_;
};

// Whether `error` is send's failure for a request that got no answer within its timeout.
bool timed_out(const QuorvaneError& error);

}  // namespace quorvane::sidecar::http_client
