/*
 * Answers graph reads, rebuild requests and a live event stream for one project, named by the path
 * or, in the _mcp handlers, by the request's ProjectScope. Reads go through with_db, which runs
 * one read function on a connection and turns its result into a 200 or a logged refusal. A rebuild
 * touches no database here: it only queues a request on derive_tx. The stream is a TopologyStream
 * subscribed to topology_tx; repeated next() calls pull text from it until cancel() ends it, and
 * the two meet in a flag guarded by a mutex.
 */
#include "api/handlers/topology.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/middleware/project_token.h"
#include "app/state.h"
#include "db/topology.h"
#include "db/topology_run.h"
#include "logging/log.h"

namespace quorvane::api::handlers::topology {

namespace {

using errors::ApiError;
using nlohmann::ordered_json;
namespace store = db::topology;
namespace runs = db::topology_run;
using TopologyEvent = context_engine::topology::events::TopologyEvent;

constexpr uint32_t kRunHistoryLimit = 50;
constexpr std::size_t kTopNodes = 10;

Response refuse(const ApiError& error) {
  errors::log_answer("topology request failed", error);
  return error.into_response();
}

// A project without runs gets an explicit null, so last_run is present in each page and summary.
ordered_json run_or_null(const std::optional<runs::ExtractionRun>& run) {
  return run ? ordered_json(*run) : ordered_json(nullptr);
}

// Read is called once with the open connection and must return std::expected<ordered_json,
// ApiError>. All the queries of one answer therefore run on the same connection.
template <typename Read>
Response with_db(const app::StateHandle& state, Read read) {
  std::expected<ordered_json, ApiError> answer;
  {
    // The inner block ends the hold on the database before the answer is logged or written out as
    // JSON, which can take a while for a large graph.
    app::state::CommittedRead conn(*state);
    answer = read(*conn);
  }
  if (!answer) return refuse(answer.error());
  return Response::json(200, *answer);
}

// Declares var and leaves the enclosing function if the query failed. It expands to two
// statements, so it cannot be the body of an if without braces. var stays an std::expected: the
// value is *var, and an optional inside it still needs its own test.
#define TRY_READ(var, expr)                                                   \
  auto var = (expr);                                                          \
  if (!var) return std::unexpected(ApiError::from(var.error()))

// The first query that fails ends the read, so a page is never sent with some parts missing. The
// graph is nested under "data", with "last_run" beside it.
std::expected<ordered_json, ApiError> read_page(db::Connection& conn, const std::string& project_id) {
  TRY_READ(nodes, store::list_topology_nodes(conn, project_id));
  TRY_READ(edges, store::list_topology_edges(conn, project_id));
  TRY_READ(last_run, runs::latest_extraction_run(conn, project_id));
  ordered_json data = ordered_json::object();
  data["nodes"] = *nodes;
  data["edges"] = *edges;
  ordered_json page = ordered_json::object();
  page["data"] = std::move(data);
  page["last_run"] = run_or_null(*last_run);
  return page;
}

std::expected<ordered_json, ApiError> read_node(db::Connection& conn, const std::string& project_id,
                                                const std::string& node_id) {
  TRY_READ(node, store::get_topology_node_by_id(conn, project_id, node_id));
  // The query succeeded but found nothing, which is a separate case from the error handled by
  // TRY_READ. Testing it here also keeps **node below from reading an empty optional.
  if (!*node) return std::unexpected(ApiError::not_found(fmt::format("topology node: {}", node_id)));
  TRY_READ(edges, store::list_topology_edges_for_node(conn, project_id, node_id));
  ordered_json inbound = ordered_json::array();
  ordered_json outbound = ordered_json::array();
  for (const auto& edge : *edges) {
    // Two separate tests rather than an else: an edge from a node to itself belongs in both lists.
    if (edge.target_id == node_id) inbound.push_back(edge);
    if (edge.source_id == node_id) outbound.push_back(edge);
  }
  ordered_json detail = ordered_json::object();
  detail["node"] = **node;
  detail["inbound"] = std::move(inbound);
  detail["outbound"] = std::move(outbound);
  return detail;
}

// Counts nodes by kind and edges by extractor, then ranks the nodes by how many edge ends touch
// them. Everything is computed in memory from the full node and edge lists, so the cost grows with
// the size of the project's graph.
std::expected<ordered_json, ApiError> read_summary(db::Connection& conn, const std::string& project_id) {
  TRY_READ(nodes, store::list_topology_nodes(conn, project_id));
  TRY_READ(edges, store::list_topology_edges(conn, project_id));
  TRY_READ(last_run, runs::latest_extraction_run(conn, project_id));
  std::unordered_map<std::string, uint64_t> by_kind, by_extractor, degree;
  for (const auto& node : *nodes) ++by_kind[node.kind];
  for (const auto& edge : *edges) {
    ++by_extractor[edge.extractor];
    // Both ends count. Edges A to B and A to C give A 2, B 1 and C 1; an edge from A to itself
    // adds 2 to A.
    ++degree[edge.source_id];
    ++degree[edge.target_id];
  }
  struct Top {
    // Borrowed from the nodes list, which must stay alive and unchanged until the JSON is built.
    const store::TopologyNode* node;
    uint64_t degree;
  };
  std::vector<Top> top;
  top.reserve(nodes->size());
  for (const auto& node : *nodes) {
    // find is used so that a node without edges gets 0 without adding an entry to the map. Since
    // the loop runs over nodes, an edge end with no listed node is counted in degree but never
    // ranked.
    auto found = degree.find(node.id);
    top.push_back({&node, found == degree.end() ? 0 : found->second});
  }
  // Nodes of equal degree keep the order in which the store listed them, so the same list always
  // yields the same top ten.
  std::stable_sort(top.begin(), top.end(), [](const Top& a, const Top& b) { return a.degree > b.degree; });
  // The size test matters because resize would otherwise pad a short list with null node pointers,
  // which the loop below dereferences. With 12 nodes two are dropped; with 4 all are kept.
  if (top.size() > kTopNodes) top.resize(kTopNodes);

  ordered_json kinds = ordered_json::object();
  // The map has no defined order, so the order of keys in both count objects can vary; readers
  // should look counts up by key.
  for (const auto& [kind, count] : by_kind) kinds[kind] = count;
  ordered_json extractors = ordered_json::object();
  for (const auto& [extractor, count] : by_extractor) extractors[extractor] = count;
  ordered_json top_json = ordered_json::array();
  for (const auto& entry : top) {
    ordered_json item = ordered_json::object();
    item["id"] = entry.node->id;
    item["kind"] = entry.node->kind;
    item["name"] = entry.node->name;
    item["degree"] = entry.degree;
    top_json.push_back(std::move(item));
  }
  ordered_json summary = ordered_json::object();
  summary["project_id"] = project_id;
  summary["counts_by_kind"] = std::move(kinds);
  summary["counts_by_extractor"] = std::move(extractors);
  summary["top_nodes_by_degree"] = std::move(top_json);
  summary["last_run"] = run_or_null(*last_run);
  return summary;
}

std::expected<ordered_json, ApiError> read_runs(db::Connection& conn, const std::string& project_id) {
  TRY_READ(list, runs::list_extraction_runs(conn, project_id, kRunHistoryLimit));
  // Parentheses are deliberate: with braces nlohmann may take the list as the single element of a
  // new array. No runs gives an empty array.
  return ordered_json(*list);
}

#undef TRY_READ

Response rebuild(const app::StateHandle& state, const std::string& project_id) {
  app::state::DeriveRequest request{project_id, {}, context_engine::topology::DeriveTrigger::Manual};
  // Success means only that the request was queued; the derivation has not necessarily started
  // when the 202 goes out.
  if (state->derive_tx.try_send(std::move(request))) return Response::empty(202);
  // Asked after the failed send, so the text gives the state of the channel at this moment.
  const std::string_view why = state->derive_tx.is_closed() ? "channel closed" : "no available capacity";
  return refuse(ApiError::service_unavailable(fmt::format("derive queue full: {}", why)));
}

// One subscriber of the topology broadcast, writing its project's events as they come.
class TopologyStream final : public BodyStream {
 public:
  TopologyStream(core::channel::BroadcastReceiver<TopologyEvent> receiver, std::string project_id,
                 std::chrono::milliseconds keep_alive)
      : receiver_(std::move(receiver)), project_id_(std::move(project_id)), keep_alive_(keep_alive) {}

