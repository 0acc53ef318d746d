// quorvane-mcp-server: the MCP server that the application starts beside itself and that the
// coding agents talk to.
//
// Environment (set by the application): QUORVANE_MCP_HTTP_PORT (the loopback port of /mcp;
// absent or 0: no MCP endpoint), QUORVANE_SIDECAR_HEALTH_PORT (the loopback port of GET
// /health; 0: none), QUORVANE_DIE_WITH_PARENT ("1": end when the process QUORVANE_PARENT_PID
// is no longer this one's parent). QUORVANE_PROJECT_TOKEN and QUORVANE_PARENT_START_HINT are
// not needed: every caller brings its own project's token, checked against the discovery
// manifest ~/.quorvane/manifest.json, which also names the application's API port.
// Log lines go to standard error as JSON objects {"level", "message", "target", "fields"}.
// Exit status: 0 after SIGTERM/SIGINT or the parent's end; 48 when the MCP port is taken;
// 1 for any other failure to start. A health port that cannot be had is no such failure: the
// server then runs without its health endpoint.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "mcp_server/breaker.h"
#include "mcp_server/protocol.h"

using namespace quorvane;

namespace {

constexpr int kPortInUse = 48;
constexpr std::string_view kTarget = "quorvane_mcp_server";

void install_json_log() {
  static std::mutex write_mutex;
  logging::set_sink([](const logging::Record& record) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& field : record.fields) fields[field.name] = field.value;
    // The application reads the level names in lower case.
    std::string level(logging::level_name(record.level));
    for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    nlohmann::json line = {{"level", level},
                           {"message", record.message},
                           {"target", record.target},
                           {"fields", fields}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(write_mutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  });
}

std::optional<uint16_t> port_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value == '\0') return uint16_t{0};
  std::string_view text(value);
  unsigned parsed = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error != std::errc() || end != text.data() + text.size() || parsed > 65535) return std::nullopt;
  return static_cast<uint16_t>(parsed);
}

// A non-blocking listener on 127.0.0.1:port, or the errno of the failure.
std::expected<api::server::BoundListener, int> listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(error);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return api::server::BoundListener(fd, port);
}

void log_to(logging::Level level, std::string_view message, std::vector<logging::Field> fields = {}) {
  logging::emit(kTarget, level, message, std::move(fields));
}

}  // namespace

int main() {
  // Blocked before any thread starts, so only the wait below receives them.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  install_json_log();

  const auto mcp_port = port_from_env("QUORVANE_MCP_HTTP_PORT");
  const auto health_port = port_from_env("QUORVANE_SIDECAR_HEALTH_PORT");
  if (!mcp_port || !health_port) {
    log_to(logging::Level::Error, "invalid port in the environment");
    return 1;
  }
  const bool die_with_parent = std::getenv("QUORVANE_DIE_WITH_PARENT") && std::string_view(std::getenv("QUORVANE_DIE_WITH_PARENT")) == "1";
  pid_t parent = 0;
  if (const char* text = std::getenv("QUORVANE_PARENT_PID")) parent = static_cast<pid_t>(std::atoi(text));
  if (die_with_parent && parent > 0 && ::getppid() != parent) {
    log_to(logging::Level::Info, "parent already gone; exiting");
    return 0;
  }

  auto manifest_path = manifest::default_manifest_path();
  if (!manifest_path) {
    log_to(logging::Level::Error, "home directory unresolved; cannot find the discovery manifest");
    return 1;
  }
  auto manifest = std::make_shared<mcp_server::ManifestCache>(*manifest_path);

  // MCP requests run on the network threads: the hop to a worker and back cost more than
  // answering most of them. A tool call waits there only briefly for the application, then
  // leaves the wait to a worker, so a slow route never holds up the thread's other connections.
  api::server::ServerOptions options;
  options.network_threads = 2;
  options.worker_threads = 4;
  options.inline_paths = {"/mcp"};
  api::server::ServerOptions health_options = options;
  health_options.network_threads = 1;
  health_options.inline_paths = {"/health"};

  // After a call the application left unanswered, the next ones fail at once until it answers.
  mcp_server::Breaker breaker(&mcp_server::Breaker::health_probe);

  // The MCP port first: a taken port is reported by the exit status before anything answers.
  std::unique_ptr<api::server::Server> mcp_server;
  if (*mcp_port != 0) {
    auto listener = listen_on(*mcp_port);
    if (!listener) {
      const bool taken = listener.error() == EADDRINUSE;
      log_to(logging::Level::Error, taken ? "MCP HTTP port already in use" : "could not listen on the MCP HTTP port",
             {{"port", *mcp_port}, {"error", std::generic_category().message(listener.error())}});
      return taken ? kPortInUse : 1;
    }
    auto started = api::server::Server::start(std::move(*listener), mcp_server::mcp_app(*mcp_port, manifest, breaker.guard(mcp_server::call_application)), options);
    if (!started) {
      log_to(logging::Level::Error, "could not serve MCP", {{"error", started.error().display()}});
      return 1;
    }
    mcp_server = std::move(*started);
  } else {
    log_to(logging::Level::Warn, "no MCP HTTP port given; MCP over HTTP is off");
  }

  // The health endpoint only reports on the server; without it (its port taken meanwhile) the
  // agents are still served, so a failure here never ends the process.
  std::unique_ptr<api::server::Server> health_server;
  uint16_t serving_health = 0;
  if (*health_port != 0) {
    auto listener = listen_on(*health_port);
    if (!listener) {
      log_to(logging::Level::Warn, "could not listen on the health port; serving without a health endpoint",
             {{"port", *health_port}, {"error", std::generic_category().message(listener.error())}});
    } else if (auto started = api::server::Server::start(std::move(*listener), mcp_server::health_app(*health_port), health_options);
               !started) {
      log_to(logging::Level::Warn, "could not serve health; serving without a health endpoint",
             {{"error", started.error().display()}});
    } else {
      health_server = std::move(*started);
      serving_health = *health_port;
    }
  }
  log_to(logging::Level::Info, "MCP server ready", {{"mcp_port", *mcp_port}, {"health_port", serving_health}});

  const timespec step{0, 200'000'000};
  for (;;) {
    int signal = ::sigtimedwait(&quit, nullptr, &step);
    if (signal > 0) {
      log_to(logging::Level::Info, "quit signal received; exiting", {{"signal", signal}});
      break;
    }
    if (die_with_parent && parent > 0 && ::getppid() != parent) {
      log_to(logging::Level::Info, "parent process gone; exiting");
      break;
    }
  }
  if (mcp_server) mcp_server->stop();
  if (health_server) health_server->stop();
  return 0;
}
