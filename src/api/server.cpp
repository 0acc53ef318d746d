#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>
#include <tuple>
#include <condition_variable>
#include <deque>
#include <future>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "api/extract.h"
#include "core/ascii.h"
#include "core/free_memory.h"
#include "logging/log.h"

namespace quorvane::api::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a connection waits without a request head before it may be shed for a newcomer.
constexpr auto kShedGrace = std::chrono::milliseconds(250);
// A body read or an answer written at least this large leaves memory worth giving back.
constexpr std::size_t kLargeBytes = 256 * 1024;

std::string os_error(std::string_view step) { return fmt::format("{}: {}", step, std::strerror(errno)); }

bool safe_header_text(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) { return core::ascii::iequals(a, b); }

// A request the parser refused as not HTTP (as opposed to a closed or timed-out connection).
bool malformed(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::header_limit &&
         ec != http::error::body_limit;
}

Response call_app(const App& app, Request& request) {
  try {
    return app(request);
  } catch (const std::exception& ex) {
    logging::error("request failed unexpectedly", {{"error", ex.what()}});
  } catch (...) {
    logging::error("request failed unexpectedly", {{"error", "unknown exception"}});
  }
  return Response::empty(500);
}

// The worker threads that run the App. The pool starts with `core` threads and adds one
// whenever more tasks wait than threads are idle, up to `limit`; a thread above `core` that has
// been idle for `linger` ends. Requests that block on a database lock therefore never leave
// the other requests without a thread. join() runs what is queued, then ends every thread.
class ElasticPool {
 public:
  ElasticPool(std::size_t core, std::size_t limit, std::chrono::milliseconds linger)
      : core_(std::max<std::size_t>(1, core)), limit_(std::max(core_, limit)), linger_(linger) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < core_; ++i) start_thread();
  }
  ~ElasticPool() { join(); }
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void post(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
      if (tasks_.size() > idle_ && running_ < limit_) {
        start_thread();
      } else {
        wake_.notify_one();
      }
      ended = take_ended();
    }
    for (auto& thread : ended) thread.join();
  }

  void join() {
    std::vector<std::thread> all;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      wake_.notify_all();
      for (auto& [id, thread] : threads_) all.push_back(std::move(thread));
      threads_.clear();
      ended_.clear();
    }
    for (auto& thread : all) {
      if (thread.joinable()) thread.join();
    }
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  // Called with the mutex held.
  void start_thread() {
    ++running_;
    std::thread thread([this] { run(); });
    auto id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }

  // Threads that have ended on their own, to be joined outside the mutex.
  std::vector<std::thread> take_ended() {
    std::vector<std::thread> ended;
    for (auto id : ended_) {
      if (auto it = threads_.find(id); it != threads_.end()) {
        ended.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    ended_.clear();
    return ended;
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woken = wake_.wait_for(lock, linger_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && running_ > core_) break;
    }
    --running_;
    if (!stopping_) ended_.push_back(std::this_thread::get_id());
  }

  const std::size_t core_;
  const std::size_t limit_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> ended_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// Runs the App on the worker pool and resumes the awaiting coroutine on its own executor.
template <typename Token>
auto async_run_app(ElasticPool& pool, const App& app, Request& request, Token&& token) {
  return asio::async_initiate<Token, void(Response)>(
      [&pool, &app, &request](auto handler) {
        // std::function needs a copyable callable: the handler travels in a shared box.
        auto box = std::make_shared<decltype(handler)>(std::move(handler));
        pool.post([&app, &request, box] {
          request.worker_started = std::chrono::steady_clock::now();
          Response response = call_app(app, request);
          auto executor = asio::get_associated_executor(*box);
          asio::dispatch(executor, [box, response = std::move(response)]() mutable {
            std::move(*box)(std::move(response));
          });
        });
      },
      token);
}

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  std::string_view target = message.target();
  auto question = target.find('?');
  request.full_path = std::string(target.substr(0, question));
  request.path = request.full_path;
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  return request;
}

// Whether an answer with this status carries a body at all.
bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// A header the server writes itself: how the body is framed and whether the connection stays
// open are the server's to say, whatever a handler put in.
bool framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection");
}

