#include "api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "api/extract.h"
#include "api/handlers/shell_bridge.h"
#include "api/router.h"
#include "api/routes.h"
#include "app/state.h"
#include "core/free_memory.h"
#include "support/log_capture.h"
#include "support/proc_files.h"
#include "support/test_state.h"

namespace quorvane::api::server {
namespace {

using namespace std::chrono_literals;

// A blocking loopback client speaking just enough HTTP/1.1 for these tests.
class Client {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.1 when none).
  explicit Client(uint16_t port, const char* from = nullptr, int receive_buffer = 0) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    if (from) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &source.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0) return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  bool send_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Reads one answer (Content-Length bodies only); none when the connection closed or stayed
  // silent for `wait`.
  std::optional<Answer> read_answer(std::chrono::milliseconds wait = 5000ms) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(wait)) return std::nullopt;
    }
    Answer answer;
    answer.head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    answer.status = std::stoi(answer.head.substr(9, 3));
    std::size_t length = 0;
    std::string lower = answer.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lower.find("content-length: "); at != std::string::npos) length = std::stoul(lower.substr(at + 16));
    while (buffer_.size() < length) {
      if (!fill(wait)) return std::nullopt;
    }
    answer.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return answer;
  }

  std::optional<Answer> get(std::string_view path, std::string extra_headers = {}) {
    if (!send_all(fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path, host(), extra_headers))) return std::nullopt;
    return read_answer();
  }

  // Everything until the server closes the connection (or `wait` passes).
  std::string read_until_closed(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char scratch[4096];
      ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
      if (n <= 0) break;
      buffer_.append(scratch, static_cast<std::size_t>(n));
    }
    return std::exchange(buffer_, {});
  }

  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  // True when the server closed the connection (end of stream or reset) within `wait`.
  bool closed_by_peer(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char scratch[4096];
      ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool fill(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char scratch[65536];
    ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
    if (n <= 0) return false;
    buffer_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

TEST(BindLoopbackTest, BindsTheLoopbackAddressWithAnAssignedPort) {
  auto first = bind_loopback();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = bind_loopback();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(first->port, 0);
  EXPECT_NE(first->port, second->port);

  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ASSERT_EQ(::getsockname(first->fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(bound.sin_port), first->port);

  // The listener closes with its owner.
  int fd = first->fd;
  first->close();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

// The real application served on a real socket.
class ServedAppTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}, std::vector<router::Family> extra = {}) {
    auto listener = bind_loopback();
    ASSERT_TRUE(listener.has_value());
    port = listener->port;
    test_state.state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
    auto started =
        Server::start(std::move(*listener), routes::build_router(test_state.state, std::move(extra)), options);
    ASSERT_TRUE(started.has_value()) << started.error().display();
    server = std::move(*started);
  }

  quorvane::testing::LogCapture logs;
  quorvane::testing::TestState test_state;
  uint16_t port = 0;
  std::unique_ptr<Server> server;
};

TEST_F(ServedAppTest, ServesHealthWithKeepAliveAndStopsCleanly) {
  start();
  EXPECT_EQ(server->port(), port);
  EXPECT_TRUE(logs.contains("API server accepting connections"));
  Client client(port);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 3; ++i) {
    auto answer = client.get("/api/v1/health");
    ASSERT_TRUE(answer.has_value()) << "request " << i;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"status":"ok"})");
  }
  // Pipelined requests are answered in order on the same connection.
  ASSERT_TRUE(client.send_all(fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: {0}\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nHost: {0}\r\n\r\n",
                                          client.host())));
  EXPECT_EQ(client.read_answer()->status, 200);
  EXPECT_EQ(client.read_answer()->status, 404);

  // stop() closes the idle keep-alive connection and returns promptly.
  auto begin = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(client.closed_by_peer(1s));
  Client late(port);
  EXPECT_FALSE(late.connected());
  server->stop();  // idempotent
  server->wait();
}

