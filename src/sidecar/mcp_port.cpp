#include "sidecar/mcp_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"
#include "core/home_dir.h"
#include "core/atomic_write.h"
#include "core/text_file.h"

namespace quorvane::sidecar::mcp_port {

namespace {

constexpr std::string_view kPortFileName = "mcp-http-port";
constexpr uint16_t kLowestUsablePort = 1024;

QuorvaneError io_error(std::string_view what, int error) {
  return QuorvaneError::io(fmt::format("{}: {}", what, std::generic_category().message(error)));
}

// Binds an ordinary listener (address reuse on, backlog 128) on 127.0.0.1:`port`, reads the
// port it got and closes it. A port whose old connections linger in TIME_WAIT is free; one
// with another listener is not.
Result<uint16_t> bind_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(io_error("could not create a socket", errno));
  auto failed = [fd](std::string_view what) {
    int error = errno;
    ::close(fd);
    return fail(io_error(what, error));
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) return failed("could not set SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return failed(fmt::format("could not bind 127.0.0.1:{}", port));
  }
  if (::listen(fd, 128) != 0) return failed(fmt::format("could not listen on 127.0.0.1:{}", port));
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return failed("could not read the bound address");
  }
  ::close(fd);
  return ntohs(bound.sin_port);
}

// An optional '+' and decimal digits worth at most 65535, after trimming white space.
std::optional<uint16_t> parse_port(std::string_view text) {
  text = core::text_file::trim_whitespace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<uint16_t> usable_stored_port(const std::filesystem::path& path) {
  auto content = core::text_file::read_text(path);
  if (!content) return std::nullopt;
  auto port = parse_port(*content);
  if (!port || *port < kLowestUsablePort) return std::nullopt;
  if (!bind_loopback(*port)) return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::filesystem::path> default_port_path() {
  auto dir = core::home_dir::home_quorvane_path();
  if (!dir) return std::nullopt;
  return *dir / kPortFileName;
}

Result<Resolution> resolve_at(const std::filesystem::path& path) {
  if (auto stored = usable_stored_port(path)) return Resolution{*stored, false};
  auto fresh = bind_loopback(0);
  if (!fresh) return fail(fresh.error());
  if (auto stored = persist(path, *fresh); !stored) return fail(stored.error());
  return Resolution{*fresh, true};
}

Resolution resolve() {
  auto path = default_port_path();
  if (!path) return Resolution{allocate_or_log_zero(std::nullopt), true};
  auto resolved = resolve_at(*path);
  if (resolved) return *resolved;
  return Resolution{allocate_or_log_zero(resolved.error()), true};
}

uint16_t allocate_or_log_zero(const std::optional<QuorvaneError>& prior_error) {
  auto port = bind_loopback(0);
  if (port) return *port;
  logging::error("could not allocate a free loopback port; returning 0 (HTTP MCP unavailable, will fall back to stdio)",
                 {{"event", "mcp.port.unavailable"},
                  {"error", port.error().display()},
                  {"prior_error", prior_error ? nlohmann::json(prior_error->display()) : nlohmann::json(nullptr)}});
  return 0;
}

Status persist(const std::filesystem::path& path, uint16_t port) {
  if (auto prepared = core::home_dir::prepare_parent_dir(path); !prepared) return prepared;
  auto written = core::atomic_write::atomic_write(path, std::to_string(port), {.mode = std::nullopt, .create_parents = false});
  if (!written) return fail(QuorvaneError::io(written.error().display()));
  return {};
}

}  // namespace quorvane::sidecar::mcp_port