// An answer's head as it goes on the wire: the status line, the handler's headers in their order
// (one that could split the answer is dropped rather than sent), whether the connection stays
// open, and the body's length when the status carries one. Written straight into one buffer:
// the HTTP library's message and serializer cost a health request as much as its handler did.
std::string answer_head(const Response& response, unsigned version, bool keep_alive, std::size_t body_bytes) {
  const auto status = static_cast<unsigned>(response.status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  std::size_t room = 64 + reason.size();
  for (const auto& [name, value] : response.headers.all()) room += name.size() + value.size() + 4;
  std::string head;
  head.reserve(room);
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  const char digits[3] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                          static_cast<char>('0' + status % 10)};
  head.append(digits, 3);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [name, value] : response.headers.all()) {
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value) || framing_header(name)) continue;
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (version == 10 && keep_alive) head += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) head += "Connection: close\r\n";
  if (has_body(response.status)) {
    head += "Content-Length: ";
    head += fmt::format_int(body_bytes).c_str();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Bytes of request bodies being read, across all connections; released with the request.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }

  // Takes `bytes` from `total` unless that would pass `limit`.
  bool take(std::atomic<std::size_t>& total, std::size_t bytes, std::size_t limit) {
    std::size_t held = total.load();
    do {
      if (bytes > limit || held > limit - bytes) return false;
    } while (!total.compare_exchange_weak(held, held + bytes));
    total_ = &total;
    bytes_ = bytes;
    return true;
  }
  void release() {
    if (total_) total_->fetch_sub(bytes_);
    total_ = nullptr;
    bytes_ = 0;
  }

 private:
  std::atomic<std::size_t>* total_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace

std::size_t default_network_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

// --- Listener --------------------------------------------------------------------------------

BoundListener::BoundListener(BoundListener&& other) noexcept
    : fd(other.fd), port(other.port), ipv6_hold(other.ipv6_hold) {
  other.fd = -1;
  other.ipv6_hold = -1;
}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    close();
    fd = other.fd;
    port = other.port;
    ipv6_hold = other.ipv6_hold;
    other.fd = -1;
    other.ipv6_hold = -1;
  }
  return *this;
}

BoundListener::~BoundListener() { close(); }

void BoundListener::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (ipv6_hold >= 0) ::close(ipv6_hold);
  ipv6_hold = -1;
}

bool hold_ipv6_loopback(BoundListener& listener) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no IPv6 here (or none for this process): nothing to hold
  int on = 1;
  if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) != 0) {
    ::close(fd);
    return true;
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(listener.port);
  address.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(fd);
    // Only another socket at that address makes the port unsafe. Any other refusal (no ::1 on
    // this system, a policy against IPv6 binds) leaves nothing held, and trying other ports
    // would meet the same refusal.
    return error != EADDRINUSE;
  }
  if (listener.ipv6_hold >= 0) ::close(listener.ipv6_hold);
  listener.ipv6_hold = fd;
  return true;
}

Result<BoundListener> bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(QuorvaneError::io(os_error("socket")));
  BoundListener listener(fd, 0);
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    return fail(QuorvaneError::io(os_error("set SO_REUSEADDR")));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    return fail(QuorvaneError::io(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(error))));
  }
  if (::listen(fd, SOMAXCONN) != 0) return fail(QuorvaneError::io(os_error("listen")));
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return fail(QuorvaneError::io(os_error("read the bound address")));
  }
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(QuorvaneError::io(os_error("set non-blocking mode")));
  }
  listener.port = ntohs(bound.sin_port);
  return listener;
}

// --- Server ----------------------------------------------------------------------------------

// Where a connection stands. Waiting, Head and Body connections have no complete request in
// hand, and an Answer connection's client is not reading the answer it asked for (written in
// a moment to a client that reads it), so those are the ones shed when the server runs out of
// room. Busy ones have a request being answered.
enum class Phase { Waiting, Head, Body, Busy, Answer };

struct Connection {
  Connection(tcp::socket socket, uint32_t peer_) : stream(std::move(socket)), peer(peer_) {}
  beast::tcp_stream stream;
  // The client's IPv4 address, in host order.
  const uint32_t peer;
  // From a request's first byte until its answer is written; stop() leaves such a connection
  // to finish that answer.
  bool busy = false;
  // Set while a streamed body is written: ends it early.
  std::function<void()> interrupt;
  // Written on the connection's thread, read by the acceptor when it picks a connection to shed.
  std::atomic<Phase> phase{Phase::Waiting};
  std::atomic<std::chrono::steady_clock::rep> phase_since{std::chrono::steady_clock::now().time_since_epoch().count()};
  // Chosen to be shed; counted as gone by the acceptor until its session ends.
  std::atomic<bool> shed{false};
  // Read a large body or wrote a large answer (the connection's thread alone uses it).
  bool held_large = false;

