// The phase endpoints: create, update, read, page and delete for the user interface
// (/api/v1/internal), read and page of the token's own project for agents (/api/v1/mcp).
//
// Create and update check the body (name 1..255 bytes; description, acceptance_criteria and
// boundary at most 50000; deliverables, dependencies and path_globs JSON text at most 100000),
// store the phase and run the write follow-ups: search index, version events (one "create", or
// one "update" per changed field in declared order), on update the milestone snapshot when the
// phase moves into "complete" (label "milestone: phase '{name}' completed") and the automatic
// snapshot check, the Markdown mirror and the session digest. Delete answers 204 and runs the
// index removal, one "delete" event, the mirror and the digest; the phase's tasks and their
// reports go with it. Pages run by phase order then id with the cursor "<phase_order>|<id>"; a
// cursor whose order is not an integer answers 400. An agent asking for a phase of another
// project gets 404 "phase {id} not found", as for an id that exists nowhere. The digest is
// rebuilt in the project's root once the database locks are released. Log spans carry ids only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"

namespace quorvane::api::handlers::phase {

struct CreatePhaseRequest {
  static constexpr std::string_view kRecordName = "CreatePhaseRequest";

  std::string project_id;
  std::string name;
  int64_t phase_order = 0;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> boundary;
  std::optional<std::string> deliverables;
  std::optional<std::string> dependencies;

  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("name", name);
    r.required("phase_order", phase_order);
    r.optional("status", status);
    r.optional("description", description);
    r.optional("acceptance_criteria", acceptance_criteria);
    r.optional("boundary", boundary);
    r.optional("deliverables", deliverables);
    r.optional("dependencies", dependencies);
  }
};

// An absent or null member keeps the stored value.
struct UpdatePhaseRequest {
  static constexpr std::string_view kRecordName = "UpdatePhaseRequest";

  std::optional<std::string> name;
  std::optional<int64_t> phase_order;
  std::optional<std::string> status;
  std::optional<std::string> description;
  std::optional<std::string> acceptance_criteria;
  std::optional<std::string> boundary;
  std::optional<std::string> deliverables;
  std::optional<std::string> dependencies;
  std::optional<std::string> path_globs;

  template <typename R>
  void read(R& r) {
    r.optional("name", name);
    r.optional("phase_order", phase_order);
    r.optional("status", status);
    r.optional("description", description);
    r.optional("acceptance_criteria", acceptance_criteria);
    r.optional("boundary", boundary);
    r.optional("deliverables", deliverables);
    r.optional("dependencies", dependencies);
    r.optional("path_globs", path_globs);
  }
};

Response create_phase(const app::StateHandle& state, Request& request);
Response update_phase(const app::StateHandle& state, Request& request);
Response get_phase(const app::StateHandle& state, Request& request);
Response list_phases(const app::StateHandle& state, Request& request);
Response delete_phase(const app::StateHandle& state, Request& request);
Response get_phase_mcp(const app::StateHandle& state, Request& request);
Response list_phases_mcp(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::phase
