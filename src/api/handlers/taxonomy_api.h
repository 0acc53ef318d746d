// The vocabulary endpoints of the user interface, under /api/v1/internal:
//   GET    /taxonomy                  query project_id, domain, source (each optional) -> 200 [entry]
//   POST   /taxonomy                  CreateTaxonomyRequest -> 201 entry
//   PUT    /taxonomy/:id              UpdateTaxonomyRequest -> 200 entry
//   DELETE /taxonomy/:id              -> 204
//   POST   /taxonomy/reset-defaults   -> 200 {"count": n}
//
// The list holds the global rows, plus the project's rows when project_id is given, optionally
// of one domain; `source` then keeps the rows of exactly that source. A canonical or synonym
// that is empty after trimming white space answers 400 "canonical must not be empty" /
// "synonym must not be empty" before anything is read or written (update tests only the members
// given); the stored terms keep their spaces. Reset deletes every 'system' row, writes the
// built-in vocabulary again and answers how many 'system' rows there are, all in one
// transaction: a failure leaves the vocabulary as it was. Taxonomy writes are not governance
// writes: no actor, version event, index, mirror, digest or snapshot check.
#pragma once

#include <optional>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::taxonomy_api {

struct TaxonomyListParams {
  std::optional<std::string> project_id;
  std::optional<std::string> domain;
  std::optional<std::string> source;

  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
    r.optional("domain", domain);
    r.optional("source", source);
  }
};

struct CreateTaxonomyRequest {
  std::optional<std::string> project_id;
  std::string canonical;
  std::string synonym;
  std::optional<std::string> domain;
  std::optional<std::string> source;

  template <typename R>
  void read(R& r) {
    r.optional("project_id", project_id);
    r.required("canonical", canonical);
    r.required("synonym", synonym);
    r.optional("domain", domain);
    r.optional("source", source);
  }
};

struct UpdateTaxonomyRequest {
  std::optional<std::string> canonical;
  std::optional<std::string> synonym;
  std::optional<std::string> domain;
  std::optional<bool> active;

  template <typename R>
  void read(R& r) {
    r.optional("canonical", canonical);
    r.optional("synonym", synonym);
    r.optional("domain", domain);
    r.optional("active", active);
  }
};

Response list_taxonomy(const app::StateHandle& state, Request& request);
Response create_taxonomy_entry(const app::StateHandle& state, Request& request);
Response update_taxonomy_entry(const app::StateHandle& state, Request& request);
Response delete_taxonomy_entry(const app::StateHandle& state, Request& request);
Response reset_taxonomy_defaults(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::taxonomy_api