TEST_F(ServedAppTest, RefusesForeignHostsAndBadRequestsOnTheWire) {
  start();
  Client client(port);
  ASSERT_TRUE(client.send_all("GET /api/v1/health HTTP/1.1\r\nHost: attacker.example\r\n\r\n"));
  EXPECT_EQ(client.read_answer()->status, 403);
  // HTTP/1.0 without a Host is refused the same way.
  Client old(port);
  ASSERT_TRUE(old.send_all("GET /hook/pre-tool-use HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.read_answer()->status, 403);

  Client garbage(port);
  ASSERT_TRUE(garbage.send_all("NOT HTTP AT ALL\r\n\r\n"));
  auto refused = garbage.read_answer();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(garbage.closed_by_peer(2s));
}

TEST_F(ServedAppTest, OversizedHeadersAndBodiesAreRefused) {
  ServerOptions options;
  options.header_limit = 8 * 1024;
  start(options);

  Client big_header(port);
  ASSERT_TRUE(big_header.send_all(fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: {}\r\nX-Big: {}\r\n\r\n",
                                              big_header.host(), std::string(16 * 1024, 'x'))));
  auto refused = big_header.read_answer();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 431);

  // One byte over 2 MiB, sent in full: 413 from the application, then the connection closes.
  Client big_body(port);
  std::size_t length = extract::kBodyLimit + 1;
  ASSERT_TRUE(big_body.send_all(fmt::format(
      "POST /hook/session-start HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "X-Quorvane-Hook-Token: {}\r\n\r\n",
      big_body.host(), length, test_state.state->hook_secret)));
  big_body.send_all(std::string(length, ' '));
  auto too_large = big_body.read_answer();
  ASSERT_TRUE(too_large.has_value());
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(too_large->body, extract::kBodyTooLarge);
  EXPECT_TRUE(big_body.closed_by_peer(3s));

  // The same size in chunks is caught while reading.
  Client chunked(port);
  ASSERT_TRUE(chunked.send_all(fmt::format(
      "POST /hook/session-start HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\nX-Quorvane-Hook-Token: {}\r\n\r\n",
      chunked.host(), test_state.state->hook_secret)));
  std::string chunk(64 * 1024, ' ');
  for (std::size_t sent = 0; sent <= extract::kBodyLimit; sent += chunk.size()) {
    if (!chunked.send_all(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk))) break;
  }
  chunked.send_all("0\r\n\r\n");
  auto chunked_answer = chunked.read_answer();
  ASSERT_TRUE(chunked_answer.has_value());
  EXPECT_EQ(chunked_answer->status, 413);

  // Expect: 100-continue with an acceptable length gets the go-ahead, then the answer.
  Client expecting(port);
  ASSERT_TRUE(expecting.send_all(fmt::format(
      "POST /hook/session-start HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Expect: 100-continue\r\nX-Quorvane-Hook-Token: {}\r\n\r\n",
      expecting.host(), test_state.state->hook_secret)));
  auto proceed = expecting.read_answer();
  ASSERT_TRUE(proceed.has_value());
  EXPECT_EQ(proceed->status, 100);
  ASSERT_TRUE(expecting.send_all("{}"));
  // The body reached the handler's reader, which misses project_id.
  EXPECT_EQ(expecting.read_answer()->status, 422);
}

// A head is answered whether it arrives whole or in pieces, and refused past the header limit
// whether the limit is passed in its first piece or a later one.
TEST_F(ServedAppTest, HeadsAreReadWholeOrInPieces) {
  ServerOptions options;
  options.header_limit = 1024;
  start(options);
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  const std::string wide(600, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    int status;
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /api/v1/health HTTP/1.1\r\n" + host + "\r\n"}, 200},
      {"split in the request line", {"GET /api/v1/hea", "lth HTTP/1.1\r\n" + host + "\r\n"}, 200},
      {"split before the blank line", {"GET /api/v1/health HTTP/1.1\r\n" + host, "\r\n"}, 200},
      {"over the limit at once", {"GET /api/v1/health HTTP/1.1\r\n" + host + "X-A: " + wide + wide + "\r\n\r\n"}, 431},
      {"over the limit in its second piece",
       {"GET /api/v1/health HTTP/1.1\r\n" + host + "X-A: " + wide, "\r\nX-B: " + wide + "\r\n\r\n"},
       431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    for (const auto& piece : c.pieces) {
      ASSERT_TRUE(client.send_all(piece));
      std::this_thread::sleep_for(20ms);  // so that each piece is read apart
    }
    auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, R"({"status":"ok"})");
      // The connection goes on to its next request.
      auto next = client.get("/api/v1/health");
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
    } else {
      EXPECT_TRUE(client.closed_by_peer(2s));
    }
  }
}