  // Blocks until there is something to write and returns one complete chunk: an event or a
  // keep-alive. An empty optional is returned only after cancel().
  std::optional<std::string> next() override {
    // Set once per call, so events of other projects do not push the keep-alive back. With 15000
    // ms, a foreign event after 9000 ms leaves about 6000 ms to wait.
    auto deadline = std::chrono::steady_clock::now() + keep_alive_;
    while (true) {
      if (cancelled()) return std::nullopt;
      const auto now = std::chrono::steady_clock::now();
      // A line starting with a colon is a comment in the event-stream format: clients ignore it,
      // but it keeps the connection from falling silent.
      if (now >= deadline) return std::string(":\n\n");
      // The cast drops fractions of a millisecond, so 0.4 ms left would become a wait of 0 and the
      // loop would spin. The added millisecond carries the wait past the deadline.
      auto event = receiver_.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                                      std::chrono::milliseconds(1));
      // Tested again because cancel() may have run during the wait; an event received at that
      // point is dropped.
      if (cancelled()) return std::nullopt;
      // An empty result goes back to the top, where cancellation and the deadline are tested.
      if (!event) continue;
      // Events of other projects pass by unseen and do not count as writing.
      if (event->project_id != project_id_) continue;
      std::string data;
      try {
        // dump throws when a string is not valid UTF-8. The client then still gets a delta event,
        // with an empty object, and the stream goes on.
        data = ordered_json(*event).dump();
      } catch (const std::exception&) {
        data = "{}";
      }
      // dump without an indent writes no raw line breaks, so one data line holds the whole JSON;
      // the blank line ends the event.
      return "event: delta\ndata: " + data + "\n\n";
    }
  }

