#include "sidecar/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::sidecar::http_client {
namespace {

using namespace std::chrono_literals;

// A loopback server on a real socket that answers the requests it reads, in order, with
// scripted replies written as raw bytes (in pieces, with a pause between them, so a client
// sees an answer split across reads), and records each request and the connection it came on.
// Every connection is served on a thread of its own; the destructor closes everything.
class ScriptedLoopbackServer {
 public:
  struct Reply {
    std::vector<std::string> pieces;
    enum class Then { KeepOpen, Close, CloseWithoutAnswer, Stall } then = Then::KeepOpen;
    std::chrono::milliseconds delay{0};  // before the first piece
  };
  struct Received {
    int connection = 0;
    std::string head;
    std::string body;
  };

  explicit ScriptedLoopbackServer(std::vector<Reply> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~ScriptedLoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    for (auto& thread : connections_) thread.join();
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int accepted() const { return accepted_; }
  // Closes every connection that is idle between requests, as a server's keep-alive timeout does.
  void close_idle_connections() {
    close_idle_ = true;
    std::this_thread::sleep_for(100ms);
    close_idle_ = false;
  }

  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  uint16_t port = 0;

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int number = ++accepted_;
      connections_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Reads one request (head and Content-Length body); false when the connection ended first.
  bool read_request(int fd, std::string& buffer, Received& request) {
    for (;;) {
      if (auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
        request.head = buffer.substr(0, end);
        std::size_t length = 0;
        std::string lower = request.head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
        if (buffer.size() >= end + 4 + length) {
          request.body = buffer.substr(end + 4, length);
          buffer.erase(0, end + 4 + length);
          return true;
        }
      }
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) {
        if (stopping_) return false;
        if (close_idle_ && buffer.empty()) return false;
        continue;
      }
      char chunk[4096];
      ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }

  void serve(int fd, int number) {
    std::string buffer;
    for (;;) {
      Received request;
      request.connection = number;
      if (!read_request(fd, buffer, request)) break;
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        received_.push_back(request);
        if (next_ < script_.size()) reply = script_[next_++];
      }
      if (reply.then == Reply::Then::CloseWithoutAnswer) break;
      std::this_thread::sleep_for(reply.delay);
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(5ms);
        (void)::send(fd, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL);
      }
      if (reply.then == Reply::Then::Close) break;
      if (reply.then == Reply::Then::Stall) {
        while (!stopping_) std::this_thread::sleep_for(10ms);
        break;
      }
    }
    ::close(fd);
  }

  std::vector<Reply> script_;
  std::size_t next_ = 0;
  std::vector<Received> received_;
  std::mutex mutex_;
  int listener_ = -1;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false}, close_idle_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor thread's alone until the destructor
};

using Reply = ScriptedLoopbackServer::Reply;
using Then = Reply::Then;

Reply ok(std::string body, Then then = Then::KeepOpen) {
  return Reply{{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body},
               then};
}

HttpRequest get(const ScriptedLoopbackServer& server, std::string_view path = "/api/v1/mcp/architecture") {
  HttpRequest request;
  request.url = server.url(path);
  request.headers = {{"X-Quorvane-Project-Token", "tok-123"}};
  return request;
}