TEST_F(ServedAppTest, SilentAndTruncatedConnectionsAreClosed) {
  ServerOptions options;
  options.head_timeout = 200ms;
  options.body_timeout = 200ms;
  start(options);

  Client silent(port);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_by_peer(3s));

  // A head trickled a byte at a time never completes: the deadline counts from the opening, not
  // from the last byte.
  Client trickling(port);
  const std::string head = fmt::format("GET /api/v1/health HTTP/1.1\r\nHost: {}\r\n", trickling.host());
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (char c : head) {
    if (!trickling.send_all(std::string_view(&c, 1))) {
      closed = true;
      break;
    }
    if (trickling.closed_by_peer(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed || trickling.closed_by_peer(3s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);

  Client truncated(port);
  ASSERT_TRUE(truncated.send_all(fmt::format(
      "POST /hook/session-start HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{{",
      truncated.host())));
  EXPECT_TRUE(truncated.closed_by_peer(3s));

  // The server is still answering.
  Client after(port);
  EXPECT_EQ(after.get("/api/v1/health")->status, 200);
}

// Health needs no database: it must answer at once while requests wait for a long write of the
// main database, and those requests are all answered once the write ends.
TEST_F(ServedAppTest, HealthAnswersWhileRequestsWaitForTheDatabase) {
  start();
  constexpr int kWaiting = 10;
  std::vector<std::unique_ptr<Client>> waiting;
  {
    auto held = test_state.state->db->lock();  // the long write
    for (int i = 0; i < kWaiting; ++i) {
      waiting.push_back(std::make_unique<Client>(port));
      ASSERT_TRUE(waiting.back()->send_all(fmt::format(
          "GET /api/v1/internal/projects HTTP/1.1\r\nHost: {}\r\nX-Quorvane-Local-Token: {}\r\n\r\n",
          waiting.back()->host(), test_state.state->local_api_token)));
    }
    std::this_thread::sleep_for(100ms);  // the requests reach the lock

    for (int probe = 0; probe < 3; ++probe) {
      Client health(port);
      const auto began = std::chrono::steady_clock::now();
      auto answer = health.get("/api/v1/health");
      const auto took = std::chrono::steady_clock::now() - began;
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200);
      EXPECT_LT(took, 100ms) << "health waited for the database";
    }
  }
  for (auto& client : waiting) {
    auto answer = client->read_answer(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
}

// Requests that block in their handler take threads of their own: the pool grows past its
// core size, so another request still finds a thread.
TEST_F(ServedAppTest, AnInlineRouteThatWouldWaitRunsAgainOnAWorker) {
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> runs;  // path, on a network thread
  Handler record = [&](const app::StateHandle&, Request& request) {
    {
      std::lock_guard lock(mutex);
      runs.emplace_back(request.full_path, request.on_network_thread);
    }
    if (request.full_path == "/wait" && request.on_network_thread) return Response::run_on_worker();
    if (request.full_path == "/always") return Response::run_on_worker();
    return Response::text(200, request.on_network_thread ? "network" : "worker");
  };
  ServerOptions options;
  options.inline_paths = {"/api/v1/health", "/wait", "/quick", "/always"};
  start(options, {router::Family{"t", "", {}, {{"GET", "/wait", "t::wait", record},
                                               {"GET", "/quick", "t::quick", record},
                                               {"GET", "/always", "t::always", record},
                                               {"GET", "/elsewhere", "t::elsewhere", record}}}});
  Client client(port);
  const std::vector<std::tuple<std::string, int, std::string, std::vector<bool>>> cases = {
      {"/wait", 200, "worker", {true, false}},  // asked for a worker: run again there
      {"/quick", 200, "network", {true}},       // answered where it first ran
      {"/elsewhere", 200, "worker", {false}},   // not inline: straight to a worker
      {"/always", 500, "", {true, false}},      // a worker cannot ask for a worker
  };
  for (const auto& [path, status, body, expected_runs] : cases) {
    {
      std::lock_guard lock(mutex);
      runs.clear();
    }
    auto answer = client.get(path);
    ASSERT_TRUE(answer.has_value()) << path;
    EXPECT_EQ(answer->status, status) << path;
    if (status == 200) { EXPECT_EQ(answer->body, body) << path; }
    std::vector<bool> seen;
    for (const auto& [run_path, on_network] : runs) seen.push_back(on_network);
    EXPECT_EQ(seen, expected_runs) << path;
  }
  // A request that ran twice is logged once, when answered.
  std::size_t finished = 0;
  for (const auto& record : logs.find("finished processing request")) {
    for (const auto& span : record.spans) {
      for (const auto& field : span.fields) {
        if (field.name == "uri" && field.value == "/wait") ++finished;
      }
    }
  }
  EXPECT_EQ(finished, 1u);
}

TEST(ServerTest, BlockedHandlersDoNotTakeEveryWorker) {
  quorvane::testing::LogCapture logs;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> blocked{0};
  App app = [&](Request& request) {
    if (request.full_path == "/blocked") {
      ++blocked;
      std::unique_lock lock(mutex);
      released_cv.wait(lock, [&] { return released; });
    }
    return Response::text(200, request.full_path);
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  ServerOptions options;
  options.worker_threads = 2;
  options.max_worker_threads = 32;
  auto server = Server::start(std::move(*listener), app, options);
  ASSERT_TRUE(server.has_value());

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->send_all("GET /blocked HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int spin = 0; spin < 500 && blocked.load() < 12; ++spin) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(blocked.load(), 12) << "blocked requests waited for a worker";

  Client other(port);
  auto answer = other.get("/other");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "/other");

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  for (auto& client : clients) EXPECT_EQ(client->read_answer()->body, "/blocked");
}

// Every descriptor the server opens is close-on-exec, so a program the application starts holds
// none of its connections.
TEST_F(ServedAppTest, AcceptedConnectionsAreCloseOnExec) {
  start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    auto answer = clients.back()->get("/api/v1/health");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200);
  }
  int sockets = 0;
  for (const auto& [fd, target] : quorvane::testing::open_descriptors(0)) {
    if (!target.starts_with("socket:")) continue;
    ++sockets;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed since it was listed
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  // The listener, the clients' four ends and the server's four at least.
  EXPECT_GE(sockets, 9);
}

// Connections that open and say nothing (no token needed to do so) must not keep the API away
// from others: at the connection limit the longest-silent one makes room, health answers
// promptly, and every silent one is closed at its head deadline.
TEST_F(ServedAppTest, SilentConnectionsBeyondTheLimitNeitherStallHealthNorStay) {
  ServerOptions options;
  options.max_connections = 100;
  options.head_timeout = 1500ms;
  start(options);

  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 110; ++i) {
    silent.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(silent.back()->connected());
  }
  std::this_thread::sleep_for(200ms);

  Client health(port);
  const auto began = std::chrono::steady_clock::now();
  auto answer = health.get("/api/v1/health");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);

  int closed = 0;
  for (auto& client : silent) closed += client->closed_by_peer(3s) ? 1 : 0;
  EXPECT_EQ(closed, 110);
  // The server answers as before once they are gone.
  Client again(port);
  auto later = again.get("/api/v1/health");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status, 200);
}

