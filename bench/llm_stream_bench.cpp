// Measures what the streamed conversation turn's relay adds to each event: a stand-in gateway
// on loopback streams N server-sent events (default 10,000), one every --gap microseconds, each
// carrying the time it was sent; a client reads them directly from the stand-in (the floor)
// and through the application's POST /api/v1/internal/llm/novi-coder-stream (its server, the
// relay and the gateway client, in process), and prints p50, p99 and max latency of both and
// what the relay adds. A third path, "server", streams the same events from a body made inside
// the application, with no gateway: the cost of the server's own streamed answers, which the
// relay's figures include. The runs alternate (--runs rounds) so that all see the same load.
//
//   build-bench/bench/llm_stream_bench [--events N] [--gap US] [--runs R]
//
// Target: the relay adds under 1 ms at p99.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/router.h"
#include "api/routes.h"
#include "api/server.h"
#include "app/state.h"
#include "db/sqlite.h"
#include "logging/log.h"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Stamps are taken and compared within this one process on the monotonic steady clock, so
// subtracting two of them gives a true elapsed time even if the wall clock is adjusted.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Loops because send may accept only part of the data. MSG_NOSIGNAL turns a write to a closed peer
// into a false return instead of a SIGPIPE that would end the whole benchmark.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY, small writes could be held back to be merged, and that wait would be
  // counted as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// The stand-in gateway: answers each POST with `events` server-sent events, one chunk each,
// paced `gap` apart, each "data: {seq} {sent_ns}".
class StandIn {
 public:
  // Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. The
  // thread starts last, once the listener and port are set, so port() is valid as soon as the
  // constructor returns.
  StandIn(int events, std::chrono::microseconds gap) : events_(events), gap_(gap) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(listener_, 16);
    socklen_t length = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listener in the destructor makes accept fail and ends this loop. A
        // connection that still gets through once stopping_ is set is closed unserved.
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        // Clients are served one after another on this thread, so a second connection waits in the
        // backlog until the current stream ends.
        serve(client);
      }
    });
  }
  ~StandIn() {
    // The flag has to be set before the shutdown wakes accept, and the listener is closed only
    // after the join, so the thread never uses a closed descriptor. The join also waits for a
    // stream still being served.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int client) {
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::string request;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) return (void)::close(client);
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::size_t length = 0;
    std::string head = request.substr(0, head_end);
    // Header names are case-insensitive, so the copied head is lowercased before the search. The
    // 15 skipped below is the length of "content-length:", and stoul passes over the space after
    // it.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = head.find("content-length:"); at != std::string::npos) length = std::stoul(head.substr(at + 15));
    // The body begins 4 bytes after head_end, past the blank line. Part of it may already have
    // arrived with the head, so only the remainder is read.
    while (request.size() < head_end + 4 + length) {
      ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      if (got <= 0) return (void)::close(client);
      request.append(buffer, static_cast<std::size_t>(got));
    }
    send_all(client, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: close\r\n\r\n");
    auto start = Clock::now();
    for (int i = 0; i < events_; ++i) {
      // Each deadline is counted from start, not from the previous event, so delays don't add up:
      // with a 100 us gap, event 50 is due at 5 ms. After a late event, those already due go out
      // at once.
      std::this_thread::sleep_until(start + gap_ * i);
      std::string event = fmt::format("event: text\ndata: {} {}\n\n", i, now_ns());
      // The chunk size is in hexadecimal and covers the event alone, not the trailing CRLF. The
      // event "event: text\ndata: 0 5000\n\n" is 26 bytes, so its chunk starts with 1a.
      if (!send_all(client, fmt::format("{:x}\r\n{}\r\n", event.size(), event))) break;
    }
    send_all(client, "0\r\n\r\n");
    ::close(client);
  }

  int events_;
  std::chrono::microseconds gap_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Sends the request and reads events until the connection closes: each event's latency in