// Several calls share one connection, and each request goes out as the application expects
// it: its Host, its headers (the project token among them), its body with its length.
TEST(KeepAliveClientTest, CallsShareOneConnectionAndCarryTheirHeadersAndBody) {
  ScriptedLoopbackServer server({ok(R"({"n":1})"), ok(R"({"n":2})"), ok(R"({"n":3})")});
  KeepAliveClient client;
  auto first = client.send(get(server, "/api/v1/mcp/context-resolve?project_id=p&scope=file%3Aa.rs"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"n":1})");

  HttpRequest post = get(server, "/api/v1/mcp/decision");
  post.method = "POST";
  post.headers.emplace_back("Content-Type", "application/json");
  post.body = R"({"decision":"Use SQLite"})";
  auto second = client.send(post);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->body, R"({"n":2})");
  auto third = client.send(get(server));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->body, R"({"n":3})");

  EXPECT_EQ(server.accepted(), 1);
  const auto seen = server.received();
  ASSERT_EQ(seen.size(), 3u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port);
  EXPECT_TRUE(seen[0].head.starts_with("GET /api/v1/mcp/context-resolve?project_id=p&scope=file%3Aa.rs HTTP/1.1\r\n"))
      << seen[0].head;
  EXPECT_NE(seen[0].head.find(host + "\r\n"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nX-Quorvane-Project-Token: tok-123"), std::string::npos) << seen[0].head;
  EXPECT_TRUE(seen[1].head.starts_with("POST /api/v1/mcp/decision HTTP/1.1\r\n")) << seen[1].head;
  EXPECT_NE(seen[1].head.find("\r\nContent-Length: 25"), std::string::npos) << seen[1].head;
  EXPECT_EQ(seen[1].body, R"({"decision":"Use SQLite"})");
  for (const auto& request : seen) EXPECT_EQ(request.connection, 1);
}

// Bodies framed every way a server may frame them, each sent in pieces so that the answer
// arrives over several reads; then a second request shows whether the connection was kept.
TEST(KeepAliveClientTest, ReadsEveryBodyFramingAcrossSplitReads) {
  struct Case {
    std::string name;
    Reply reply;
    int status;
    std::string body;
    bool kept;
  };
  const std::string json_body = R"({"content":"architecture","updated_at":null})";
  const std::vector<Case> cases = {
      {"content-length, head and body split",
       {{"HTTP/1.1 200 OK\r\nContent-Le", "ngth: 44\r\n\r", "\n{\"content\":\"archi", "tecture\",\"updated_at\":null}"}},
       200, json_body, true},
      {"chunked, sizes and data split, extension and trailer",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "4;name=x\r\n{\"content\":\"archite",
         "c\r\n18\r\nture\",\"updated_at\":null}\r\n0\r\n", "X-Trailer: 1\r\n", "\r\n"}},
       200, json_body, true},
      {"chunked, one byte at a time",
       {[] {
         std::vector<std::string> bytes;
         for (char c : std::string("HTTP/1.1 201 Created\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")) {
           bytes.emplace_back(1, c);
         }
         return bytes;
       }()},
       201, "abc", true},
      {"an interim 100 answer before the real one",
       {{"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}}, 404, "not found",
       true},
      {"204 without a body", {{"HTTP/1.1 204 No Content\r\n\r\n"}}, 204, "", true},
      {"Connection: close", {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"}, Then::Close}, 200, "{}",
       false},
      {"a body read until the connection ends", {{"HTTP/1.1 200 OK\r\n\r\npart one, ", "part two"}, Then::Close}, 200,
       "part one, part two", false},
      {"HTTP/1.0 without keep-alive", {{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nold"}, Then::Close}, 200, "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedLoopbackServer server({c.reply, ok("again")});
    KeepAliveClient client;
    auto answer = client.send(get(server));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    auto again = client.send(get(server));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->body, "again");
    EXPECT_EQ(server.accepted(), c.kept ? 1 : 2);
  }
}

// A kept connection the server closes between calls is noticed before use; one it closes just
// as the request arrives (its idle timeout racing the request) costs one retry on a new
// connection. A server that closes every connection unanswered gets that one retry, then the
// call fails with a clear error; a new connection closed unanswered is not retried.
TEST(KeepAliveClientTest, AConnectionClosedBetweenCallsIsReplacedOnceThenTheCallFails) {
  {
    ScriptedLoopbackServer server({ok("one"), ok("two")});
    KeepAliveClient client;
    ASSERT_TRUE(client.send(get(server)));
    server.close_idle_connections();
    auto answer = client.send(get(server));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "two");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.received().size(), 2u) << "the closed connection carried no request";
  }
  {
    ScriptedLoopbackServer server({ok("one"), Reply{{}, Then::CloseWithoutAnswer}, ok("two")});
    KeepAliveClient client;
    ASSERT_TRUE(client.send(get(server)));
    auto answer = client.send(get(server));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, "two");
    EXPECT_EQ(server.accepted(), 2);
  }
  {
    ScriptedLoopbackServer server(
        {ok("one"), Reply{{}, Then::CloseWithoutAnswer}, Reply{{}, Then::CloseWithoutAnswer}, ok("never sent")});
    KeepAliveClient client;
    ASSERT_TRUE(client.send(get(server)));
    auto answer = client.send(get(server));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::Io);
    EXPECT_EQ(answer.error().message(), "the server closed the connection without answering");
    EXPECT_FALSE(timed_out(answer.error()));
    EXPECT_EQ(server.received().size(), 3u) << "the request went out twice, no more";
  }
  {
    ScriptedLoopbackServer server({Reply{{}, Then::CloseWithoutAnswer}, ok("never sent")});
    KeepAliveClient client;
    auto answer = client.send(get(server));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "the server closed the connection without answering");
    EXPECT_EQ(server.received().size(), 1u);
  }
}