// Connections that send a request head and then trickle its body (no token needed to do so
// either) must not keep the API away from others: at the connection limit the one trickling
// longest makes room, health answers promptly, and every trickler is closed at its body
// deadline however steadily it sends.
TEST_F(ServedAppTest, TricklingBodiesBeyondTheLimitNeitherStallHealthNorStay) {
  ServerOptions options;
  options.max_connections = 100;
  options.body_timeout = 2500ms;
  start(options);

  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < 110; ++i) {
    tricklers.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(tricklers.back()->connected());
    ASSERT_TRUE(tricklers.back()->send_all(fmt::format(
        "POST /api/v1/internal/project HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\n\r\n{{",
        tricklers.back()->host())));
  }
  std::atomic<bool> trickling{true};
  std::thread feeder([&] {
    while (trickling) {
      for (auto& client : tricklers) (void)client->send_all(" ");
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);

  Client health(port);
  const auto began = std::chrono::steady_clock::now();
  auto answer = health.get("/api/v1/health");
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_LT(waited, 1s);

  int closed = 0;
  for (auto& client : tricklers) closed += client->closed_by_peer(5s) ? 1 : 0;
  trickling = false;
  feeder.join();
  EXPECT_EQ(closed, 110);
  Client again(port);
  auto later = again.get("/api/v1/health");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status, 200);
}

// A body is bounded by what its route takes before any of it is read: GET and HEAD requests and
// the open routes (anyone on the machine may call them) take a few kilobytes, the others 2 MiB.
// The answer comes while the body has not been sent at all.
TEST_F(ServedAppTest, BodiesAreBoundedByTheirRouteBeforeTheyAreRead) {
  start({}, handlers::shell_bridge::families({}));
  struct Case {
    std::string method;
    std::string path;
    std::size_t length;
    int refused;  // the status answered without the body; 0: the body is awaited
  };
  const std::size_t small = ServerOptions{}.small_body_limit;
  const Case cases[] = {
      {"POST", "/hook/challenge", 2 * 1024 * 1024 - 1, 413},
      {"POST", "/hook/challenge", small + 1, 413},
      {"POST", "/__shell/session/challenge", small + 1, 413},
      {"POST", "/__shell/session", small + 1, 413},
      {"POST", "/hook/challenge?x=1", small + 1, 413},
      {"GET", "/api/v1/health", small + 1, 413},
      {"POST", "/hook/challenge", small, 0},
      {"POST", "/api/v1/internal/project", small + 1, 0},
      // The token is asked for first; the body is never read either way.
      {"POST", "/api/v1/internal/project", extract::kBodyLimit + 1, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.method, c.path, c.length));
    Client client(port);
    ASSERT_TRUE(client.send_all(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                                            "Content-Length: {}\r\n\r\n",
                                            c.method, c.path, client.host(), c.length)));
    if (c.refused) {
      auto answer = client.read_answer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.refused);
      if (c.refused == 413) {
        EXPECT_EQ(answer->body, extract::kBodyTooLarge);
      }
      EXPECT_TRUE(client.closed_by_peer(3s));
    } else {
      // Within its bound the body is awaited: nothing is answered before it comes.
      EXPECT_FALSE(client.read_answer(300ms).has_value());
      ASSERT_TRUE(client.send_all(std::string(c.length, ' ')));
      auto answer = client.read_answer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_NE(answer->status, 413);
    }
  }
}

