// libFuzzer harness for the request-reading layer and the router's path matching. The first
// byte picks the target, the rest is the input. Not part of the CMake build: see README.md.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api/extract.h"
#include "api/router.h"
#include "core/utf8_lossy.h"
#include "logging/log.h"
#include "text/percent.h"

using namespace quorvane;
using namespace quorvane::api;

namespace {

struct Inner {
  std::string name;
  std::optional<int64_t> n;
  std::vector<std::string> tags;
  extract::Patch<nlohmann::json> meta;
  template <typename R>
  void read(R& r) {
    r.required("name", name);
    r.optional("n", n);
    r.defaulted("tags", tags);
    r.optional("meta", meta);
  }
};

struct Body {
  std::string a;
  std::optional<uint32_t> b;
  std::vector<Inner> items;
  std::map<std::string, double> weights;
  extract::OneOrMany<Inner> one;
  template <typename R>
  void read(R& r) {
    r.required("a", a);
    r.optional("b", b);
    r.defaulted("items", items);
    r.defaulted("weights", weights);
    r.defaulted("one", one);
  }
};

struct Query {
  std::string q;
  std::optional<uint32_t> limit;
  bool exact = false;
  std::optional<double> weight;
  std::optional<int8_t> small;
  template <typename R>
  void read(R& r) {
    r.required("q", q);
    r.optional("limit", limit);
    r.defaulted("exact", exact);
    r.optional("weight", weight);
    r.optional("small", small);
  }
};

Handler echo() {
  return [](const app::StateHandle&, Request& request) {
    std::string out = request.path;
    for (const auto& [name, value] : request.params) out += "|" + name + "=" + value;
    return Response::text(200, out);
  };
}

// Patterns of the same kinds as the application's: literals beside parameters, a nested prefix,
// two parameters, root routes, a tail parameter.
const router::Router& test_router() {
  static const router::Router router({
      router::Family{"internal", "/api/v1/internal", {}, {
          {"GET", "/projects", "p::list", echo()},
          {"GET", "/project/:id", "p::get", echo()},
          {"PUT", "/project/:id", "p::put", echo()},
          {"GET", "/project/:project_id/phases", "ph::list", echo()},
          {"GET", "/changes/summary", "c::summary", echo()},
          {"GET", "/changes/:id", "c::get", echo()},
          {"DELETE", "/links/:link_id/shared-nodes/:node_id", "s::detach", echo()},
          {"GET", "/internal/active-project", "i::get", echo()},
      }},
      router::Family{"root", "", {}, {{"GET", "/api/v1/health", "health", echo()},
                                       {"POST", "/hook/pre-tool-use", "hook", echo()},
                                       {"GET", "/app/*path", "files", echo()},
                                       {"GET", "/app/index", "index", echo()}}},
  });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::set_sink([](const logging::Record&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  Request request;
  request.headers.add("Content-Type", "application/json");
  switch (data[0] % 4) {
    case 0: {
      request.body = input;
      (void)extract::json_body<Body>(request);
      (void)extract::json_body<extract::OneOrMany<Inner>>(request);
      break;
    }
    case 1: {
      request.query = input;
      (void)extract::query<Query>(request);
      (void)extract::query<db::pagination::PaginationParams>(request);
      break;
    }
    case 2: {
      static const char* methods[] = {"GET", "PUT", "DELETE", "POST"};
      request.method = methods[size % 4];
      request.full_path = request.path = input;
      Response response = test_router().dispatch(nullptr, request);
      if (response.status == 200) {
        // A served path was matched whole: its parameters came from non-empty segments.
        for (const auto& [name, value] : request.params) {
          if (value.empty()) __builtin_trap();
        }
      }
      (void)extract::path_param<uint32_t>(request, "id");
      break;
    }
    case 3: {
      (void)text::percent::decode(input, true);
      (void)core::utf8::is_utf8(input);
      request.headers.add("Host", input);
      (void)router::host_allowed(request.headers, 4321);
      break;
    }
  }
  return 0;
}