  void enter(Phase next) {
    phase = next;
    phase_since = std::chrono::steady_clock::now().time_since_epoch().count();
  }
};

// What a streamed body's producer thread shares with its connection. The producer posts each
// piece to the connection's context, and only while the outlet is open: once the connection has
// finished with the stream, or the server has stopped, nothing more is posted, so a producer
// that outlives the server never touches it. Pieces, `finished` and `wake` belong to that context.
struct StreamOutlet {
  std::shared_ptr<BodyStream> body;
  std::mutex mutex;
  bool open = true;
  std::optional<asio::any_io_executor> executor;

  std::deque<std::string> pieces;
  bool finished = false;
  bool interrupted = false;
  asio::steady_timer* wake = nullptr;

  // Stops further posts and tells the producer to end. Safe to call more than once.
  void close() {
    {
      std::lock_guard lock(mutex);
      if (!open) return;
      open = false;
      executor.reset();
    }
    body->cancel();
  }
};

// A client that leaves during a streamed answer is otherwise noticed only when a write fails,
// which a quiet stream may not attempt for a long time. The socket is watched instead: the
// client's end of the connection (or an error) interrupts the stream at once. Bytes the client
// sends meanwhile end the watch; a streamed answer does not read them. `watching` turns false
// before the connection goes, so a late wake-up touches nothing.
asio::awaitable<void> watch_for_departure(tcp::socket& socket, std::shared_ptr<StreamOutlet> outlet,
                                          std::shared_ptr<bool> watching) {
  while (true) {
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
    if (!*watching || wait_error == asio::error::operation_aborted) co_return;
    if (!wait_error) {
      char probe;
      ssize_t got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got > 0) co_return;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    }
    outlet->interrupted = true;
    if (outlet->wake) outlet->wake->cancel();
    co_return;
  }
}

void start_producer(std::shared_ptr<StreamOutlet> outlet) {
  std::thread([outlet] {
    while (true) {
      std::optional<std::string> piece;
      try {
        piece = outlet->body->next();
      } catch (const std::exception& ex) {
        logging::warn("streamed body failed", {{"error", ex.what()}});
      }
      std::lock_guard lock(outlet->mutex);
      if (!outlet->open) return;
      bool end = !piece;
      asio::post(*outlet->executor, [outlet, piece = std::move(piece)]() mutable {
        if (piece) {
          outlet->pieces.push_back(std::move(*piece));
        } else {
          outlet->finished = true;
        }
        if (outlet->wake) outlet->wake->cancel();
      });
      if (end) return;
    }
  }).detach();
}

struct Server::Impl {
  Impl(App app_, ServerOptions options_)
      : options(std::move(options_)), app(std::move(app_)),
        workers(options.worker_threads, options.max_worker_threads, options.worker_linger), acceptor(ioc) {}