// The bodies being read hold at most body_bytes_limit together: a request whose body would pass
// it answers 503 without being read, and the room comes back when a body is done with.
TEST_F(ServedAppTest, BodiesBeingReadShareABoundedRoom) {
  ServerOptions options;
  options.body_bytes_limit = 300 * 1024;
  start(options);
  auto stalled_body = [&](Client& client) {
    // Expect: 100-continue: the go-ahead comes once the body's room is taken.
    if (!client.send_all(fmt::format("POST /api/v1/internal/project HTTP/1.1\r\nHost: {}\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Expect: 100-continue\r\n\r\n",
                                     client.host(), 128 * 1024))) {
      return 0;
    }
    auto answer = client.read_answer();
    return answer ? answer->status : 0;
  };
  Client first(port);
  Client second(port);
  Client third(port);
  ASSERT_EQ(stalled_body(first), 100);
  ASSERT_EQ(stalled_body(second), 100);
  EXPECT_EQ(stalled_body(third), 503);
  EXPECT_TRUE(third.closed_by_peer(3s));

  // The first body arrives whole and is answered (no token: 401); its room is free again.
  ASSERT_TRUE(first.send_all(std::string(128 * 1024, ' ')));
  auto answered = first.read_answer();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 401);
  Client fourth(port);
  EXPECT_EQ(stalled_body(fourth), 100);
  // Requests without a body are not held back meanwhile.
  Client health(port);
  EXPECT_EQ(health.get("/api/v1/health")->status, 200);
}

// Clients that ask for a large answer and never read it hold one copy of it between them, and
// at the connection limit the one that has not read the longest makes room: health answers.
TEST_F(ServedAppTest, ClientsThatDoNotReadTheirAnswersNeitherStallHealthNorStay) {
  auto large = std::make_shared<const std::string>(std::size_t{4} << 20, 'x');
  std::atomic<long> most_holders{0};
  router::Family files{"files", "", {}, {}};
  files.routes.push_back(router::Route{"GET", "/large", "test::large", [&](const app::StateHandle&, Request&) {
                                         Response response;
                                         response.shared_body = large;
                                         long holders = large.use_count();
                                         long seen = most_holders.load();
                                         while (holders > seen && !most_holders.compare_exchange_weak(seen, holders)) {
                                         }
                                         return response;
                                       }});
  ServerOptions options;
  options.max_connections = 40;
  start(options, {files});

  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < 50; ++i) {
    readers.push_back(std::make_unique<Client>(port, nullptr, 4096));
    ASSERT_TRUE(readers.back()->send_all(fmt::format("GET /large HTTP/1.1\r\nHost: {}\r\n\r\n", readers.back()->host())));
  }
  // A reader that does read gets the whole answer, the shared bytes unchanged.
  Client reading(port);
  auto whole = reading.get("/large");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body.size(), large->size());
  EXPECT_EQ(whole->body.find_first_not_of('x'), std::string::npos);

  Client health(port);
  auto answer = health.get("/api/v1/health");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  int closed = 0;
  for (auto& reader : readers) closed += reader->closed_by_peer(100ms) ? 1 : 0;
  EXPECT_GT(closed, 0) << "some of the readers were shed for newcomers";
  // The stalled answers were sending the shared bytes themselves, not copies of them.
  EXPECT_GE(most_holders.load(), 10);
  readers.clear();
  for (int i = 0; i < 500 && large.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(large.use_count(), 1) << "the answers let go of the bytes";
}

// One client address holds at most max_connections_per_peer places: past that its own
// longest-waiting connections make room, and the other addresses are served as before.
TEST_F(ServedAppTest, OneClientAddressHoldsABoundedShareOfTheConnections) {
  ServerOptions options;
  options.max_connections_per_peer = 5;
  options.head_timeout = 30s;
  start(options);

  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 8; ++i) {
    crowd.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    ASSERT_TRUE(crowd.back()->connected());
  }
  std::vector<bool> gone(crowd.size(), false);
  auto closed_count = [&] {
    int closed = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (!gone[i] && crowd[i]->closed_by_peer(20ms)) {
        gone[i] = true;
        ++closed;
      }
    }
    return closed;
  };
  int closed = 0;
  for (int round = 0; round < 100 && closed < 3; ++round) closed += closed_count();
  EXPECT_EQ(closed, 3);

  // Another address is not refused for the crowd's sake.
  for (int i = 0; i < 6; ++i) {
    Client other(port);
    auto answer = other.get("/api/v1/health");
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200);
  }
  EXPECT_EQ(closed + closed_count(), 3) << "the crowd's five other connections stay";
}

