#include "api/router.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "api/errors.h"
#include "api/extract.h"
#include "app/state.h"
#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "logging/refusals.h"
#include "text/percent.h"

namespace quorvane::api::router {

namespace {

// Literal segments rank before parameters, parameters before a tail: where two patterns match
// a path, the first segment in which they differ decides for the lower rank.
enum class Kind { Literal = 0, Param = 1, Tail = 2 };

struct Segment {
  Kind kind = Kind::Literal;
  std::string text;  // the literal, or the parameter's name
  bool param() const { return kind != Kind::Literal; }
};

struct Endpoint {
  std::string method;
  std::string handler_name;
  Handler handler;
  std::size_t family = 0;
};

std::vector<std::string_view> split_path(std::string_view path) {
  // Callers make sure the path begins with '/'; "/" gives one empty segment.
  std::vector<std::string_view> out;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

bool valid_param_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<Segment> compile(std::string_view pattern) {
  if (!pattern.starts_with('/')) throw std::logic_error(fmt::format("route pattern must begin with '/': {}", pattern));
  std::vector<Segment> segments;
  if (pattern == "/") return {Segment{Kind::Literal, ""}};
  for (auto piece : split_path(pattern)) {
    if (piece.empty()) throw std::logic_error(fmt::format("empty segment in route pattern: {}", pattern));
    if (!segments.empty() && segments.back().kind == Kind::Tail) {
      throw std::logic_error(fmt::format("a tail parameter must end the route pattern: {}", pattern));
    }
    if (piece.starts_with(':') || piece.starts_with('*')) {
      if (!valid_param_name(piece.substr(1))) {
        throw std::logic_error(fmt::format("malformed parameter in route pattern: {}", pattern));
      }
      segments.push_back(Segment{piece.starts_with(':') ? Kind::Param : Kind::Tail, std::string(piece.substr(1))});
    } else {
      if (piece.find_first_of(":*?#") != std::string_view::npos) {
        throw std::logic_error(fmt::format("malformed literal in route pattern: {}", pattern));
      }
      segments.push_back(Segment{Kind::Literal, std::string(piece)});
    }
  }
  return segments;
}

bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (!a[i].param() && a[i].text != b[i].text) return false;
  }
  return true;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

// All routes of one path shape, with one endpoint per method in the order they were added.
struct Router::Shape {
  std::vector<Segment> segments;
  std::size_t family = 0;
  std::vector<Endpoint> endpoints;