  ServerOptions options;
  App app;
  // One context per network thread, each run by that thread alone: a connection lives on one of
  // them from accept to close, so its reads, writes and inline answers never hop threads. The
  // first also holds the acceptor. The other lanes are declared first so that they outlive it:
  // an accept still pending in the first context at destruction holds a socket of another lane,
  // which must still exist when that operation is destroyed.
  std::vector<std::unique_ptr<asio::io_context>> lanes;
  asio::io_context ioc{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  std::size_t next_lane = 0;  // the acceptor's coroutine alone uses it
  std::size_t accept_turns = 0;  // likewise
  ElasticPool workers;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  // The [::1] address of the same port, held (never served) for as long as the server lives.
  BoundListener ipv6_hold;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  // Connections chosen to be shed whose sessions have not ended yet.
  std::size_t shedding = 0;
  // connections.size() - shedding, kept with them (under the mutex) for readers on every request,
  // which need no lock for it.
  std::atomic<std::size_t> open_count{0};
  // Open connections not chosen to be shed, by client address.
  std::unordered_map<uint32_t, std::size_t> peers;
  // Bytes reserved for request bodies being read (see BodyReservation).
  std::atomic<std::size_t> reserved_body_bytes{0};
  std::unordered_map<StreamOutlet*, std::weak_ptr<StreamOutlet>> outlets;
  bool stopped = false;

  asio::awaitable<void> accept_loop();
  asio::awaitable<std::tuple<boost::system::error_code, tcp::socket, uint32_t>> accept_close_on_exec(
      asio::io_context& lane);
  bool shed_one(std::optional<uint32_t> only_peer = std::nullopt);
  void forget_peer(uint32_t peer);  // with the mutex held
  std::size_t body_limit(const http::request_parser<http::string_body>& parser) const;
  bool near_limit() const;
  bool runs_inline(const Request& request) const;
  asio::awaitable<void> session(std::shared_ptr<Connection> connection);
  asio::awaitable<void> serve_requests(Connection& connection);
  asio::awaitable<bool> write_stream(Connection& connection, Response response, unsigned version);
  asio::awaitable<void> write_refusal(Connection& connection, http::status status, std::string text);
  asio::awaitable<boost::system::error_code> write_answer(Connection& connection, Response& response,
                                                          unsigned version, bool keep_alive);
  void close_idle_connections();
  void stop();
  void stop_once_body();
  std::once_flag stop_once;
};

// Picks the connection that has waited longest without a complete request (an idle keep-alive
// connection, or one that is silent or trickling its head or its body) and closes it, so that
// a client with a request gets its place. False when every connection is busy with a request.
bool Server::Impl::shed_one(std::optional<uint32_t> only_peer) {
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex);
    // A connection just accepted may have its request waiting in the socket already: only one
    // that has had a fair moment to send it is taken. Among one address's own connections the
    // oldest goes whatever its age: that address is making new ones faster than it uses them.
    auto oldest = (std::chrono::steady_clock::now() - (only_peer ? std::chrono::milliseconds(0) : kShedGrace))
                      .time_since_epoch()
                      .count();
    for (auto& [raw, weak] : connections) {
      auto connection = weak.lock();
      if (!connection || connection->shed) continue;
      if (only_peer && connection->peer != *only_peer) continue;
      Phase phase = connection->phase;
      if (phase == Phase::Busy) continue;
      auto since = connection->phase_since.load();
      if (since < oldest) {
        oldest = since;
        victim = std::move(connection);
      }
    }
    if (!victim) return false;
    victim->shed = true;
    ++shedding;
    open_count.store(connections.size() - shedding, std::memory_order_relaxed);
    forget_peer(victim->peer);
  }
  asio::post(victim->stream.get_executor(), [victim] {
    boost::system::error_code ignored;
    victim->stream.socket().cancel(ignored);
    victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  });
  return true;
}

void Server::Impl::forget_peer(uint32_t peer) {
  auto it = peers.find(peer);
  if (it != peers.end() && --it->second == 0) peers.erase(it);
}

// Bodies are bounded before they are read: a route that needs little (the open routes, where
// no token is needed to send) or none (a GET) takes at most small_body_limit, every other
// extract::kBodyLimit.
std::size_t Server::Impl::body_limit(const http::request_parser<http::string_body>& parser) const {
  const auto& message = parser.get();
  if (message.method() == http::verb::get || message.method() == http::verb::head) return options.small_body_limit;
  std::string_view target = message.target();
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& small : options.small_body_paths) {
    if (path == small) return options.small_body_limit;
  }
  return extract::kBodyLimit;
}

bool Server::Impl::near_limit() const {
  return open_count.load(std::memory_order_relaxed) * 4 >= options.max_connections * 3;
}

bool Server::Impl::runs_inline(const Request& request) const {
  for (const auto& path : options.inline_paths) {
    if (request.full_path == path) return true;
  }
  return false;
}

