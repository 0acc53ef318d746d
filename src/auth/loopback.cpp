#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <expected>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "core/atomic_write.h"
#include "core/utf8_lossy.h"
#include "text/percent.h"

namespace quorvane::auth::loopback {

namespace {

using LoopbackClock = std::chrono::steady_clock;
using CallbackOutcome = std::expected<CallbackResult, std::string>;

// A redirect is one short request from a browser on this machine.
constexpr std::size_t kCallbackHeadLimit = 16 * 1024;
constexpr std::chrono::seconds kCallbackHeadTimeout{10};
// How long a request still arriving may take once the listener is told to stop.
constexpr std::chrono::seconds kCallbackStopGrace{1};
constexpr std::size_t kCallbackConnectionLimit = 16;

constexpr std::string_view kCallbackPageStyle = "font-family:sans-serif;text-align:center;padding-top:4rem";

std::string callback_page(bool signed_in) {
  if (signed_in) {
    return fmt::format(
        "<html><body style=\"{}\"><h2>Signed in</h2><p>You can close this tab and return to Quorvane.</p></body></html>",
        kCallbackPageStyle);
  }
  return fmt::format(
      "<html><body style=\"{}\"><h2>Sign-in failed, return to the application</h2><p>You can close this tab.</p>"
      "</body></html>",
      kCallbackPageStyle);
}

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Form decoding ("+" a blank), with bytes that are not UTF-8 read leniently.
std::string loopback_form_decode(std::string_view form) {
  return core::utf8::utf8_lossy(text::percent::decode(form, true));
}

std::expected<CallbackQuery, std::string> read_callback_query(std::string_view query) {
  CallbackQuery out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    std::string name = loopback_form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : loopback_form_decode(piece.substr(eq + 1));
    std::optional<std::string>* slot = name == "code" ? &out.code : name == "state" ? &out.state : name == "error" ? &out.error : nullptr;
    if (!slot) continue;
    if (*slot) return std::unexpected(fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
    *slot = std::move(value);
  }
  return out;
}

bool loopback_same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string loopback_http_answer(int status, std::string_view reason, std::string_view content_type, std::string_view body,
                        bool with_body, std::string_view extra_headers = {}) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n{}\r\n",
      status, reason, content_type, body.size(), extra_headers);
  if (with_body) out += body;
  return out;
}

void loopback_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

}  // namespace

struct LoopbackListener::Server {
  int listen_fd = -1;
  int stop_read = -1;
  int stop_write = -1;
  std::string expected_state;

  // The callback channel: one outcome, handed over once, held until the waiter takes it.
  std::mutex mutex;
  std::condition_variable changed;
  bool sender_present = true;
  bool receiver_taken = false;
  bool closed = false;
  std::optional<CallbackOutcome> outcome;

  std::once_flag stop_once;
  std::thread acceptor;

  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections;

  ~Server() {
    stop();
    if (acceptor.joinable()) acceptor.join();
    if (stop_read >= 0) ::close(stop_read);
  }

  // The stop signal: the write end of the pipe closes, so every poller sees its read end ready.
  void stop() {
    std::call_once(stop_once, [this] {
      if (stop_write >= 0) ::close(stop_write);
      stop_write = -1;
    });
  }

  void deliver(CallbackOutcome result) {
    std::lock_guard lock(mutex);
    if (!sender_present) return;  // an earlier callback was the one
    sender_present = false;
    outcome = std::move(result);
    changed.notify_all();
  }

