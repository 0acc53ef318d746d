#include "startup/api_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "logging/log.h"
#include "manifest/manifest.h"

namespace quorvane::startup {

namespace {

std::string address_text(const api::state::SocketAddress& address) {
  return fmt::format("{}:{}", address.host, address.port);
}

std::unexpected<std::error_code> os_failure(int fd) {
  std::error_code error(errno, std::generic_category());
  if (fd >= 0) ::close(fd);
  return std::unexpected(error);
}

void write_first_manifest(uint16_t port) {
  auto path = manifest::default_manifest_path();
  if (!path) {
    logging::warn("home dir unresolved; manifest.json not written (sidecars cannot discover)");
    return;
  }
  manifest::Manifest first = manifest::first_manifest(port);
  if (auto written = manifest::write_manifest(*path, first); !written) {
    logging::error("", {{"event", "manifest.write_failed"}, {"error", written.error().display()}, {"path", path->string()}});
    return;
  }
  logging::info("", {{"event", "manifest.written"}, {"port", port}, {"app_pid", first.app.pid}, {"path", path->string()}});
}

}  // namespace

BoundListener::BoundListener(BoundListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)) {}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

int BoundListener::release() { return std::exchange(fd_, -1); }

std::expected<BoundListener, std::error_code> bind_api_server() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_failure(-1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return os_failure(fd);
  if (::listen(fd, SOMAXCONN) != 0) return os_failure(fd);
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return os_failure(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_failure(fd);

  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, host, sizeof(host));
  BoundListener listener(fd, api::state::SocketAddress{host, ntohs(bound.sin_port)});
  logging::info("API server bound to OS-assigned port", {{"address", address_text(listener.address())}});
  write_first_manifest(listener.address().port);
  return listener;
}

Result<ApiServer> bind_and_start_api_server(const api::StateHandle& state) {
  auto listener = bind_api_server();
  if (!listener) {
    logging::error("API listener bind failed; aborting", {{"error", listener.error().message()}});
    return fail_other(listener.error().message());
  }
  // Stored before anything else, so every later step and desktop command sees the address.
  state->api_address.set(listener->address());

  if (auto synced = manifest::sync_from_state(*state); !synced) {
    logging::warn("eager manifest sync at boot failed (non-fatal)", {{"error", synced.error().display()}});
  }
  return spawn_api_server(std::move(*listener), state);
}

// ---- Serving (placeholder until the HTTP server lands) -------------------------------------
class ApiServer::Impl {
 public:
  explicit Impl(BoundListener listener) : listener_(std::move(listener)) {}
  void stop() { listener_ = BoundListener(-1, {}); }

 private:
  BoundListener listener_;
};

ApiServer::ApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApiServer::ApiServer(ApiServer&&) noexcept = default;
ApiServer& ApiServer::operator=(ApiServer&&) noexcept = default;
ApiServer::~ApiServer() { stop(); }

void ApiServer::stop() {
  if (impl_) impl_->stop();
}

ApiServer spawn_api_server(BoundListener listener, api::StateHandle /*state*/) {
  return ApiServer(std::make_unique<ApiServer::Impl>(std::move(listener)));
}

}  // namespace quorvane::startup