asio::awaitable<void> Server::Impl::accept_loop() {
  asio::steady_timer pause(ioc);
  while (!stopping) {
    std::size_t open;
    {
      std::lock_guard lock(mutex);
      open = connections.size() - shedding;
    }
    // At the limit a waiting connection makes room; when every connection has a request in
    // hand, further clients wait in the backlog until one closes.
    if (open >= options.max_connections && !shed_one()) {
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Taking a backlog without waiting, the loop lets this thread's own connections run now
    // and then.
    if (++accept_turns % 16 == 0) co_await asio::post(ioc, asio::use_awaitable);
    asio::io_context& lane = next_lane == 0 ? ioc : *lanes[next_lane - 1];
    next_lane = (next_lane + 1) % (lanes.size() + 1);
    auto [ec, socket, peer] = co_await accept_close_on_exec(lane);
    if (stopping || ec == asio::error::operation_aborted) co_return;
    if (ec == asio::error::would_block || ec == asio::error::interrupted || ec == asio::error::connection_aborted) {
      continue;
    }
    if (ec) {
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
        // Out of file descriptors: a waiting connection gives its own back.
        if (shed_one()) continue;
      }
      logging::warn("accepting a connection failed", {{"error", ec.message()}});
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    boost::system::error_code ignored;
    // One client address may hold only so many places; at that bound its own longest-waiting
    // connection makes room, and when none can, the newcomer is closed at once. (On loopback
    // most clients share 127.0.0.1, so the bound is generous; the total bound above holds too.)
    std::size_t from_peer = 0;
    {
      std::lock_guard lock(mutex);
      if (auto it = peers.find(peer); it != peers.end()) from_peer = it->second;
    }
    if (from_peer >= options.max_connections_per_peer && !shed_one(peer)) {
      socket.close(ignored);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ignored);
    // An answer is first written without waiting (see write_answer): a socket that cannot take
    // it all must say so rather than block the network thread.
    socket.non_blocking(true, ignored);
    auto connection = std::make_shared<Connection>(std::move(socket), peer);
    {
      std::lock_guard lock(mutex);
      connections.emplace(connection.get(), connection);
      open_count.store(connections.size() - shedding, std::memory_order_relaxed);
      ++peers[peer];
    }
    auto executor = connection->stream.get_executor();
    asio::co_spawn(executor, session(std::move(connection)), asio::detached);
  }
}

// The next connection, its socket close-on-exec from the start: the acceptor's own accept leaves
// the flag off, and a child started meanwhile (the MCP server) would hold the connection open
// after we close it, so its client would wait for an answer forever.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket, uint32_t>> Server::Impl::accept_close_on_exec(
    asio::io_context& lane) {
  tcp::socket socket(lane);
  sockaddr_in peer{};
  socklen_t length = sizeof(peer);
  // A crowd fills the backlog: take what is there before waiting for more.
  int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    auto [wait_error] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
    if (wait_error) co_return std::tuple{wait_error, std::move(socket), uint32_t{0}};
    length = sizeof(peer);
    fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }
  if (fd < 0) {
    co_return std::tuple{boost::system::error_code(errno, boost::system::system_category()), std::move(socket),
                         uint32_t{0}};
  }
  boost::system::error_code assigned;
  socket.assign(tcp::v4(), fd, assigned);
  if (assigned) ::close(fd);
  co_return std::tuple{assigned, std::move(socket), static_cast<uint32_t>(ntohl(peer.sin_addr.s_addr))};
}

asio::awaitable<void> Server::Impl::session(std::shared_ptr<Connection> connection) {
  try {
    co_await serve_requests(*connection);
  } catch (const std::exception& ex) {
    logging::warn("connection ended by an error", {{"error", ex.what()}});
  }
  boost::system::error_code ignored;
  connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  connection->stream.socket().close(ignored);
  {
    std::lock_guard lock(mutex);
    connections.erase(connection.get());
    if (connection->shed) {
      --shedding;
    } else {
      forget_peer(connection->peer);
    }
    open_count.store(connections.size() - shedding, std::memory_order_relaxed);
  }
  // What a crowd of connections held (their buffers, bodies and coroutine frames) goes back to
  // the system at the next quiet moment rather than staying with the process.
  if (connection->shed || connection->held_large) owe_heap_walk();
  changed.notify_all();
}

asio::awaitable<void> Server::Impl::write_refusal(Connection& connection, http::status status, std::string text) {
  Response refusal = Response::text(static_cast<int>(status), std::move(text));
  co_await write_answer(connection, refusal, 11, false);
}

// Writes the answer's head and body (its shared bytes when it has them) in one go, within
// write_timeout. The response must stay alive until this completes.
asio::awaitable<boost::system::error_code> Server::Impl::write_answer(Connection& connection, Response& response,
                                                                      unsigned version, bool keep_alive) {
  // A status outside what HTTP can carry is a handler fault, not something to send.
  if (response.status < 100 || response.status > 999) response = Response::empty(500);
  const std::string_view body = has_body(response.status) ? response.content() : std::string_view();
  const std::string head = answer_head(response, version, keep_alive, body.size());
  const std::array<asio::const_buffer, 2> pieces{asio::buffer(head), asio::buffer(body.data(), body.size())};
  // Most answers fit the socket's buffer at once: they are written right here, without a turn
  // of the event loop; what does not fit is written as the client reads, within write_timeout.
  boost::system::error_code error;
  std::size_t written = connection.stream.socket().write_some(pieces, error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    error = {};
    written = 0;
  }
  if (error || written == head.size() + body.size()) co_return error;
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(pieces);
  rest.consume(written);
  connection.stream.expires_after(options.write_timeout);
  std::tie(error, std::ignore) = co_await asio::async_write(connection.stream, rest, kTuple);
  co_return error;
}

