#include "sidecar/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace quorvane::sidecar::http_client {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

constexpr std::string_view kNoAnswerWithin = "no answer within ";

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange on `handle`, whose options are set here from scratch; a connection the handle
// keeps from an earlier exchange is reused when it is still open.
Result<HttpResponse> perform(CURL* handle, const HttpRequest& request) {
  std::unique_ptr<curl_slist, HeaderListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (!grown) return fail(QuorvaneError::io("could not build the request headers"));
    (void)headers.release();
    headers.reset(grown);
  }
  // Without this curl would answer a POST body with "Expect: 100-continue" and wait for it.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown) {
      (void)headers.release();
      headers.reset(grown);
    }
  }

  std::string body;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (headers) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);

  CURLcode code = curl_easy_perform(handle);
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return fail(QuorvaneError::io(fmt::format("{}{} ms", kNoAnswerWithin, request.timeout.count())));
  }
  if (code != CURLE_OK) {
    return fail(QuorvaneError::io(error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(body)};
}

}  // namespace

Result<HttpResponse> send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail(QuorvaneError::io("could not create an HTTP client"));
  return perform(curl.get(), request);
}

KeepAliveClient::KeepAliveClient(std::size_t max_idle) : max_idle_(max_idle) {}

KeepAliveClient::~KeepAliveClient() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HttpResponse> KeepAliveClient::send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      curl.reset(static_cast<CURL*>(idle_.back()));
      idle_.pop_back();
    }
  }
  if (!curl) {
    curl.reset(curl_easy_init());
    if (!curl) return fail(QuorvaneError::io("could not create an HTTP client"));
  }
  auto answer = perform(curl.get(), request);
  // Options go back to their defaults, dropping pointers into this call's buffers; the handle's
  // open connection stays.
  curl_easy_reset(curl.get());
  std::lock_guard lock(mutex_);
  if (idle_.size() < max_idle_) idle_.push_back(curl.release());
  return answer;
}

bool timed_out(const QuorvaneError& error) {
  return error.kind() == ErrorKind::Io && error.message().starts_with(kNoAnswerWithin);
}

}  // namespace quorvane::sidecar::http_client
