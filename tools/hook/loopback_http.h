// HTTP/1.1 POSTs to 127.0.0.1 over a plain socket, bounded by a deadline: connect, send, read
// the whole answer (Content-Length, chunked, or until the server closes), at most
// kMaxAnswerBytes. The Host header is the one the server requires, "127.0.0.1:<port>". None on
// any failure: refused, timed out, malformed or too long.
// post_json is one request on a connection of its own; LoopbackConnection keeps one connection
// for several requests in a row, until the server closes it or a request fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::hook_client {

inline constexpr std::size_t kMaxAnswerBytes = 8 * 1024 * 1024;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class LoopbackConnection {
 public:
  LoopbackConnection() = default;
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  // Connects (closing any connection held before); false on failure.
  bool open(uint16_t port, std::chrono::steady_clock::time_point deadline);
  bool is_open() const { return fd_ >= 0; }
  void close();

  // One POST of a JSON body; `extra_headers` are whole header lines ("Name: value\r\n" each).
  // The connection stays open when the answer was framed by its length and the server did not
  // say it closes; after a failure it is closed.
  std::optional<HttpAnswer> post(std::string_view path, std::string_view body, std::string_view extra_headers,
                                 std::chrono::steady_clock::time_point deadline);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

std::optional<HttpAnswer> post_json(uint16_t port, std::string_view path, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline);

// The status and body of a complete answer's bytes; none while incomplete or malformed.
std::optional<HttpAnswer> parse_answer(std::string_view raw, bool closed);

}  // namespace quorvane::hook_client