asio::awaitable<void> Server::Impl::serve_requests(Connection& connection) {
  beast::flat_buffer buffer;
  bool first = true;
  while (!stopping) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The body limit is applied below, after the header: an oversized declared length is then
    // answered 413 rather than failing the header read.
    parser.body_limit(boost::none);

    connection.busy = false;
    connection.enter(Phase::Waiting);
    // A new connection has head_timeout from its opening for its whole first head. Between
    // requests a kept-alive connection may stay silent for the keep-alive time (far less when
    // the server is near its connection limit); once a request begins, its head gets
    // head_timeout, and its body then body_timeout.
    if (first) {
      connection.stream.expires_after(options.head_timeout);
    } else if (buffer.size() == 0) {
      connection.stream.expires_after(near_limit() ? options.busy_keep_alive_timeout : options.keep_alive_timeout);
    }
    if (buffer.size() == 0) {
      auto [wait_error, got] = co_await connection.stream.async_read_some(buffer.prepare(4096), kTuple);
      if (wait_error) co_return;
      buffer.commit(got);
    }
    connection.enter(Phase::Head);
    // A head nearly always arrives whole in one read: it is parsed right here, and only the rest
    // of one that has not is waited for (a wait the event loop, its timer and the parser's
    // reading loop cost every request otherwise).
    boost::system::error_code header_error;
    buffer.consume(parser.put(buffer.data(), header_error));
    if (!header_error && !parser.is_header_done()) header_error = http::error::need_more;
    if (header_error == http::error::need_more) {
      if (!first) connection.stream.expires_after(options.head_timeout);
      std::tie(header_error, std::ignore) = co_await http::async_read_header(connection.stream, buffer, parser, kTuple);
    }
    first = false;
    if (header_error) {
      if (header_error == http::error::header_limit) {
        co_await write_refusal(connection, http::status::request_header_fields_too_large, "Request header too large");
      } else if (malformed(header_error)) {
        co_await write_refusal(connection, http::status::bad_request, "Malformed request");
      }
      co_return;  // closed, timed out, or refused
    }
    connection.busy = true;
    connection.enter(Phase::Body);

    bool over_limit = false;
    const std::size_t limit = body_limit(parser);
    BodyReservation reservation;
    if (auto length = parser.content_length(); length && *length > limit) {
      over_limit = true;
    } else if (!parser.is_done()) {
      // The body's room is taken before it is read (the reader reserves a declared length at
      // once), within a bound for all connections together.
      const std::size_t room = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : limit;
      if (!reservation.take(reserved_body_bytes, room, options.body_bytes_limit)) {
        co_await write_refusal(connection, http::status::service_unavailable, "Server busy: try again shortly");
        co_return;
      }
      if (room >= kLargeBytes) connection.held_large = true;
      auto expect = parser.get()[http::field::expect];
      if (iequals(expect, "100-continue")) {
        http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
        connection.stream.expires_after(options.write_timeout);
        auto [continue_error, continue_bytes] = co_await http::async_write(connection.stream, proceed, kTuple);
        if (continue_error) co_return;
      }
      parser.body_limit(limit);
      connection.stream.expires_after(options.body_timeout);
      auto [body_error, body_bytes] = co_await http::async_read(connection.stream, buffer, parser, kTuple);
      if (body_error == http::error::body_limit) {
        over_limit = true;
      } else if (body_error) {
        if (malformed(body_error)) {
          co_await write_refusal(connection, http::status::bad_request, "Malformed request body");
        }
        co_return;
      }
    }

    const auto& message = parser.get();
    // Until its answer is written: the allocator's walk over every heap waits for a quiet moment.
    std::optional<ServingRequest> serving(std::in_place);
    Request request = to_request(message);
    request.received = std::chrono::steady_clock::now();
    if (over_limit) {
      request.body_over_limit = true;
    } else {
      request.body = std::move(parser.get().body());
    }
    bool keep_alive = message.keep_alive() && !over_limit;
    unsigned version = message.version() == 10 ? 10 : 11;

    connection.enter(Phase::Busy);
    // Inline routes run here first, without the hop to a worker and back (health is answered
    // whatever the workers wait for); one that would have to wait asks for a worker.
    // (A plain if: GCC 12 mishandles co_await inside a conditional expression.)
    Response response;
    bool on_worker = !runs_inline(request);
    if (!on_worker) {
      request.on_network_thread = true;
      response = call_app(app, request);
      request.on_network_thread = false;
      on_worker = response.retry_on_worker;
      if (on_worker) request.inline_ended = std::chrono::steady_clock::now();
    }
    if (on_worker) {
      response = co_await async_run_app(workers, app, request, asio::use_awaitable);
      // Only a request run on a network thread may ask for a worker.
      if (response.retry_on_worker) response = Response::empty(500);
    }

    if (response.stream) {
      serving.reset();  // a stream may stay open for as long as its client listens
      co_await write_stream(connection, std::move(response), version);
      co_return;
    }
    keep_alive = keep_alive && !stopping;
    reservation.release();
    request.body = {};
    connection.enter(Phase::Answer);
    if (!response.shared_body && response.body.size() >= kLargeBytes) connection.held_large = true;
    const boost::system::error_code write_error = co_await write_answer(connection, response, version, keep_alive);
    response = {};
    serving.reset();
    connection.busy = false;
    if (write_error || !keep_alive) {
      // A body past a small route's bound comes from no client of ours (the hook client and the
      // page send a few hundred bytes there): its connection closes at once, rather than have
      // the network threads read megabytes from each of a crowd of such connections.
      if (over_limit && !write_error && limit >= extract::kBodyLimit) {
        // Read and drop what the client still sends, briefly, so that closing does not reset
        // the connection before it has read the answer.
        boost::system::error_code ignored;
        connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        connection.stream.expires_after(std::chrono::milliseconds(1000));
        // One scratch buffer per thread serves every draining connection: what is read is dropped.
        thread_local std::array<char, 64 * 1024> sink;
        std::size_t drained = 0;
        while (drained < 4 * extract::kBodyLimit) {
          auto [drain_error, n] = co_await connection.stream.async_read_some(asio::buffer(sink), kTuple);
          if (drain_error) break;
          drained += n;
        }
      }
      co_return;
    }
    // The thread's other connections take their turn before this one reads its next request,
    // which by then has usually arrived: read at once, the answer barely sent, the socket would
    // nearly always be found empty and read again after the wait, a call more every request.
    co_await asio::post(connection.stream.get_executor(), asio::use_awaitable);
  }
}

