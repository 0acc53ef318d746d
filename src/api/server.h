// The loopback HTTP server.
//
// bind_loopback binds a TCP listener to 127.0.0.1 on a port the operating system picks, switches
// it to non-blocking mode and answers it with that port; the listener closes with its owner.
// Server::start takes the listener over (closing it when starting fails) and serves the App on
// it until stop():
// - HTTP/1.1 with keep-alive; a few network threads read and write connections, each thread with
//   its own event loop and each connection on one of them for its whole life. Requests for
//   `inline_paths` are run right there first, flagged so that a handler that would have to wait
//   asks to run again on a worker instead (Response::run_on_worker); every other App call runs on a
//   pool of worker threads, so a slow handler never holds up other connections. The pool starts
//   with worker_threads and grows while all its threads are taken (up to max_worker_threads), so
//   requests waiting for a database lock never leave the others without a thread; threads above
//   worker_threads end after worker_linger idle;
// - request headers over header_limit answer 431, a malformed request 400, both closing the
//   connection; a body over its route's bound (extract::kBodyLimit, 2 MiB; small_body_limit for
//   GET, HEAD and small_body_paths) is left unread and the request goes to the App flagged
//   (Request::body_over_limit), which answers 413; that connection then closes. A body's room
//   is taken before it is read, within body_bytes_limit for all connections together: past it
//   the request answers 503 "Server busy: try again shortly" and its connection closes;
// - an answer with a shared body (Response::shared_body) is sent from those bytes, not a copy;
// - a new connection must deliver its first complete request head within head_timeout, and a
//   later request its head within head_timeout of its first byte; between requests a
//   connection may stay idle for keep_alive_timeout, or busy_keep_alive_timeout once three
//   quarters of max_connections are open. A body must arrive whole within body_timeout of the
//   end of its head (a deadline, not renewed by each byte), and an answer's writing is bounded
//   by write_timeout. A connection that overruns is closed;
// - a streamed answer (Response::stream) is written chunked as its pieces come, and the
//   connection then closes; a client that closes its end meanwhile ends the stream at once;
// - at most max_connections are served at once, at most max_connections_per_peer of them from
//   one client address. At the limit (or out of file descriptors) the connection that has waited
//   longest without a complete request (an idle one, or one whose head or body is still
//   arriving) or without reading its answer is closed to make room for the next client; when
//   every connection has a request in hand, further clients wait in the listen backlog. At a
//   client address's bound its own oldest such connection makes room, however young, and when
//   none can the newcomer is closed at once;
// - every socket is close-on-exec from its creation, so no program the application starts
//   holds a connection open;
// - when a crowd of connections ends, the memory they held goes back to the system at the next
//   quiet moment (owe_heap_walk).
// stop() stops accepting, closes idle connections, lets running requests finish (up to
// stop_timeout), then closes everything and joins all threads. The destructor stops too.
// Nothing here includes the HTTP library: only server.cpp does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/http.h"
#include "core/error.h"

namespace quorvane::api::server {

// A bound, listening, non-blocking socket and its port. Move-only; closes the socket unless it
// was handed on. `ipv6_hold`, when set (hold_ipv6_loopback), is a socket bound to [::1] at the
// same port and never listening: it keeps that address from anyone else (a browser asked for
// `localhost` may try [::1] first, is refused at once and goes on to 127.0.0.1). The server
// keeps it for as long as it serves.
struct BoundListener {
  int fd = -1;
  uint16_t port = 0;
  int ipv6_hold = -1;

  BoundListener() = default;
  BoundListener(int fd_, uint16_t port_) : fd(fd_), port(port_) {}
  BoundListener(BoundListener&& other) noexcept;
  BoundListener& operator=(BoundListener&& other) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

  // Closes the sockets now.
  void close();
};

// Binds 127.0.0.1:`port` (0: one the operating system picks), listens, reads the port and sets
// non-blocking mode; an Io error with the operating system's text otherwise. Address reuse is
// on, so a port whose previous owner's connections linger in TIME_WAIT binds again at once; a
// port another listener holds does not.
Result<BoundListener> bind_loopback(uint16_t port = 0);

// Binds [::1] at the listener's port (IPv6 only, no address or port sharing, not listening) and
// keeps it in `ipv6_hold`. False only when another socket holds that address, so the port is not
// safe to serve the page on; true when held, and when the system refuses the bind otherwise (no
// IPv6 loopback here, or a policy against it), which leaves nothing held.
bool hold_ipv6_loopback(BoundListener& listener);

// One network thread per two processor cores, from 2 to 8. A thread per core left no core for
// the workers, the log writer and the clients themselves (the agents run on the same machine):
// whenever all were busy the scheduler preempted a network thread in mid-request, and with
// 8 keep-alive clients on 8 cores one request in a hundred waited 0.6-0.8 ms instead of 0.15.
std::size_t default_network_threads();

struct ServerOptions {
  std::size_t network_threads = default_network_threads();
  std::size_t worker_threads = 8;
  std::size_t max_worker_threads = 256;
  std::chrono::milliseconds worker_linger{30'000};
  std::size_t max_connections = 1024;
  // Of those, at most this many from one client address.
  std::size_t max_connections_per_peer = 768;
  std::size_t header_limit = 64 * 1024;
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds keep_alive_timeout{30'000};
  std::chrono::milliseconds busy_keep_alive_timeout{1'000};
  // A body of the 2 MiB at most that a request may carry arrives in milliseconds from a client
  // on this machine; one still arriving after this is trickled on purpose.
  std::chrono::milliseconds body_timeout{10'000};
  // GET and HEAD requests and these full paths (the open routes, which anyone on the machine may
  // call and which take a few hundred bytes) take a body of small_body_limit bytes at most.
  std::size_t small_body_limit = 4 * 1024;
  std::vector<std::string> small_body_paths{"/hook/challenge", "/__shell/session/challenge", "/__shell/session"};
  // Bytes that the bodies being read may hold together; a request past it answers 503.
  std::size_t body_bytes_limit = std::size_t{64} << 20;
  std::chrono::milliseconds write_timeout{30'000};
  std::chrono::milliseconds stop_timeout{5'000};
  // Full paths first run on the network thread (Request::on_network_thread): health answers
  // there always; the tool-use hooks, which an agent waits on before every tool call, answer
  // there when their project's graph is held in memory and ask for a worker otherwise. The
  // hop to a worker and back costs more than such an answer.
  std::vector<std::string> inline_paths{"/api/v1/health", "/hook/pre-tool-use", "/hook/post-tool-use",
                                        "/hook/challenge"};
};

class Server {
 public:
  static Result<std::unique_ptr<Server>> start(BoundListener listener, App app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // Idempotent; safe from any thread except the server's own.
  void stop();
  // Blocks until stop() has completed.
  void wait();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::api::server
