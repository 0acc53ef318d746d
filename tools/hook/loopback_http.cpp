#include "hook/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace quorvane::hook_client {

namespace {

using Clock = std::chrono::steady_clock;

// Closes the socket when it goes.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on the socket until the deadline; false when it passed or poll failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Rounded up: a wait that ends has reached the deadline, never stopped short of it.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The decoded body of complete chunked data; none while incomplete or malformed.
std::optional<std::string> dechunk(std::string_view data) {
  std::string body;
  for (;;) {
    auto line_end = data.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = data.substr(0, line_end);
    if (auto extension = size_text.find(';'); extension != std::string_view::npos) size_text = size_text.substr(0, extension);
    size_text = trim(size_text);
    std::size_t size = 0;
    auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty()) return std::nullopt;
    data.remove_prefix(line_end + 2);
    if (size == 0) return body;  // trailers are not needed
    if (data.size() < size + 2 || size > kMaxAnswerBytes) return std::nullopt;
    body.append(data.substr(0, size));
    data.remove_prefix(size + 2);
  }
}

}  // namespace

namespace {

struct Head {
  int status = 0;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool closes = false;  // "Connection: close"
};

// The status line and the headers that frame the body; none when malformed.
std::optional<Head> parse_head(std::string_view head) {
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') return std::nullopt;
  Head parsed;
  auto [end, error] = std::from_chars(status_line.data() + 9, status_line.data() + 12, parsed.status);
  if (error != std::errc() || end != status_line.data() + 12) return std::nullopt;
  std::string_view headers = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  while (!headers.empty()) {
    auto next = headers.find("\r\n");
    std::string_view line = headers.substr(0, next);
    headers = next == std::string_view::npos ? std::string_view() : headers.substr(next + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      std::size_t length = 0;
      auto [value_end, value_error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value_error != std::errc() || value_end != value.data() + value.size()) return std::nullopt;
      parsed.length = length;
    } else if (iequals(name, "transfer-encoding")) {
      parsed.chunked = value.find("chunked") != std::string_view::npos;
    } else if (iequals(name, "connection")) {
      parsed.closes = iequals(value, "close");
    }
  }
  return parsed;
}

}  // namespace

std::optional<HttpAnswer> parse_answer(std::string_view raw, bool closed) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  auto head = parse_head(raw.substr(0, head_end));
  if (!head) return std::nullopt;
  std::string_view rest = raw.substr(head_end + 4);
  HttpAnswer answer;
  answer.status = head->status;
  if (head->chunked) {
    auto body = dechunk(rest);
    if (!body) return std::nullopt;
    answer.body = std::move(*body);
  } else if (head->length) {
    if (rest.size() < *head->length) return std::nullopt;
    answer.body = std::string(rest.substr(0, *head->length));
  } else {
    if (!closed) return std::nullopt;
    answer.body = std::string(rest);
  }
  return answer;
}

LoopbackConnection::~LoopbackConnection() { close(); }

void LoopbackConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LoopbackConnection::open(uint16_t port, std::chrono::steady_clock::time_point deadline) {
  close();
  Socket socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS || !wait_for(socket.fd, POLLOUT, deadline)) return false;
    int failure = 0;
    socklen_t size = sizeof(failure);
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) return false;
  }
  fd_ = socket.fd;
  socket.fd = -1;
  port_ = port;
  return true;
}

std::optional<HttpAnswer> LoopbackConnection::post(std::string_view path, std::string_view body,
                                                   std::string_view extra_headers,
                                                   std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return std::nullopt;
  // Whatever way this ends without a reusable answer, the connection goes with it.
  Socket owned{fd_};
  fd_ = -1;

  std::string request;
  request.reserve(160 + path.size() + extra_headers.size() + body.size());
  request += "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1:";
  request += std::to_string(port_);
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(body.size());
  request += "\r\n";
  request += extra_headers;
  request += "\r\n";
  request += body;
  std::string_view unsent = request;
  while (!unsent.empty()) {
    ssize_t sent = ::send(owned.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      unsent.remove_prefix(static_cast<std::size_t>(sent));
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(owned.fd, POLLOUT, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }

  // An answer with a length is taken as soon as it is whole; others end with the connection.
  std::string raw;
  std::optional<std::size_t> complete_at;
  bool reusable = false;
  std::size_t searched = 0;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t got = ::recv(owned.fd, buffer, sizeof(buffer), 0);
    if (got > 0) {
      raw.append(buffer, static_cast<std::size_t>(got));
      if (raw.size() > kMaxAnswerBytes) return std::nullopt;
      if (!complete_at) {
        auto head_end = raw.find("\r\n\r\n", searched);
        searched = raw.size() < 3 ? 0 : raw.size() - 3;
        if (head_end != std::string::npos) {
          auto head = parse_head(std::string_view(raw).substr(0, head_end));
          if (!head) return std::nullopt;
          const bool framed = head->length && !head->chunked;
          complete_at = framed ? head_end + 4 + *head->length : kMaxAnswerBytes + 1;
          reusable = framed && !head->closes;
        }
      }
      if (complete_at && raw.size() >= *complete_at) {
        auto answer = parse_answer(std::string_view(raw).substr(0, *complete_at), false);
        if (answer && reusable && raw.size() == *complete_at) {
          fd_ = owned.fd;
          owned.fd = -1;
        }
        return answer;
      }
    } else if (got == 0) {
      return parse_answer(raw, true);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(owned.fd, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
}

std::optional<HttpAnswer> post_json(uint16_t port, std::string_view path, std::string_view body,
                                    std::chrono::steady_clock::time_point deadline) {
  LoopbackConnection connection;
  if (!connection.open(port, deadline)) return std::nullopt;
  return connection.post(path, body, "Connection: close\r\n", deadline);
}

}  // namespace quorvane::hook_client