// Writes a streamed body as its pieces come (chunked for HTTP/1.1, raw until close for 1.0);
// the connection closes afterwards. False when the client went away first.
asio::awaitable<bool> Server::Impl::write_stream(Connection& connection, Response response, unsigned version) {
  auto outlet = std::make_shared<StreamOutlet>();
  outlet->body = std::move(response.stream);
  outlet->executor = connection.stream.get_executor();
  {
    std::lock_guard lock(mutex);
    outlets.emplace(outlet.get(), outlet);
  }
  auto begin = std::chrono::steady_clock::now();

  http::response<http::empty_body> head;
  head.version(version);
  head.result(static_cast<unsigned>(response.status < 100 || response.status > 999 ? 500 : response.status));
  for (auto& [name, value] : response.headers.all()) {
    if (name.empty() || !safe_header_text(name) || !safe_header_text(value)) continue;
    head.insert(name, value);
  }
  head.keep_alive(false);
  bool chunked = version != 10;
  if (chunked) head.chunked(true);

  bool delivered = false;
  http::response_serializer<http::empty_body> serializer(head);
  connection.stream.expires_after(options.write_timeout);
  auto [head_error, head_bytes] = co_await http::async_write_header(connection.stream, serializer, kTuple);
  if (!head_error && !stopping) {
    start_producer(outlet);
    asio::steady_timer wake(connection.stream.get_executor());
    outlet->wake = &wake;
    connection.interrupt = [&wake, outlet] {
      outlet->interrupted = true;
      wake.cancel();
    };
    connection.busy = false;  // stop() ends a stream rather than wait for it
    auto watching = std::make_shared<bool>(true);
    asio::co_spawn(connection.stream.get_executor(),
                   watch_for_departure(connection.stream.socket(), outlet, watching), asio::detached);
    while (true) {
      if (!outlet->pieces.empty()) {
        std::string piece = std::move(outlet->pieces.front());
        outlet->pieces.pop_front();
        if (piece.empty()) continue;  // an empty chunk would end the body
        connection.stream.expires_after(options.write_timeout);
        boost::system::error_code write_error;
        if (chunked) {
          std::tie(write_error, std::ignore) =
              co_await asio::async_write(connection.stream, http::make_chunk(asio::buffer(piece)), kTuple);
        } else {
          std::tie(write_error, std::ignore) = co_await asio::async_write(connection.stream, asio::buffer(piece), kTuple);
        }
        if (write_error) break;
        continue;
      }
      if (outlet->finished) {
        if (chunked) {
          connection.stream.expires_after(options.write_timeout);
          auto [last_error, last_bytes] = co_await asio::async_write(connection.stream, http::make_chunk_last(), kTuple);
          delivered = !last_error;
        } else {
          delivered = true;
        }
        break;
      }
      if (outlet->interrupted || stopping) break;
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(kTuple);
    }
    *watching = false;
    outlet->wake = nullptr;
    connection.interrupt = nullptr;
  }
  outlet->close();
  {
    std::lock_guard lock(mutex);
    outlets.erase(outlet.get());
  }
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
  logging::emit(logging::target::http, logging::Level::Debug, "end of stream",
                {{"stream_duration", std::round(elapsed * 1000.0) / 1000.0}, {"complete", delivered}});
  co_return delivered;
}

