// Full-text search over the index: GET /api/v1/internal/search (every project) and
// GET /api/v1/mcp/search (only the project of the agent's token).
//
// The query string's `q` is required ("Failed to deserialize query string: missing field `q`"
// or "duplicate field `q`", 400 plain text); other keys are ignored. An empty `q` answers 400
// "query parameter 'q' is required" before the database lock is taken; a `q` of white space
// only answers []. The answer is a JSON array of at most 20 {entity_type, entity_id, name,
// content} objects, best match first, content being a snippet. Nothing is written.
// Optional `entity_type` keeps one type's hits and `offset` (a non-negative integer, else the
// 400 query-string refusal) skips that many: the interface pages each group of hits this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::search {

struct SearchQuery {
  std::string q;
  std::optional<std::string> entity_type;
  uint32_t offset = 0;

  template <typename R>
  void read(R& r) {
    r.required("q", q);
    r.optional("entity_type", entity_type);
    r.defaulted("offset", offset);
  }
};

Response search_specs(const app::StateHandle& state, Request& request);
Response search_specs_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::search
