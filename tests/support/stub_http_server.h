// A scripted HTTP/1.1 server on loopback standing in for an outside service (such as the cloud
// gateway) in tests of our outbound clients. It records every request it receives (method,
// path, headers, body) and answers each path from a script: a status, headers, a body sent in
// pieces with pauses between them, and then a close, a connection reset, or holding the
// connection open until the client goes. It notes when a client closes a connection, so a test
// can see that an abandoned request really let go of it. Each connection is served on a thread
// of its own; the destructor closes everything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::testing {

struct StubReply {
  enum class End {
    Close,  // close the connection after the body
    Reset,  // reset the connection after the pieces (a broken answer)
    Hold,   // send nothing more and keep the connection until the client closes it
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  std::chrono::milliseconds head_delay{0};  // before the status line
  std::chrono::milliseconds gap{0};         // between pieces
  // Content-Length is announced only for End::Close without `chunked`; otherwise the body is
  // chunked (End::Close ends it properly, Reset and Hold never do).
  bool chunked = false;
  End end = End::Close;

  static StubReply json(int status, std::string body) {
    StubReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.pieces = {std::move(body)};
    return reply;
  }
};

struct StubRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class StubHttpServer {
 public:
  StubHttpServer();
  ~StubHttpServer();
  StubHttpServer(const StubHttpServer&) = delete;
  StubHttpServer& operator=(const StubHttpServer&) = delete;

  // Answers for a path, used in turn; the last one answers every later request. A path without
  // a script answers 404 with an empty body.
  void script(const std::string& path, std::vector<StubReply> replies);
  std::string base_url() const;
  uint16_t port() const { return port_; }

  std::vector<StubRequest> requests() const;
  // Waits until `count` requests have arrived; false after `wait`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const;
  // Waits until `count` connections have been closed by their clients; false after `wait`.
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds wait) const;
  std::size_t client_closes() const;

 private:
  void accept_loop();
  void serve(int client);
  bool pause(std::chrono::milliseconds length);
  void note_client_close();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::vector<StubReply>> scripts_;
  std::map<std::string, std::size_t> served_;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::size_t client_closes_ = 0;
  bool stopping_ = false;
};

}  // namespace quorvane::testing