// microseconds, from its sending to its arrival here.
std::vector<double> read_events(uint16_t port, const std::string& request) {
  // The loop below ends only when the peer closes or recv fails, so whichever server answers must
  // close the connection after its stream. A failed connection gives an empty result.
  std::vector<double> latencies;
  int fd = connect_to(port);
  if (fd < 0 || !send_all(fd, request)) return latencies;
  std::string buffer;
  char scratch[65536];
  std::size_t scanned = 0;
  while (true) {
    ssize_t got = ::recv(fd, scratch, sizeof(scratch), 0);
    if (got <= 0) break;
    // Taken before any parsing, so the reader's own work isn't counted. Events that arrive in one
    // recv share this arrival time.
    int64_t arrived = now_ns();
    buffer.append(scratch, static_cast<std::size_t>(got));
    while (true) {
      // The response head and chunk sizes aren't parsed, only searched past. A line without its
      // newline yet stays unscanned until a later recv completes it.
      std::size_t at = buffer.find("data: ", scanned);
      if (at == std::string::npos) break;
      std::size_t end = buffer.find('\n', at);
      if (end == std::string::npos) break;
      long long seq = 0, sent = 0;
      // Data lines that don't hold two numbers are skipped. An event sent at 5,000,000 ns and read
      // at 5,250,000 ns gives 250 us.
      if (std::sscanf(buffer.c_str() + at + 6, "%lld %lld", &seq, &sent) == 2) {
        latencies.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
      scanned = end + 1;
    }
    // Drops parsed bytes only once they pass 1 MiB, so the buffer stays bounded without shifting
    // its contents at every event.
    if (scanned > 1 << 20) {
      buffer.erase(0, scanned);
      scanned = 0;
    }
  }
  ::close(fd);
  return latencies;
}

// The same events made in process, paced alike, for the "server" path.
class PacedStream : public api::BodyStream {
 public:
  PacedStream(int events, std::chrono::microseconds gap) : events_(events), gap_(gap) {}
  std::optional<std::string> next() override {
    // The pace starts at the first pull, not at construction, so set-up time doesn't make the
    // first events late.
    if (next_ == 0) start_ = Clock::now();
    // Checked before the sleep, so a cancel that comes during the sleep still lets that one event
    // out.
    if (next_ >= events_ || cancelled_) return std::nullopt;
    std::this_thread::sleep_until(start_ + gap_ * next_);
    return fmt::format("event: text\ndata: {} {}\n\n", next_++, now_ns());
  }
  void cancel() override { cancelled_ = true; }

 private:
  int events_;
  std::chrono::microseconds gap_;
  int next_ = 0;
  Clock::time_point start_;
  std::atomic<bool> cancelled_{false};
};

struct Figures {
  double p50 = 0, p99 = 0, max = 0;
  std::size_t count = 0;
};

// Works on its own copy, so sorting leaves the caller's samples in order. With 10,000 values p50
// is index 5,000 and p99 index 9,900; with none, every figure stays 0.
Figures figures(std::vector<double> values) {
  Figures f;
  f.count = values.size();
  if (values.empty()) return f;
  std::sort(values.begin(), values.end());
  f.p50 = values[values.size() / 2];
  f.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
  f.max = values.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int events = 10'000;
  int gap_us = 100;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--events" && i + 1 < argc) events = std::atoi(argv[++i]);
    else if (arg == "--gap" && i + 1 < argc) gap_us = std::atoi(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
  }
  logging::set_sink([](const logging::Record&) {});

  StandIn gateway(events, std::chrono::microseconds(gap_us));
  app::state::AppStateInit init;
  init.db = *db::Connection::open_read_write(":memory:");
  init.version_db = *db::Connection::open_read_write(":memory:");
  // The relayed request below sends this same string in X-Quorvane-Local-Token, so the two must
  // change together.
  init.local_api_token = std::string(64, '0');
  auto state = app::state::make_state(std::move(init)).state;
  state->gateway.emplace(gateway::GatewayClientConfig{
      fmt::format("http://127.0.0.1:{}", gateway.port()), std::nullopt});
  auto listener = api::server::bind_loopback();
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().display().c_str());
    return 1;
  }
  const uint16_t port = listener->port;
  state->api_address.set(app::state::SocketAddress{"127.0.0.1", port});
  std::vector<api::router::Family> extra;
  // The handler captures events and gap_us by reference, so they must outlive the server. Each
  // request gets a PacedStream of its own, since a stream counts its position and can't be
  // replayed.
  extra.push_back(api::router::Family{"bench", "", {}, {api::router::Route{
      "GET", "/bench/events", "bench::events", [&](const app::StateHandle&, api::Request&) {
        return api::Response::streamed(200, "text/event-stream",
                                       std::make_shared<PacedStream>(events, std::chrono::microseconds(gap_us)));
      }}}});
  auto started = api::server::Server::start(std::move(*listener), api::routes::build_router(state, std::move(extra)));
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().display().c_str());
    return 1;
  }

  const std::string turn = R"({"turn_id":"bench","conversation_history":[],"latest_message":"go","current_step":"s"})";
  const std::string direct = fmt::format(
      "POST /v1/invoke-stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}", gateway.port(), turn.size(), turn);
  const std::string relayed = fmt::format(
      "POST /api/v1/internal/llm/novi-coder-stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quorvane-Local-Token: {}\r\n"
      "Authorization: Bearer bench\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      port, std::string(64, '0'), turn.size(), turn);

  const std::string in_process = fmt::format("GET /bench/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);

  std::printf("%d events, one every %d us, %d runs of each\n", events, gap_us, runs);
  std::printf("%-8s %4s %8s %10s %10s %10s\n", "path", "run", "events", "p50 (us)", "p99 (us)", "max (us)");
  struct Path {
    const char* name;
    uint16_t port;
    const std::string* request;
    std::vector<double> all;
  };
  // The summary below picks the paths by index, so this order must stay direct, server, relay.
  Path paths[] = {{"direct", gateway.port(), &direct, {}}, {"server", port, &in_process, {}}, {"relay", port, &relayed, {}}};
  for (int run = 1; run <= runs; ++run) {
    for (auto& path : paths) {
      auto latencies = read_events(path.port, *path.request);
      auto f = figures(latencies);
      std::printf("%-8s %4d %8zu %10.1f %10.1f %10.1f\n", path.name, run, f.count, f.p50, f.p99, f.max);
      path.all.insert(path.all.end(), latencies.begin(), latencies.end());
    }
  }
  // Percentiles come from the pooled samples of all runs, not from averaging each run's figures.
  auto d = figures(paths[0].all);
  auto s = figures(paths[1].all);
  auto r = figures(paths[2].all);
  std::printf("all runs: direct p50 %.1f p99 %.1f us; server p50 %.1f p99 %.1f us; relay p50 %.1f p99 %.1f us\n",
              d.p50, d.p99, s.p50, s.p99, r.p50, r.p99);
  // These are differences between percentiles, not percentiles of per-event differences: a direct
  // p99 of 80 us and a relay p99 of 230 us print as +150.
  std::printf("relay over direct: p50 +%.1f us, p99 +%.1f us (target: p99 under +1000 us); "
              "relay over server: p50 +%.1f us, p99 +%.1f us\n",
              r.p50 - d.p50, r.p99 - d.p99, r.p50 - s.p50, r.p99 - s.p99);
  (*started)->stop();
  return 0;
}
