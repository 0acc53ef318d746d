// A small blocking HTTP client for calls to servers on this machine's loopback address: the
// MCP server's health probe and the MCP server's calls of the application's API.
//
// send performs one request and answers the status and body, whatever the status; a failure
// to connect or any other transport failure is an Io error with the client's text; a timeout
// (the whole exchange, connection included, is bounded by `timeout`) is the Io error "no answer
// within {ms} ms", which timed_out recognises. Only plain http is
// spoken, proxies from the environment are never used, and redirects are not followed.
// Request headers and bodies are never logged.
#pragma once

#include <chrono>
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

// Whether `error` is send's failure for a request that got no answer within its timeout.
bool timed_out(const QuorvaneError& error);

}  // namespace quorvane::sidecar::http_client