  std::string allow() const {
    std::string out;
    for (const auto& endpoint : endpoints) {
      if (!out.empty()) out += ",";
      out += endpoint.method;
    }
    return out;
  }
};

// The shape that matches the path's segments and ranks first, or none.
const Router::Shape* best_match(const std::vector<std::unique_ptr<Router::Shape>>& shapes,
                                const std::vector<std::string_view>& pieces) {
  const Router::Shape* best = nullptr;
  for (const auto& shape : shapes) {
    const auto& segments = shape->segments;
    bool tail = segments.back().kind == Kind::Tail;
    if (tail ? pieces.size() < segments.size() : pieces.size() != segments.size()) continue;
    bool matched = true;
    for (std::size_t i = 0; i < segments.size() && matched; ++i) {
      switch (segments[i].kind) {
        case Kind::Literal: matched = segments[i].text == pieces[i]; break;
        case Kind::Param: matched = !pieces[i].empty(); break;
        // A tail takes the rest of the path, which must not be empty.
        case Kind::Tail: matched = !(pieces.size() == segments.size() && pieces[i].empty()); break;
      }
    }
    if (!matched) continue;
    if (!best) {
      best = shape.get();
      continue;
    }
    std::size_t common = std::min(segments.size(), best->segments.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (segments[i].kind == best->segments[i].kind) continue;
      if (segments[i].kind < best->segments[i].kind) best = shape.get();
      break;
    }
  }
  return best;
}

Router::Router(std::vector<Family> families) : families_(std::move(families)) {
  for (std::size_t f = 0; f < families_.size(); ++f) {
    Family& family = families_[f];
    if (!family.prefix.empty() && (!family.prefix.starts_with('/') || family.prefix.ends_with('/'))) {
      throw std::logic_error(fmt::format("malformed family prefix: {}", family.prefix));
    }
    for (auto& route : family.routes) {
      auto segments = compile(family.prefix + route.path);
      Shape* shape = nullptr;
      for (auto& existing : shapes_) {
        if (!same_shape(existing->segments, segments)) continue;
        for (std::size_t i = 0; i < segments.size(); ++i) {
          if (segments[i].param() && segments[i].text != existing->segments[i].text) {
            throw std::logic_error(fmt::format("route {} names a parameter differently from another route",
                                               family.prefix + route.path));
          }
        }
        if (existing->family != f) {
          throw std::logic_error(fmt::format("route {} is claimed by two families", family.prefix + route.path));
        }
        shape = existing.get();
        break;
      }
      if (!shape) {
        shapes_.push_back(std::make_unique<Shape>(Shape{std::move(segments), f, {}}));
        shape = shapes_.back().get();
      }
      for (const auto& endpoint : shape->endpoints) {
        if (endpoint.method == route.method) {
          throw std::logic_error(fmt::format("route {} {} is mounted twice", route.method, family.prefix + route.path));
        }
      }
      shape->endpoints.push_back(Endpoint{route.method, route.handler_name, std::move(route.handler), f});
    }
    family.routes.clear();
  }
  for (const auto& shape : shapes_) {
    if (std::any_of(shape->segments.begin(), shape->segments.end(), [](const Segment& s) { return s.param(); })) {
      continue;
    }
    std::string full_path;
    for (const auto& segment : shape->segments) {
      full_path += '/';
      full_path += segment.text;
    }
    literal_shapes_.emplace(std::move(full_path), shape.get());
  }
}

Router::~Router() = default;

std::vector<RouteInfo> Router::routes() const {
  std::vector<RouteInfo> out;
  for (const auto& shape : shapes_) {
    std::string full_path;
    for (const auto& segment : shape->segments) {
      full_path += "/";
      if (segment.kind == Kind::Param) full_path += ":";
      if (segment.kind == Kind::Tail) full_path += "*";
      full_path += segment.text;
    }
    for (const auto& endpoint : shape->endpoints) {
      const Family& family = families_[endpoint.family];
      out.push_back(RouteInfo{family.name, endpoint.method, full_path, endpoint.handler_name,
                              static_cast<bool>(family.guard)});
    }
  }
  return out;
}

Response Router::dispatch(const app::StateHandle& state, Request& request) const {
  if (!request.full_path.starts_with('/')) return Response::empty(404);

  const Shape* best = nullptr;
  std::vector<std::string_view> pieces;
  if (auto literal = literal_shapes_.find(request.full_path); literal != literal_shapes_.end()) {
    best = literal->second;
  } else {
    pieces = split_path(request.full_path);
    best = best_match(shapes_, pieces);
  }
  if (!best) return Response::empty(404);

  const Endpoint* endpoint = nullptr;
  for (const auto& candidate : best->endpoints) {
    if (candidate.method == request.method) endpoint = &candidate;
  }
  if (!endpoint) {
    Response response = Response::empty(405);
    response.headers.set("allow", best->allow());
    return response;
  }

  const Family& family = families_[best->family];
  // Every route has a segment below its prefix, so the path seen inside is never empty.
  request.path = request.full_path.substr(family.prefix.size());
  request.params.clear();
  bool params_utf8 = true;
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (!best->segments[i].param()) continue;
    std::string raw(pieces[i]);
    if (best->segments[i].kind == Kind::Tail) {
      for (std::size_t k = i + 1; k < pieces.size(); ++k) {
        raw += '/';
        raw.append(pieces[k]);
      }
    }
    std::string value = text::percent::decode(raw, false);
    if (!core::utf8::is_utf8(value)) params_utf8 = false;
    request.params.emplace_back(best->segments[i].text, std::move(value));
  }

  Next handler = [&](Request& admitted) -> Response {
    if (admitted.body_over_limit || admitted.body.size() > extract::kBodyLimit) {
      return extract::refusal(413, extract::kBodyTooLarge);
    }
    if (!params_utf8) {
      return extract::refusal(400, std::string(extract::kPathPrefix) + "path parameter is not valid UTF-8");
    }
    return endpoint->handler(state, admitted);
  };