  void reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void run_acceptor() {
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[1].revents != 0) break;
      if (!(fds[0].revents & POLLIN)) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // Out of descriptors or a connection gone before it was taken: try again shortly.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      reap_finished();
      if (connections.size() >= kCallbackConnectionLimit) {
        ::close(client);
        continue;
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back(Connection{std::thread([this, client, done] {
                                         serve(client);
                                         done->store(true);
                                       }),
                                       done});
    }
    // The port is free from here on; requests already arriving are still answered.
    ::close(listen_fd);
    listen_fd = -1;
    for (auto& connection : connections) connection.thread.join();
    connections.clear();
    std::lock_guard lock(mutex);
    if (sender_present) {
      sender_present = false;
      closed = true;
      changed.notify_all();
    }
  }

  // Reads one request head; empty when the client went, stalled or the listener stopped first.
  std::string read_head(int fd) {
    std::string head;
    const LoopbackClock::time_point deadline = LoopbackClock::now() + kCallbackHeadTimeout;
    std::optional<LoopbackClock::time_point> stop_deadline;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kCallbackHeadLimit) return {};
      LoopbackClock::time_point until = stop_deadline ? std::min(deadline, *stop_deadline) : deadline;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - LoopbackClock::now()).count();
      if (left <= 0) return {};
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read, POLLIN, 0}};
      int ready = ::poll(fds, stop_deadline ? 1 : 2, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return {};
      if (!stop_deadline && fds[1].revents != 0) {
        if (head.empty()) return {};  // an idle connection (a browser's spare one) just closes
        stop_deadline = LoopbackClock::now() + kCallbackStopGrace;
        continue;
      }
      if (fds[0].revents == 0) continue;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return {};
      head.append(buffer, static_cast<std::size_t>(got));
    }
    return head;
  }

  std::string answer(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || !line.substr(second + 1).starts_with("HTTP/")) {
      return loopback_http_answer(400, "Bad Request", "text/plain; charset=utf-8", "", true);
    }
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    const bool head_only = method == "HEAD";
    if (path != kCallbackPath) return loopback_http_answer(404, "Not Found", "text/plain; charset=utf-8", "", !head_only);
    if (method != "GET" && !head_only) {
      return loopback_http_answer(405, "Method Not Allowed", "text/plain; charset=utf-8", "", true, "Allow: GET,HEAD\r\n");
    }
    auto parsed = read_callback_query(query);
    if (!parsed) return loopback_http_answer(400, "Bad Request", "text/plain; charset=utf-8", parsed.error(), !head_only);

    CallbackOutcome result = [&]() -> CallbackOutcome {
      if (parsed->error) return std::unexpected(fmt::format("Authorization failed: {}", *parsed->error));
      if (!parsed->code || !parsed->state) return std::unexpected(std::string("Callback missing code/state"));
      return CallbackResult{std::move(*parsed->code), std::move(*parsed->state)};
    }();
    const bool signed_in = result.has_value() && loopback_same_text(result->state, expected_state);
    deliver(std::move(result));
    return loopback_http_answer(200, "OK", "text/html; charset=utf-8", callback_page(signed_in), !head_only);
  }

  void serve(int fd) {
    timeval send_limit{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::string head = read_head(fd);
    if (!head.empty()) loopback_send_all(fd, answer(head));
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
};

LoopbackListener::LoopbackListener(uint16_t port, std::unique_ptr<Server> server)
    : port_(port), server_(std::move(server)) {}

LoopbackListener::~LoopbackListener() = default;

std::string LoopbackListener::redirect_uri() const { return fmt::format("http://127.0.0.1:{}{}", port_, kCallbackPath); }

Result<std::shared_ptr<LoopbackListener>> LoopbackListener::bind(std::span<const uint16_t> ports, std::string expected_state) {
  if (ports.empty()) ports = kDefaultPorts;
  int listener = -1;
  for (uint16_t port : ports) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // Lets a new sign-in reuse a port whose previous connections linger in TIME_WAIT; a port
    // another program listens on still refuses.
    int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
      listener = fd;
      break;
    }
    ::close(fd);
  }
  if (listener < 0) return fail(QuorvaneError::auth("No free loopback port for OAuth callback"));

  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    int error = errno;
    ::close(listener);
    return fail(QuorvaneError::auth(fmt::format("local_addr failed: {}", core::atomic_write::os_error_text(error))));
  }
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(listener);
    return fail(QuorvaneError::auth(fmt::format("could not start the OAuth callback listener: {}",
                                                core::atomic_write::os_error_text(error))));
  }
  auto server = std::make_unique<Server>();
  server->listen_fd = listener;
  server->stop_read = stop_pipe[0];
  server->stop_write = stop_pipe[1];
  server->expected_state = std::move(expected_state);
  Server* raw = server.get();
  server->acceptor = std::thread([raw] { raw->run_acceptor(); });
  return std::shared_ptr<LoopbackListener>(new LoopbackListener(ntohs(bound.sin_port), std::move(server)));
}

Result<std::string> LoopbackListener::wait_for_code(std::chrono::milliseconds limit, std::string_view expected_state) {
  Server& server = *server_;
  std::unique_lock lock(server.mutex);
  if (server.receiver_taken) return fail(QuorvaneError::auth("Loopback already consumed"));
  server.receiver_taken = true;
  if (!server.changed.wait_for(lock, limit, [&] { return server.outcome.has_value() || server.closed; })) {
    return fail(QuorvaneError::auth("Timed out waiting for OAuth callback"));
  }
  if (!server.outcome) return fail(QuorvaneError::auth("OAuth callback channel closed"));
  CallbackOutcome got = std::move(*server.outcome);
  server.outcome.reset();
  lock.unlock();
  // The redirect has come: nothing more is taken on this port, whatever the outcome says.
  server.stop();
  if (!got) return fail(QuorvaneError::auth(std::move(got.error())));
  if (!loopback_same_text(got->state, expected_state)) return fail(QuorvaneError::auth("OAuth state mismatch (possible CSRF)"));
  return std::move(got->code);
}

}  // namespace quorvane::auth::loopback