  // May be called while another thread is blocked in next(). The flag is set before the wake; the
  // other way round, next() could wake, find it unset and go back to waiting.
  void cancel() override {
    {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
    }
    receiver_.wake();
  }

 private:
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  core::channel::BroadcastReceiver<TopologyEvent> receiver_;
  const std::string project_id_;
  const std::chrono::milliseconds keep_alive_;
  // Guards only cancelled_, and is not held while next() waits, so cancel() is never blocked for a
  // whole keep-alive interval.
  std::mutex mutex_;
  bool cancelled_ = false;
};

std::string path_project(const Request& request) { return std::string(request.param("project_id")); }

const std::string* scope_project(const Request& request) {
  const auto* scope = request.extension<middleware::project_token::ProjectScope>();
  return scope ? &scope->project_id : nullptr;
}

// Answers in plain text and bypasses refuse, so nothing is logged here.
Response missing_scope() { return Response::text(500, "Missing request extension: ProjectScope"); }

}  // namespace

Response topology_event_stream(const app::StateHandle& state, const std::string& project_id,
                               std::chrono::milliseconds keep_alive) {
  // The subscription is made now, not at the first next(). The stream keeps its own copy of the
  // project id, because it is used after the handler has returned.
  return Response::streamed(200, "text/event-stream",
                            std::make_shared<TopologyStream>(state->topology_tx.subscribe(), project_id, keep_alive));
}

Response list_topology(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  logging::Span span("list_topology", {{"project_id", project_id}});
  // Capturing by reference works because with_db calls the lambda before it returns.
  return with_db(state, [&](db::Connection& conn) { return read_page(conn, project_id); });
}

Response get_topology_node(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  const std::string node_id(request.param("node_id"));
  logging::Span span("get_topology_node", {{"project_id", project_id}, {"node_id", node_id}});
  return with_db(state, [&](db::Connection& conn) { return read_node(conn, project_id, node_id); });
}

Response get_topology_summary(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  logging::Span span("get_topology_summary", {{"project_id", project_id}});
  return with_db(state, [&](db::Connection& conn) { return read_summary(conn, project_id); });
}

Response list_topology_runs(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  logging::Span span("list_topology_runs", {{"project_id", project_id}});
  return with_db(state, [&](db::Connection& conn) { return read_runs(conn, project_id); });
}

Response post_topology_rebuild(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  logging::Span span("post_topology_rebuild", {{"project_id", project_id}});
  return rebuild(state, project_id);
}

Response topology_events(const app::StateHandle& state, Request& request) {
  const std::string project_id = path_project(request);
  logging::Span span("topology_events", {{"project_id", project_id}});
  // The span closes when this handler returns, so it covers opening the stream and not the time it
  // runs.
  return topology_event_stream(state, project_id, kKeepAlive);
}

Response list_topology_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  // Unlike the task-report handlers, the scope is tested before the span opens, so a request
  // without one leaves no span here. The test must stay first, since the lines below dereference
  // the pointer.
  if (!project_id) return missing_scope();
  logging::Span span("list_topology_mcp", {{"project_id", *project_id}});
  return with_db(state, [&](db::Connection& conn) { return read_page(conn, *project_id); });
}

Response get_topology_node_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  if (!project_id) return missing_scope();
  const std::string node_id(request.param("node_id"));
  logging::Span span("get_topology_node_mcp", {{"project_id", *project_id}, {"node_id", node_id}});
  return with_db(state, [&](db::Connection& conn) { return read_node(conn, *project_id, node_id); });
}

Response get_topology_summary_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  if (!project_id) return missing_scope();
  logging::Span span("get_topology_summary_mcp", {{"project_id", *project_id}});
  return with_db(state, [&](db::Connection& conn) { return read_summary(conn, *project_id); });
}

Response list_topology_runs_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  if (!project_id) return missing_scope();
  logging::Span span("list_topology_runs_mcp", {{"project_id", *project_id}});
  return with_db(state, [&](db::Connection& conn) { return read_runs(conn, *project_id); });
}

Response post_topology_rebuild_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  if (!project_id) return missing_scope();
  logging::Span span("post_topology_rebuild_mcp", {{"project_id", *project_id}});
  return rebuild(state, *project_id);
}

Response topology_events_mcp(const app::StateHandle& state, Request& request) {
  const auto* project_id = scope_project(request);
  if (!project_id) return missing_scope();
  logging::Span span("topology_events_mcp", {{"project_id", *project_id}});
  // project_id points into the request's scope, which need not last as long as the stream; the
  // copy made by TopologyStream is what makes passing it on valid.
  return topology_event_stream(state, *project_id, kKeepAlive);
}

}  // namespace quorvane::api::handlers::topology
