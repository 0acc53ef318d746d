/*
 * Plays scripted HTTP replies on loopback, including ones that are delayed, cut off or left
 * hanging, and records what clients asked and when they went away. An accepting thread starts one
 * thread per connection; each reads a single request, picks the next reply for its path, sends it
 * and closes. One mutex guards the scripts, the records, the open sockets and the stop flag. One
 * condition variable announces changes to them, which both the test's waits and the timed pauses
 * of a reply listen to.
 */
#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace quorvane::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL makes a closed
// peer a false return here, where SIGPIPE would end the test process.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one request; none when the client closed or sent something unreadable.
std::optional<StubRequest> read_request(int fd, std::string& buffer) {
  char chunk[8192];
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  StubRequest request;
  std::string_view head(buffer.data(), head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  request.method = std::string(request_line.substr(0, first));
  request.path = std::string(request_line.substr(first + 1, second - first - 1));
  std::size_t length = 0;
  // Each turn starts after the previous line's CRLF; the last header has none behind it within the
  // head, so line_end becomes npos and ends the loop.
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (same_name(name, "content-length")) length = std::stoul(std::string(value));
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  // A recv does not stop at the blank line, so the buffer may already hold part of the body; only
  // what is still lacking is read below.
  buffer.erase(0, head_end + 4);
  while (buffer.size() < length) {
    ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return request;
}

}  // namespace

std::optional<std::string> StubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

StubHttpServer::StubHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("stub server: cannot listen");
  }
  socklen_t length = sizeof(address);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

StubHttpServer::~StubHttpServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes connection threads blocked in recv or send, which could otherwise keep the joins below
    // waiting.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it, since a connection thread needs the mutex to
    // finish. With the acceptor joined, no more can be added.
    threads.swap(connections_);
  }
  for (auto& thread : threads) thread.join();
  ::close(listener_);
}

void StubHttpServer::script(const std::string& path, std::vector<StubReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
  // A path scripted again starts from its first new reply.
  served_[path] = 0;
}

std::string StubHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool StubHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  // Counts all requests since the server was made, not since this call; false when the time runs
  // out first.
  return changed_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
}

bool StubHttpServer::wait_for_client_closes(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, wait, [&] { return client_closes_ >= count; });
}

std::size_t StubHttpServer::client_closes() const {
  std::lock_guard lock(mutex_);
  return client_closes_;
}

void StubHttpServer::accept_loop() {
  while (true) {
    pollfd wait{listener_, POLLIN, 0};
    int ready = ::poll(&wait, 1, 20);
    // Held from the stop check until the socket is listed: a client is either listed in time for
    // the destructor to shut it down, or not accepted at all.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (ready <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    open_fds_.push_back(client);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

// Sleeps, unless the server stops first (false then).
bool StubHttpServer::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex_);
  // Requests and closes notify the same variable; the predicate lets only a stop cut the sleep
  // short.
  return !changed_.wait_for(lock, length, [this] { return stopping_; });
}

void StubHttpServer::note_client_close() {
  {
    std::lock_guard lock(mutex_);
    // Once stopping, a broken connection is the server's own doing and is not counted.
    if (stopping_) return;
    ++client_closes_;
  }
  changed_.notify_all();
}

void StubHttpServer::serve(int client) {
  std::string buffer;
  auto request = read_request(client, buffer);
  StubReply reply{404, {}, {}, {}, {}, false, StubReply::End::Close};
  if (request) {
    std::lock_guard lock(mutex_);
    if (auto it = scripts_.find(request->path); it != scripts_.end() && !it->second.empty()) {
      std::size_t& served = served_[request->path];
      // The last reply repeats: with two scripted, requests one, two and three get replies 0, 1
      // and 1.
      reply = it->second[std::min(served, it->second.size() - 1)];
      ++served;
    }
    requests_.push_back(*request);
  }
  // Announced before any part of the reply goes out, so a test can act while the client is still
  // waiting.
  changed_.notify_all();

  // A connection that ends before a whole request has come counts as a client close too.
  bool client_gone = !request;
  if (request && pause(reply.head_delay)) {
    // Reset and Hold need chunks: without the final empty chunk the client can tell that the body
    // is unfinished, while a fulfilled Content-Length would make it look complete.
    bool chunked = reply.chunked || reply.end != StubReply::End::Close;
    std::string head = fmt::format("HTTP/1.1 {} Stub\r\nConnection: close\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      for (const auto& piece : reply.pieces) total += piece.size();
      head += fmt::format("Content-Length: {}\r\n", total);
    }
    head += "\r\n";
    bool sent = send_all(client, head);
    for (std::size_t i = 0; sent && i < reply.pieces.size(); ++i) {
      if (i > 0 && !pause(reply.gap)) break;
      const std::string& piece = reply.pieces[i];
      // An empty chunk marks the end of a chunked body, so an empty piece is never sent; it still
      // adds its gap.
      if (piece.empty()) continue;
      // The size goes before the data in hexadecimal: a piece of 11 bytes is sent as b, CRLF, the
      // bytes, CRLF.
      sent = chunked ? send_all(client, fmt::format("{:x}\r\n{}\r\n", piece.size(), piece)) : send_all(client, piece);
    }
    client_gone = !sent;
    if (sent && reply.end == StubReply::End::Close && chunked) send_all(client, "0\r\n\r\n");
    if (sent && reply.end == StubReply::End::Reset) {
      // Lingering for zero seconds makes the close below send a reset in place of an orderly end.
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
    if (sent && reply.end == StubReply::End::Hold) {
      // Until the client closes its end (or the server stops).
      char sink[4096];
      while (true) {
        // Short waits, so that a stop is noticed while the client stays silent.
        pollfd wait{client, POLLIN, 0};
        int ready = ::poll(&wait, 1, 20);
        {
          std::lock_guard lock(mutex_);
          if (stopping_) break;
        }
        if (ready <= 0) continue;
        // Bytes that still arrive are thrown away; zero or an error means that the client has
        // gone.
        if (::recv(client, sink, sizeof(sink), 0) <= 0) {
          client_gone = true;
          break;
        }
      }
    }
  }
  if (client_gone) note_client_close();
  {
    std::lock_guard lock(mutex_);
    // Unlisted before it is closed: the system may reuse the number at once, and the destructor
    // would then shut down a stranger's descriptor.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), client), open_fds_.end());
  }
  ::close(client);
}

}  // namespace quorvane::testing
