// The version history endpoints: the event log of one planning entity, the snapshot list and
// the storing of a snapshot on demand (/api/v1/internal), and the event log for agents, limited
// to their own project's entities (/api/v1/mcp).
//
// get_events answers the entity's events newest first, at most `limit` of them (0 none, a
// negative limit all); the entity type is not checked, an unknown one has no events.
// get_events_mcp first tests, under the main database alone, that the entity belongs to the
// caller's project (db::project_entities::entity_owned_by_project: "project" and "constraint"
// only the caller's own project id; a phase, decision, hook, node or mapping by its project; a
// task through its phase; an edge through its source node; any other type never), and answers 404 "{type} {id} not
// found" when it does not; then it reads the events under the version database alone.
// get_project_events answers the events of the project and of every entity it holds now (its
// constraints, phases, tasks, decisions, hooks, context nodes, edges and file mappings), newest
// first, at most `limit` (default 50, at most 500); the entities are listed under the main
// database alone, then the events read under the version database alone. An entity deleted
// since has left the project and is not listed; nor are its events. Each row carries beside the
// event the entity's name as it is now, `entity_name`: a project's, phase's, task's, hook's or
// node's name, a decision's text, a mapping's glob, an edge's "source → target" node names;
// null for the project's constraints.
// list_snapshots answers every snapshot, newest first, each with its whole document as a JSON
// string. create_snapshot stores the body's document unread, with its trigger ("manual",
// "auto" or "milestone", else 500 "constraint violation creating snapshot: trigger='{}'") and
// label, and answers 201 with the row read back under the same hold of the version database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/http.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::version {

struct EventsQuery {
  std::string entity_type;
  std::string entity_id;
  std::optional<int64_t> limit;

  template <typename R>
  void read(R& r) {
    r.required("entity_type", entity_type);
    r.required("entity_id", entity_id);
    r.optional("limit", limit);
  }
  // "EventsQuery { entity_type: \"phase\", entity_id: \"p1\", limit: Some(5) }"
  std::string debug() const;
};

// The project activity's query: how many events at most.
struct ProjectEventsQuery {
  std::optional<int64_t> limit;

  template <typename R>
  void read(R& r) {
    r.optional("limit", limit);
  }
};

// The agent route's query: the same keys, read the same way.
struct EventsMcpQuery : EventsQuery {
  std::string debug() const;
};

struct CreateSnapshotRequest {
  static constexpr std::string_view kRecordName = "CreateSnapshotRequest";

  std::string project_state;
  std::string trigger;
  std::optional<std::string> label;

  template <typename R>
  void read(R& r) {
    r.required("project_state", project_state);
    r.required("trigger", trigger);
    r.optional("label", label);
  }
};

Response get_events(const app::StateHandle& state, Request& request);
Response get_events_mcp(const app::StateHandle& state, Request& request);
Response get_project_events(const app::StateHandle& state, Request& request);
Response list_snapshots(const app::StateHandle& state, Request& request);
Response create_snapshot(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::version
