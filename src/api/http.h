// The request and response types that handlers, guards and the router see.
//
// They are our own small records so that nothing outside the server source includes the HTTP
// library. A Request carries the method, the path as seen by the current layer (a family nested
// under a prefix sees the path without it), the raw query, headers (names compare without regard
// to case; the first of repeated headers counts), the body, the path parameters the router
// matched, and typed extensions that guards attach (for example the project scope).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state_handle.h"

namespace quorvane::api {

class Headers {
 public:
  // The first value of the header with this name (case-insensitive), or none.
  std::optional<std::string_view> get(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every header of that name with one value.
  void set(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& all() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

struct Request {
  std::string method;     // upper case, e.g. "GET"
  std::string full_path;  // the path the client sent, without the query
  std::string path;       // the path below the current family prefix
  std::string query;      // raw query string without '?', still encoded
  std::string version = "HTTP/1.1";
  Headers headers;
  std::string body;
  // Path parameters in their order in the pattern (name without ':', value).
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the server when the body was over the size limit and left unread; the router then
  // answers 413 instead of running the handler.
  bool body_over_limit = false;
  // Set by the server while the request runs on a network thread, where nothing may wait: a
  // handler that would have to (a lock held by others, a database read, a file) answers
  // Response::run_on_worker() instead, having changed nothing, and the request runs again, from
  // the start, on a worker.
  bool on_network_thread = false;
  // Stamped by the server, for timing where a request's time goes: when it had been read whole,
  // when its attempt on a network thread asked for a worker (unset when there was none), and
  // when a worker took it (unset when none did).
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point inline_ended{};
  std::chrono::steady_clock::time_point worker_started{};

  // The value of a path parameter, or empty when the route has none of that name.
  std::string_view param(std::string_view name) const;

  template <typename T>
  void set_extension(T value) {
    extensions_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  const T* extension() const {
    auto it = extensions_.find(std::type_index(typeid(T)));
    return it == extensions_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> extensions_;
};

// An answer body produced piece by piece, such as a stream of server-sent events. The server
// pulls the pieces on a thread of the stream's own (never a worker) and writes each as soon as
// it comes, chunked; next() answers none at the end. The server calls cancel() once, from any
// thread, when the client has gone (it watches the connection for the client's end) or the
// server stops; next() should then come back promptly.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::optional<std::string> next() = 0;
  virtual void cancel() {}
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the answer's body comes from the stream and `body` is ignored.
  std::shared_ptr<BodyStream> stream;
  // When set (and `stream` is not), the answer's body is these bytes and `body` is ignored: bytes
  // that many answers send (a file of the page) are then held once, however many connections
  // are sending them or are slow to read them.
  std::shared_ptr<const std::string> shared_body;

  // The body as it is sent: the shared bytes when there are any.
  std::string_view content() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
  // Not an answer: the request asks to run again on a worker (see Request::on_network_thread).
  bool retry_on_worker = false;

  static Response json(int status, const nlohmann::json& body);
  static Response json(int status, const nlohmann::ordered_json& body);
  // A JSON answer whose body is already serialized.
  static Response json_text(int status, std::string body);
  static Response text(int status, std::string body);
  static Response empty(int status);
  static Response run_on_worker();
  // A streamed answer with this content type (e.g. "text/event-stream").
  static Response streamed(int status, std::string content_type, std::shared_ptr<BodyStream> stream);
};

using Handler = std::function<Response(const app::StateHandle&, Request&)>;
using Next = std::function<Response(Request&)>;
// A guard answers the request itself or passes it on to `next`.
using Guard = std::function<Response(const app::StateHandle&, Request&, const Next&)>;
// A whole application, as the server runs it: every request in, its answer out. Called
// concurrently from the server's worker threads.
using App = std::function<Response(Request&)>;

}  // namespace quorvane::api