void Server::Impl::close_idle_connections() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : connections) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->stream.get_executor(), [connection] {
      if (connection->interrupt) {
        connection->interrupt();
        return;
      }
      if (connection->busy) return;
      boost::system::error_code ignored;
      connection->stream.socket().cancel(ignored);
      connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }
}

void Server::Impl::stop() {
  // A second caller waits until the first has finished.
  std::call_once(stop_once, [this] { stop_once_body(); });
}

void Server::Impl::stop_once_body() {
  stopping = true;
  // The listener is closed before stop() goes on, so no connection is taken after it returns.
  auto closed = std::make_shared<std::promise<void>>();
  auto closed_future = closed->get_future();
  asio::post(ioc, [this, closed] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    close_idle_connections();
    closed->set_value();
  });
  closed_future.wait_for(options.stop_timeout);
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, options.stop_timeout, [this] { return connections.empty(); });
  }
  keep_running.clear();
  ioc.stop();
  for (auto& lane : lanes) lane->stop();
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);  // in case the network threads had already ended
  workers.join();
  // Streams whose connection never finished: their producers must post nothing from now on.
  std::vector<std::shared_ptr<StreamOutlet>> open_outlets;
  {
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : outlets) {
      if (auto outlet = weak.lock()) open_outlets.push_back(std::move(outlet));
    }
    outlets.clear();
  }
  for (auto& outlet : open_outlets) outlet->close();
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  changed.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->stop();
}

Result<std::unique_ptr<Server>> Server::start(BoundListener listener, App app, ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(app), options);
  boost::system::error_code ec;
  impl->acceptor.assign(tcp::v4(), listener.fd, ec);
  if (ec) return fail(QuorvaneError::io(fmt::format("adopt the listener: {}", ec.message())));
  listener.fd = -1;  // the acceptor owns it now
  impl->ipv6_hold.ipv6_hold = std::exchange(listener.ipv6_hold, -1);
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(QuorvaneError::io(fmt::format("read the listener's address: {}", ec.message())));
  impl->port = local.port();

  asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
  std::size_t threads = std::max<std::size_t>(1, options.network_threads);
  impl->keep_running.push_back(asio::make_work_guard(impl->ioc));
  for (std::size_t i = 1; i < threads; ++i) {
    impl->lanes.push_back(std::make_unique<asio::io_context>(1));
    impl->keep_running.push_back(asio::make_work_guard(*impl->lanes.back()));
  }
  impl->threads.emplace_back([raw = impl.get()] { raw->ioc.run(); });
  for (auto& lane : impl->lanes) {
    impl->threads.emplace_back([context = lane.get()] { context->run(); });
  }
  logging::info("API server accepting connections", {{"local_addr", fmt::format("127.0.0.1:{}", impl->port)}});
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }

void Server::stop() { impl_->stop(); }

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait(lock, [this] { return impl_->stopped; });
}

}  // namespace quorvane::api::server
