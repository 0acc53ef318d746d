// Path matching, route families with their guards, and the layers every request passes.
//
// A route is a method and a path pattern; a segment ":name" matches one non-empty segment and
// becomes a path parameter (percent-decoded), a last segment "*name" matches the non-empty rest of
// the path, any other segment matches literally. Patterns are matched against the whole path: no
// prefix matching, no trailing-slash redirect. Where two patterns match, the first segment in which
// they differ decides: literal before parameter before rest ("/changes/summary" over
// "/changes/:id"). A family nests its routes under a prefix; its handlers and guard see the path
// without it. The guard runs only for a request that matched one of the family's routes by path and
// method. No matching path answers 404 with an empty body; a matching path with another method
// answers 405 with an Allow header; neither runs a guard.
//
// Around the routes, outermost first: the Host check (only "127.0.0.1:<port>" and
// "localhost:<port>" of the bound port are served, anything else is 403, so a page on another site
// cannot reach the API by rebinding its DNS name to 127.0.0.1), the CORS layer (answers preflights
// itself), and the request-logging layer (one span per request; latency and status at debug level,
// so the default level writes nothing per request; an error line for a 5xx; a request that asks to
// run again on a worker is logged once, when answered). Request headers are never logged. The
// router is immutable once built and shared by all worker threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"

namespace quorvane::api::router {

struct Route {
  std::string method;        // upper case
  std::string path;          // pattern below the family prefix
  std::string handler_name;  // e.g. "project::list_projects_handler"
  Handler handler;
};

struct Family {
  std::string name;    // for route listings, e.g. "internal"
  std::string prefix;  // e.g. "/api/v1/internal"; empty at the root
  Guard guard;         // empty: no guard
  std::vector<Route> routes;
};

// One mounted route, for listings and tests.
struct RouteInfo {
  std::string family;
  std::string method;
  std::string full_path;
  std::string handler_name;
  bool guarded;
};

class Router {
 public:
  // Throws std::logic_error for a malformed pattern or the same method and path twice: both
  // are programming errors in the route table.
  explicit Router(std::vector<Family> families);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Selects the route and runs guard and handler, or answers 404/405. Also answers 413 for a
  // body over the limit and 400 for a path parameter that is not UTF-8, after the guard and
  // before the handler. An exception escaping a guard or handler answers 500.
  Response dispatch(const app::StateHandle& state, Request& request) const;

  std::vector<RouteInfo> routes() const;

  struct Shape;

 private:
  std::vector<Family> families_;  // their routes moved into the shapes
  std::vector<std::unique_ptr<Shape>> shapes_;
  // The shapes without a parameter, by their full path: a path one of them names is theirs (no
  // pattern with a parameter ranks above a literal), found without matching every pattern.
  std::unordered_map<std::string, const Shape*> literal_shapes_;
};

// --- Layers ----------------------------------------------------------------------------------

// The page's development server. Any program can listen on that port while the application runs,
// so only a development build (assertions on) lets it read answers; a release build never does.
inline constexpr std::string_view kDevelopmentOrigin = "http://localhost:1420";
#ifdef NDEBUG
inline constexpr bool kDevelopmentBuild = false;
#else
inline constexpr bool kDevelopmentBuild = true;
#endif
// The origins under which the desktop shell serves the user interface.
inline constexpr std::string_view kAllowedOrigins[] = {"quorvane://localhost", "http://quorvane.localhost",
                                                        "https://quorvane.localhost"};

// Whether the CORS layer answers this origin: one of kAllowedOrigins, or the development origin in
// a development build.
bool origin_allowed(std::string_view origin, bool development_build = kDevelopmentBuild);
// The request headers a cross-origin page may send: content type, authorization, the two token
// headers and the crash reporter's two trace-propagation headers.
inline constexpr std::string_view kAllowedHeaders =
    "content-type,authorization,x-quorvane-local-token,x-quorvane-project-token,sentry-trace,baggage";

// True when the request carries exactly one Host header naming the loopback address or
// localhost with this port.
bool host_allowed(const Headers& headers, uint16_t port);

Response check_host(std::optional<uint16_t> port, Request& request, const Next& next);
Response cors(Request& request, const Next& next);
Response log_request(Request& request, const Next& next);

// The router with its layers, bound to the state. The Host check reads the bound port from the
// state's api_address on every request; until it is set every request is refused.
App make_app(app::StateHandle state, std::shared_ptr<const Router> router);

}  // namespace quorvane::api::router
