// A small blocking HTTP client for calls to servers on this machine's loopback address: the
// MCP server's health probe and the MCP server's calls of the application's API.
//
// send performs one request and answers the status and body, whatever the status; a failure
// to connect or any other transport failure is an Io error with the client's text; a timeout
// (the whole exchange, connection included, is bounded by `timeout`) is the Io error "no answer
// within {ms} ms", which timed_out recognises. Only plain http is
// spoken, proxies from the environment are never used, and redirects are not followed.
// Request headers and bodies are never logged. send opens a connection of its own and closes it.
//
// KeepAliveClient::send does the same over connections it keeps open between requests (at most
// max_idle of them, one per request in flight), so a caller that calls one server again and
// again pays for a connection once. A kept connection that the server closed meanwhile (an
// idle timeout, a restart) is noticed before it is used, or when its request got no byte back,
// and the request goes out again on a new connection. Safe from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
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

 private:
  std::size_t max_idle_;
  std::mutex mutex_;
  std::vector<void*> idle_;  // curl handles, each holding its open connection
};

// Whether `error` is send's failure for a request that got no answer within its timeout.
bool timed_out(const QuorvaneError& error);

}  // namespace quorvane::sidecar::http_client