// A caller that may wait only briefly gets the answer when it comes in time, and otherwise the
// request in flight, which another thread finishes: the request went out once, the answer
// that had begun to arrive is read on, and the connection is kept for the next call.
TEST(KeepAliveClientTest, ARequestLeftInFlightIsFinishedElsewhereWithoutGoingOutAgain) {
  using Clock = std::chrono::steady_clock;
  ScriptedLoopbackServer server({ok("quick"),
                                 Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nslow", "-answer"}, Then::KeepOpen, 150ms},
                                 Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nhalf", "-way"}, Then::KeepOpen},
                                 ok("next")});
  KeepAliveClient client;
  auto quick = client.send_until(get(server), Clock::now() + 2s);
  ASSERT_TRUE(std::holds_alternative<Result<HttpResponse>>(quick));
  EXPECT_EQ(std::get<Result<HttpResponse>>(quick)->body, "quick");

  auto slow = client.send_until(get(server), Clock::now() + 20ms);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<KeepAliveClient::InFlight>>(slow));
  Result<HttpResponse> finished = fail(QuorvaneError::io("not run"));
  std::thread([&] { finished = client.finish(std::get<1>(std::move(slow))); }).join();
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->body, "slow-answer");

  // Paused between two pieces of the answer: what came first is kept.
  auto split = client.send_until(get(server), Clock::now() + 2ms);
  Result<HttpResponse> rest = std::holds_alternative<Result<HttpResponse>>(split)
                                  ? std::get<Result<HttpResponse>>(std::move(split))
                                  : client.finish(std::get<1>(std::move(split)));
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->body, "half-way");

  auto next = client.send(get(server));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "next");
  EXPECT_EQ(server.received().size(), 4u);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(KeepAliveClientTest, FailuresAreClearErrors) {
  {
    // A slow answer is a timeout that timed_out recognises, within the request's bound.
    ScriptedLoopbackServer server({Reply{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, Then::Stall}});
    KeepAliveClient client;
    HttpRequest request = get(server);
    request.timeout = 200ms;
    const auto begin = std::chrono::steady_clock::now();
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "no answer within 200 ms");
    EXPECT_TRUE(timed_out(answer.error()));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  }
  {
    // Answers that break the protocol; a body cut short by the connection's end.
    struct Case {
      std::string name, bytes, message;
    };
    const Case cases[] = {
        {"no status line", "hello\r\n\r\n", "malformed answer: the answer's status line is malformed"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         "malformed answer: the connection closed in the middle of the answer"},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "malformed answer: a chunk size is malformed"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "malformed answer: the answer's Content-Length is malformed"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedLoopbackServer server({Reply{{c.bytes}, Then::Close}});
      KeepAliveClient client;
      auto answer = client.send(get(server));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.message);
    }
  }
  {
    // Nobody listening.
    std::string url;
    {
      ScriptedLoopbackServer gone({});
      url = gone.url("/health");
    }
    KeepAliveClient client;
    HttpRequest request;
    request.url = url;
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message().find("Connection refused"), std::string::npos) << answer.error().message();
    EXPECT_FALSE(timed_out(answer.error()));
  }
  {
    // A header value cannot add headers of its own, and only loopback-style URLs are spoken.
    ScriptedLoopbackServer server({ok("{}")});
    KeepAliveClient client;
    HttpRequest request = get(server);
    request.headers = {{"X-Quorvane-Agent", "codex\r\nX-Quorvane-Actor: user"}};
    auto answer = client.send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), "invalid value of request header X-Quorvane-Agent");
    for (std::string url : {"https://127.0.0.1:1/x", "http://example.com/x", "http://127.0.0.1:99999/x", "http://a@127.0.0.1:1/"}) {
      request.url = url;
      EXPECT_FALSE(client.send(request)) << url;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.received().empty());
  }
}

}  // namespace
}  // namespace quorvane::sidecar::http_client
