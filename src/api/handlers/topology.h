// The code topology over HTTP: the graph with its newest run, one node with its edges, a
// summary (counts by kind and by extractor, the ten most connected nodes), the 50 newest runs,
// a rebuild request and a live stream of finished derivations.
//
// Every operation exists for the desktop (project id in the path) and for agents (`_mcp`,
// project from the project token); both behave alike. Reads lock the main database while they
// read; an unknown project reads as empty. A node of another project is 404 "topology node:
// {id}". The rebuild puts a "manual" request on the derive queue without waiting: 202, or 503
// "derive queue full: no available capacity" / "... channel closed". The event stream answers
// "text/event-stream" at once and writes "event: delta" with the TopologyEvent JSON for each
// finished derivation of its project, and a ":" keep-alive after `keep_alive` of silence.
#pragma once

#include <chrono>
#include <string>

#include "api/http.h"

namespace quorvane::api::handlers::topology {

inline constexpr std::chrono::milliseconds kKeepAlive{15000};

Response list_topology(const app::StateHandle& state, Request& request);
Response get_topology_node(const app::StateHandle& state, Request& request);
Response get_topology_summary(const app::StateHandle& state, Request& request);
Response list_topology_runs(const app::StateHandle& state, Request& request);
Response post_topology_rebuild(const app::StateHandle& state, Request& request);
Response topology_events(const app::StateHandle& state, Request& request);

Response list_topology_mcp(const app::StateHandle& state, Request& request);
Response get_topology_node_mcp(const app::StateHandle& state, Request& request);
Response get_topology_summary_mcp(const app::StateHandle& state, Request& request);
Response list_topology_runs_mcp(const app::StateHandle& state, Request& request);
Response post_topology_rebuild_mcp(const app::StateHandle& state, Request& request);
Response topology_events_mcp(const app::StateHandle& state, Request& request);

// The stream of one project's derivations, with its keep-alive interval.
Response topology_event_stream(const app::StateHandle& state, const std::string& project_id,
                               std::chrono::milliseconds keep_alive);

}  // namespace quorvane::api::handlers::topology
