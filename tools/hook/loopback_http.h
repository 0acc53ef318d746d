// One HTTP/1.1 POST to 127.0.0.1 over a plain socket, bounded by a deadline: connect, send,
// read the whole answer (Content-Length, chunked, or until the server closes), at most
// kMaxAnswerBytes. The Host header is the one the server requires, "127.0.0.1:<port>". None on
// any failure: refused, timed out, malformed or too long.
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

std::optional<HttpAnswer> post_json(uint16_t port, std::string_view path, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline);

// The status and body of a complete answer's bytes; none while incomplete or malformed.
std::optional<HttpAnswer> parse_answer(std::string_view raw, bool closed);

}  // namespace quorvane::hook_client