// Idle keep-alive connections are closed sooner once the server nears its connection limit;
// far from it they stay for the keep-alive time.
TEST_F(ServedAppTest, IdleKeepAliveConnectionsGoSoonerNearTheLimit) {
  ServerOptions options;
  options.max_connections = 8;
  options.keep_alive_timeout = 30s;
  options.busy_keep_alive_timeout = 200ms;
  start(options);

  Client lone(port);
  ASSERT_EQ(lone.get("/api/v1/health")->status, 200);
  EXPECT_FALSE(lone.closed_by_peer(600ms));

  std::vector<std::unique_ptr<Client>> crowd;
  for (int i = 0; i < 6; ++i) {
    crowd.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(crowd.back()->get("/api/v1/health")->status, 200);
  }
  // The last of the crowd went idle with seven of eight places taken.
  EXPECT_TRUE(crowd.back()->closed_by_peer(2s));
}

// A test application with a handler that blocks until released.
TEST(ServerTest, ASlowHandlerDoesNotHoldUpOtherConnections) {
  quorvane::testing::LogCapture logs;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<bool> slow_started{false};
  App app = [&](Request& request) {
    if (request.full_path == "/slow") {
      slow_started = true;
      std::unique_lock lock(mutex);
      released_cv.wait(lock, [&] { return released; });
    }
    return Response::text(200, request.full_path);
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  ServerOptions options;
  options.network_threads = 1;
  options.worker_threads = 2;
  auto server = Server::start(std::move(*listener), app, options);
  ASSERT_TRUE(server.has_value());

  Client slow(port);
  ASSERT_TRUE(slow.send_all("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (!slow_started) std::this_thread::sleep_for(1ms);
  Client fast(port);
  auto answer = fast.get("/fast");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "/fast");

  // stop() lets the running request finish and answers it before closing.
  auto stopping = std::async(std::launch::async, [&] { (*server)->stop(); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  auto slow_answer = slow.read_answer();
  ASSERT_TRUE(slow_answer.has_value());
  EXPECT_EQ(slow_answer->body, "/slow");
  EXPECT_NE(slow_answer->head.find("Connection: close"), std::string::npos);
  stopping.get();
}

TEST(ServerTest, FaultyAppsAnswer500AndTheConnectionLivesOn) {
  quorvane::testing::LogCapture logs;
  App app = [](Request& request) -> Response {
    if (request.full_path == "/throw") throw std::runtime_error("boom");
    if (request.full_path == "/status") return Response::text(1000, "x");
    if (request.full_path == "/split") {
      Response response = Response::text(200, "x");
      response.headers.add("X-Split", "a\r\nSet-Cookie: injected=1");
      return response;
    }
    return Response::text(200, "fine");
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  auto server = Server::start(std::move(*listener), app);
  ASSERT_TRUE(server.has_value());
  Client client(port);
  EXPECT_EQ(client.get("/throw")->status, 500);
  EXPECT_EQ(client.get("/status")->status, 500);
  auto split = client.get("/split");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->head.find("injected"), std::string::npos);
  EXPECT_EQ(client.get("/ok")->body, "fine");
}

// What goes on the wire before an answer's body: the status line, the handler's headers in their
// order, whether the connection stays open and the body's length, for each version and fate.
TEST(ServerTest, AnswerHeadsCarryStatusHeadersAndFraming) {
  quorvane::testing::LogCapture logs;
  auto shared = std::make_shared<const std::string>("shared bytes");
  App app = [shared](Request& request) -> Response {
    if (request.full_path == "/json") return Response::json_text(200, R"({"a":1})");
    if (request.full_path == "/none") return Response::empty(204);
    if (request.full_path == "/missing") return Response::empty(404);
    if (request.full_path == "/shared") {
      Response response = Response::text(200, "ignored");
      response.shared_body = shared;
      return response;
    }
    if (request.full_path == "/framing") {
      // Framing is the server's to write: a handler's own length or encoding is not sent.
      Response response = Response::text(201, "four");
      response.headers.add("X-First", "1");
      response.headers.add("content-length", "99");
      response.headers.add("Transfer-Encoding", "chunked");
      response.headers.add("x-second", "two words");
      return response;
    }
    if (request.full_path == "/busy") return Response::text(503, "later");
    return Response::text(200, "fine");
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  auto server = Server::start(std::move(*listener), app);
  ASSERT_TRUE(server.has_value());

  struct Case {
    const char* request;
    const char* head;
    const char* body;
  };
  const Case cases[] = {
      {"GET /text HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 4", "fine"},
      {"GET /json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nConnection: close\r\nContent-Length: 7", R"({"a":1})"},
      {"GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\nContent-Length: 4",
       "fine"},
      {"GET /text HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 4",
       "fine"},
      {"GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content", ""},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 0", ""},
      {"GET /shared HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 12", "shared bytes"},
      {"GET /framing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 201 Created\r\ncontent-type: text/plain; charset=utf-8\r\nX-First: 1\r\nx-second: two words\r\n"
       "Content-Length: 4",
       "four"},
      {"GET /busy HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\nContent-Length: 5", "later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port);
    ASSERT_TRUE(client.send_all(c.request));
    auto answer = client.read_answer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->head, c.head);
    EXPECT_EQ(answer->body, c.body);
    // Nothing follows the body: the next bytes are the next answer's, or the connection's end.
    EXPECT_EQ(client.read_until_closed(300ms), "");
  }
}

TEST(ServerTest, ManyConcurrentConnectionsAreAllAnswered) {
  quorvane::testing::LogCapture logs;
  std::atomic<int> served{0};
  App app = [&](Request&) {
    ++served;
    return Response::text(200, "ok");
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  ServerOptions options;
  options.max_connections = 64;  // fewer than the clients: the rest wait in the backlog
  auto server = Server::start(std::move(*listener), app, options);
  ASSERT_TRUE(server.has_value());

  constexpr int kClients = 400;
  std::vector<std::unique_ptr<Client>> clients;
  // Each client sends its request as soon as it is connected: a connection that stays silent
  // past the server's grace is one the server may close to make room, and on a busy machine the
  // readers' threads could start after that grace.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    clients.back()->send_all("GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  int answered = 0;
  std::vector<std::thread> threads;
  std::mutex count_mutex;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Connections beyond the cap wait in the backlog and are served once earlier ones close.
      for (int i = t; i < kClients; i += 8) {
        auto answer = clients[i]->read_answer(10s);
        if (answer && answer->status == 200) {
          std::lock_guard lock(count_mutex);
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(served.load(), kClients);
}

// A stream of the test's making: the pieces it is given, then (when `endless`) keep-alive
// comments every 10 ms until cancelled.
class TestStream : public BodyStream {
 public:
  TestStream(std::vector<std::string> pieces, bool endless) : pieces_(std::move(pieces)), endless_(endless) {}
  std::optional<std::string> next() override {
    if (next_ < pieces_.size()) return pieces_[next_++];
    if (!endless_ || cancelled) return std::nullopt;
    std::this_thread::sleep_for(10ms);
    return ": keep-alive\n\n";
  }
  void cancel() override { cancelled = true; }
  std::atomic<bool> cancelled{false};

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  bool endless_;
};

std::string dechunk(std::string_view raw) {
  std::string body;
  while (true) {
    auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return body + "<truncated>";
    std::size_t size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    if (size == 0) return body;
    body += raw.substr(line_end + 2, size);
    raw.remove_prefix(line_end + 2 + size + 2);
  }
}

class StreamingTest : public ::testing::Test {
 protected:
  void start(bool endless) {
    stream = std::make_shared<TestStream>(std::vector<std::string>{"data: 1\n\n", "", "data: 2\n\n"}, endless);
    App app = [this](Request&) { return Response::streamed(200, "text/event-stream", stream); };
    auto listener = bind_loopback();
    ASSERT_TRUE(listener.has_value());
    port = listener->port;
    auto started = Server::start(std::move(*listener), app);
    ASSERT_TRUE(started.has_value());
    server = std::move(*started);
  }

  quorvane::testing::LogCapture logs;
  std::shared_ptr<TestStream> stream;
  uint16_t port = 0;
  std::unique_ptr<Server> server;
};

TEST_F(StreamingTest, PiecesAreWrittenChunkedAndTheConnectionCloses) {
  start(false);
  Client client(port);
  ASSERT_TRUE(client.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = client.read_until_closed(5s);
  auto split = raw.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << raw;
  std::string head = raw.substr(0, split);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/event-stream"), std::string::npos) << head;
  EXPECT_EQ(dechunk(std::string_view(raw).substr(split + 4)), "data: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(stream->cancelled);  // told once its connection was done with it
}

TEST_F(StreamingTest, ADepartedClientCancelsTheStream) {
  start(true);
  {
    Client client(port);
    ASSERT_TRUE(client.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(50ms);  // the stream is under way when the client leaves
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stream->cancelled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream->cancelled);
}

// A stream with nothing to say: next() waits until it is cancelled, writing nothing meanwhile.
class SilentStream : public BodyStream {
 public:
  std::optional<std::string> next() override {
    std::unique_lock lock(mutex_);
    if (!started_) {
      started_ = true;
      return std::string("data: hello\n\n");
    }
    woken_.wait(lock, [this] { return cancelled.load(); });
    return std::nullopt;
  }
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled = true;
    }
    woken_.notify_all();
  }
  std::atomic<bool> cancelled{false};

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool started_ = false;
};

TEST_F(StreamingTest, AClientLeavingAQuietStreamCancelsItAtOnce) {
  auto silent = std::make_shared<SilentStream>();
  App app = [silent](Request&) { return Response::streamed(200, "text/event-stream", silent); };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  port = listener->port;
  auto started = Server::start(std::move(*listener), app);
  ASSERT_TRUE(started.has_value());
  server = std::move(*started);
  {
    Client client(port);
    ASSERT_TRUE(client.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);  // the first piece is written; then nothing more
    EXPECT_FALSE(silent->cancelled);
  }
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!silent->cancelled && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(silent->cancelled);
}

TEST_F(StreamingTest, StopEndsAnEndlessStream) {
  start(true);
  Client client(port);
  ASSERT_TRUE(client.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  auto begin = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(stream->cancelled);
  EXPECT_TRUE(client.closed_by_peer(2s));
}


// The clock that times the requests' quiet for the allocator's walk, moved by the test; and the
// walks that ran.
std::atomic<std::chrono::steady_clock::time_point> g_served_quiet_now{std::chrono::steady_clock::time_point{}};
std::chrono::steady_clock::time_point served_quiet_now() { return g_served_quiet_now.load(); }
std::atomic<int> g_served_walks{0};
void count_served_walk() { ++g_served_walks; }

// A give-back asked for once the quiet has passed on the test's clock; whether it walked.
bool walked_after_quiet() {
  const int before = g_served_walks.load();
  g_served_quiet_now.store(g_served_quiet_now.load() + kQuietBeforeWalk);
  give_back_free_memory([] { return false; });
  return g_served_walks.load() > before;
}

TEST(ServerTest, TheAllocatorsWalkWaitsWhileARequestIsServedButNotForAnOpenStream) {
  quorvane::testing::LogCapture logs;
  g_served_quiet_now.store(std::chrono::steady_clock::now() + std::chrono::hours(1));
  set_free_memory_seams(count_served_walk, served_quiet_now);
  struct Restore {
    ~Restore() { set_free_memory_seams(nullptr, nullptr); }
  } restore;
  // Nothing owed from before.
  give_back_free_memory([] { return false; });
  g_served_walks = 0;

  auto stream = std::make_shared<TestStream>(std::vector<std::string>{"data: 1\n\n"}, true);
  std::atomic<int> walks_inside{-1};
  App app = [&](Request& request) {
    if (request.full_path == "/events") return Response::streamed(200, "text/event-stream", stream);
    // Large work given back while this request is served, long after any other request ended.
    g_served_quiet_now.store(g_served_quiet_now.load() + kQuietBeforeWalk);
    give_back_free_memory();
    walks_inside = g_served_walks.load();
    return Response::text(200, "done");
  };
  auto listener = bind_loopback();
  ASSERT_TRUE(listener.has_value());
  uint16_t port = listener->port;
  auto server = Server::start(std::move(*listener), app);
  ASSERT_TRUE(server.has_value());

  Client client(port);
  auto answer = client.get("/give-back");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "done");
  EXPECT_EQ(walks_inside.load(), 0);
  // Once the answer is written the owed walk runs on a give-back after the quiet. The answer
  // reaches the client a moment before the server has counted it written: asked again until
  // then.
  bool walked = false;
  for (int attempt = 0; attempt < 500 && !walked; ++attempt) {
    walked = walked_after_quiet();
    if (!walked) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(walked);

  // An open stream is not a request being served: a walk owed meanwhile runs.
  Client listening(port);
  ASSERT_TRUE(listening.send_all("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string head;
  for (int attempt = 0; attempt < 500 && head.find("data: 1") == std::string::npos; ++attempt) {
    head += listening.read_until_closed(10ms);
  }
  ASSERT_NE(head.find("data: 1"), std::string::npos) << head;
  give_back_free_memory();
  EXPECT_TRUE(walked_after_quiet());
  listening.close();
}

}  // namespace
}  // namespace quorvane::api::server
