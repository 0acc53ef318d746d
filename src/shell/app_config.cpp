#include "shell/app_config.h"

#include <algorithm>

#include "core/dirs.h"

#ifndef QUORVANE_UPDATE_ENDPOINT
#define QUORVANE_UPDATE_ENDPOINT ""
#endif
#ifndef QUORVANE_UPDATE_PUBKEY
#define QUORVANE_UPDATE_PUBKEY ""
#endif

namespace quorvane::shell {

namespace {

// Origins the page may reach besides its own: the local API on any loopback port, the shell's
// command channel, the cloud gateway, the configured sign-in origin and the crash-report
// service. Only the one sign-in origin is trusted: a wildcard over the provider's development
// instances would let any instance anyone can create run frames and requests in the page.
constexpr std::string_view kGatewayOrigin = "https://gateway.quorvane.dev";
constexpr std::string_view kClerkFrontendOrigin = "https://clerk.quorvane.dev";
constexpr std::string_view kCrashReportIngestHosts = "https://*.ingest.sentry.io";
constexpr std::string_view kCrashReportHosts = "https://*.sentry.io";

AppConfig build() {
  AppConfig config;
  config.product_name = "Quorvane";
  config.version = "0.1.43";
  config.package_name = "quorvane";
  config.identifier = std::string(core::dirs::kBundleIdentifier);
  config.frontend_dist = "../ui/dist";
  config.dev_url = "http://localhost:1420/";

  WindowConfig& window = config.window;
  window.label = "main";
  window.url = "index.html";
  window.title = config.product_name;
  window.width = 1280;
  window.height = 800;
  window.min_width = 960;
  window.min_height = 640;

  auto s = [](std::string_view text) { return std::string(text); };
  config.csp = {
      {"default-src", {"'self'"}},
      {"connect-src",
       {"'self'", "http://127.0.0.1:*", "http://localhost:*", "http://ipc.localhost", s(kGatewayOrigin),
        s(kClerkFrontendOrigin), s(kCrashReportIngestHosts), s(kCrashReportHosts)}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'", "blob:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "https:"}},
      {"font-src", {"'self'", "data:"}},
      {"frame-src", {"'self'", s(kClerkFrontendOrigin)}},
  };

  config.sidecar = "binaries/quorvane-mcp-server";

  const std::string endpoint = QUORVANE_UPDATE_ENDPOINT;
  if (!endpoint.empty()) config.updater.endpoints.push_back(endpoint);
  config.updater.pubkey = QUORVANE_UPDATE_PUBKEY;

  Capability& capability = config.capability;
  capability.identifier = "main-window";
  capability.windows = {"main"};
  capability.local_pages_only = true;
  // Only what the page uses: listening to the application's events (and ending that), and
  // opening links. No dialogs, notifications, processes, window changes or updater calls.
  capability.permissions = {std::string(kPermissionEventListen), std::string(kPermissionEventUnlisten),
                            std::string(kPermissionOpenUrl)};
  capability.link_scope = {"https://**", "http://**", "mailto:**"};
  return config;
}

}  // namespace

const AppConfig& app_config() {
  static const AppConfig config = build();
  return config;
}

std::string content_security_policy(const AppConfig& config) {
  std::string policy;
  for (const auto& directive : config.csp) {
    if (!policy.empty()) policy += "; ";
    policy += directive.name;
    for (const auto& source : directive.sources) policy += " " + source;
  }
  return policy;
}

bool service_permitted(const AppConfig& config, std::string_view window, bool local_page, std::string_view service) {
  const Capability& capability = config.capability;
  if (capability.local_pages_only && !local_page) return false;
  if (std::find(capability.windows.begin(), capability.windows.end(), window) == capability.windows.end()) return false;
  return std::find(capability.permissions.begin(), capability.permissions.end(), service) != capability.permissions.end();
}

bool link_permitted(const AppConfig& config, std::string_view url) {
  for (const auto& pattern : config.capability.link_scope) {
    std::string_view prefix = pattern;
    if (prefix.ends_with("**")) {
      prefix.remove_suffix(2);
      if (url.starts_with(prefix)) return true;
    } else if (url == prefix) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvane::shell