  try {
    if (family.guard) return family.guard(state, request, handler);
    return handler(request);
  } catch (const std::exception& ex) {
    logging::error("handler failed", {{"handler", endpoint->handler_name}, {"error", ex.what()}});
  } catch (...) {
    logging::error("handler failed", {{"handler", endpoint->handler_name}, {"error", "unknown exception"}});
  }
  return errors::ApiError::internal("the request failed unexpectedly").into_response();
}

bool origin_allowed(std::string_view origin, bool development_build) {
  for (auto allowed : kAllowedOrigins) {
    if (origin == allowed) return true;
  }
  return development_build && origin == kDevelopmentOrigin;
}

bool host_allowed(const Headers& headers, uint16_t port) {
  std::optional<std::string_view> host;
  for (const auto& [name, value] : headers.all()) {
    if (!iequals(name, "host")) continue;
    if (host) return false;
    host = value;
  }
  if (!host) return false;
  std::string_view value = *host;
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::string suffix = fmt::format(":{}", port);
  if (!value.ends_with(suffix)) return false;
  std::string_view name = value.substr(0, value.size() - suffix.size());
  return name == "127.0.0.1" || iequals(name, "localhost");
}

Response check_host(std::optional<uint16_t> port, Request& request, const Next& next) {
  if (!port || !host_allowed(request.headers, *port)) {
    // The Host value itself is not logged: request headers stay out of the log. Anyone on the
    // machine can send these, so the line is bounded and collapsed with its repeats.
    logging::refusal(logging::target::http, logging::Level::Warn, "request refused for its Host header",
                     {{"method", logging::request_text(request.method, 16)},
                      {"path", logging::request_text(request.full_path)}});
    return Response::text(403, "Forbidden: this server answers only to 127.0.0.1 or localhost on its own port");
  }
  return next(request);
}

Response cors(Request& request, const Next& next) {
  auto origin = request.headers.get("origin");
  bool allowed = origin && origin_allowed(*origin);
  if (request.method == "OPTIONS" && request.headers.get("access-control-request-method")) {
    Response response = Response::empty(200);
    if (allowed) response.headers.set("access-control-allow-origin", std::string(*origin));
    response.headers.set("access-control-allow-methods", "*");
    response.headers.set("access-control-allow-headers", std::string(kAllowedHeaders));
    response.headers.set("vary", std::string(kVary));
    return response;
  }
  Response response = next(request);
  if (allowed) response.headers.set("access-control-allow-origin", std::string(*origin));
  response.headers.add("vary", std::string(kVary));
  return response;
}

Response log_request(Request& request, const Next& next) {
  using namespace logging;
  // Every request passes here: its fields are built in place, without the copies an
  // initializer list makes. Every line logged inside the span carries them, so they copy only a
  // bounded piece of what the request sent.
  std::string uri;
  if (request.full_path.size() + request.query.size() < kRequestTextBytes) {
    uri.reserve(request.full_path.size() + (request.query.empty() ? 0 : request.query.size() + 1));
    uri += request.full_path;
    if (!request.query.empty()) {
      uri += '?';
      uri += request.query;
    }
  } else {
    uri = request_text(request.query.empty() ? request.full_path : request.full_path + "?" + request.query);
  }
  std::vector<Field> span_fields;
  span_fields.reserve(3);
  span_fields.push_back(Field{"method", request_text(request.method, 16)});
  span_fields.push_back(Field{"uri", std::move(uri)});
  span_fields.push_back(Field{"version", request.version});
  Span span("request", std::move(span_fields));
  if (level_enabled(Level::Debug)) emit(target::http, Level::Debug, "started processing request");
  auto start = std::chrono::steady_clock::now();
  Response response = next(request);
  if (response.retry_on_worker) return response;  // not answered yet: logged when it is
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  double latency = std::round(elapsed * 1000.0) / 1000.0;
  // At debug level only: a line per request would fill the log with every health check and poll.
  if (level_enabled(Level::Debug)) {
    emit(target::http, Level::Debug, "finished processing request", {{"latency", latency}, {"status", response.status}});
  }
  // A full disk's answer (507) comes only from a handler, which has logged it with its cause; a
  // second line would repeat it, onto the very disk that has no room.
  if (response.status >= 500 && response.status <= 599 && response.status != 507) {
    std::string classification = fmt::format("Status code: {} {}", response.status, reason_phrase(response.status));
    while (classification.ends_with(' ')) classification.pop_back();
    emit(target::http, Level::Error, "response failed", {{"classification", classification}, {"latency", latency}});
  }
  return response;
}

App make_app(app::StateHandle state, std::shared_ptr<const Router> router) {
  return [state = std::move(state), router = std::move(router)](Request& request) -> Response {
    const std::optional<uint16_t> port = state->api_address.port();
    const Next inner = [&](Request& r) { return router->dispatch(state, r); };
    const Next logged = [&](Request& r) { return log_request(r, inner); };
    const Next with_cors = [&](Request& r) { return cors(r, logged); };
    return check_host(port, request, with_cors);
  };
}

}  // namespace quorvane::api::router
