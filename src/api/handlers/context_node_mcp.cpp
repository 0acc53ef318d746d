/*
 * Answers agents' requests for context nodes, where the project comes from the request's
 * ProjectScope. Each handler opens its span first and refuses a missing scope second, so that the
 * refusal is logged inside the span. Large nodes are cut down by build_spec_node_response to an
 * outline, chosen sections or one chunk. A declared intent is answered with a project map and
 * suggested starting points, in which the tech stack summary is rewritten as readable text. The
 * neighbour listing reads its data first and matches patterns after the connection is released.
 */
#include "api/handlers/context_node_mcp.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include <utility>

#include "api/extract.h"
#include "api/handlers/context_node.h"
#include "api/middleware/project_token.h"
#include "api/handlers/handler_support.h"
#include "app/state.h"
#include "context_engine/node_outline.h"
#include "text/unicode_text.h"
#include "db/context_edge.h"
#include "db/governs.h"
#include "ingest/tech_stack_list.h"
#include "db/pagination.h"
#include "logging/log.h"
#include "workflows/context_resolve.h"

namespace quorvane::api::handlers::context_node_mcp {

namespace {

namespace outline = context_engine::node_outline;
namespace pagination = db::pagination;
using errors::ApiError;

// Counted in bytes and inclusive: content of 8192 bytes is answered whole, 8193 bytes is cut. The
// same bound decides whether a preamble is shortened.
constexpr std::size_t kWholeNodeBytes = 8192;
constexpr uint32_t kGovernsLimit = 25;
constexpr std::string_view kWrongProject = "project token does not match requested project";

using support::refuse;

// Null when the request carries no ProjectScope. Callers must test it before they use the project
// id, which they set to an empty string in that case just to have a value for the span.
const middleware::project_token::ProjectScope* scope_of(const Request& request) {
  return request.extension<middleware::project_token::ProjectScope>();
}

ApiError node_not_found(std::string_view id) { return ApiError::not_found(fmt::format("context node {} not found", id)); }

// Quotes and escapes the text, so a present value such as Some("None") cannot be mistaken for None
// in a log.
std::string option_debug(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({:?})", *value) : "None";
}

// For numbers and flags, written without quotes, as in Some(3). For a string the overload above is
// chosen, because a non-template wins over an equally good template.
template <typename T>
std::string option_debug(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

// "a, b,,c" gives "a", "b", "", "c": pieces trimmed, empty ones and repeats kept.
std::vector<std::string> split_sections(std::string_view value) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  // Runs at least once, so an empty value gives one empty id and not an empty list. For "a, b" the
  // first comma is at 1, which yields "a"; the search resumes at 2, finds no comma and yields "
  // b", trimmed to "b".
  while (true) {
    const auto comma = value.find(',', start);
    const auto piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    ids.emplace_back(text::unicode_text::trim(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ids;
}

}  // namespace

std::string GetNodeQuery::debug() const {
  // The doubled braces are fmt's escape for single ones: GetNodeQuery { sections: None, chunk:
  // Some(2), full: None }.
  return fmt::format("GetNodeQuery {{ sections: {}, chunk: {}, full: {} }}", option_debug(sections),
                     option_debug(chunk), option_debug(full));
}

// The node's own members stay at the top level and the extra ones are added beside them. Apart
// from "truncated", an extra member appears only if the branch that built the response set it, so
// a reader can tell an outline, a section and a chunk answer apart by their keys.
nlohmann::ordered_json to_json(const SpecNodeResponse& response) {
  nlohmann::ordered_json out(response.node);
  out["truncated"] = response.truncated;
  if (response.outline) out["outline"] = *response.outline;
  if (response.sections_returned) out["sections_returned"] = *response.sections_returned;
  if (response.chunk) out["chunk"] = *response.chunk;
  if (response.chunk_count) out["chunk_count"] = *response.chunk_count;
  return out;
}

// Chooses between four answers. Small content, or full=true, gives the node whole. Otherwise
// content without an outline is served in chunks, content with an outline gives its preamble and
// section list, and named sections give just their text. The node is taken by value because its
// content is replaced on the way.
std::expected<SpecNodeResponse, ApiError> build_spec_node_response(db::context_node::ContextNode node,
                                                                   const GetNodeQuery& query) {
  const bool full = query.full.value_or(false);
  // Tested before the size, so the combination is refused for small nodes too. An explicit
  // full=false counts like an absent one and may go with sections.
  if (query.sections && full) return std::unexpected(ApiError::bad_request("sections and full are mutually exclusive"));
  SpecNodeResponse response;
  // A node that fits is returned whole even if the query names sections or a chunk; both are
  // ignored here.
  if (node.content.size() <= kWholeNodeBytes || full) {
    response.node = std::move(node);
    return response;
  }
  auto found = outline::extract_outline(node.content);
  response.truncated = true;
  // Without an outline there are no section ids to select by, so sections is ignored and chunk
  // decides, counted from 0. With an outline it is the other way round and chunk is ignored.
  if (!found) {
    const uint64_t index = query.chunk.value_or(0);
    auto chunk = outline::chunk_content(node.content, static_cast<std::size_t>(index));
    if (!chunk) {
      // Rounds up, so a partly filled last chunk counts. If kChunkChars were 100, 250 characters
      // would give (250 + 99) / 100 = 3 chunks, and the valid indexes would be 0 to 2. The lower
      // bound of 1 keeps the message from naming zero chunks.
      const auto count = std::max<std::size_t>(1, (outline::char_count(node.content) + outline::kChunkChars - 1) /
                                                      outline::kChunkChars);
      return std::unexpected(ApiError::bad_request(fmt::format("chunk {} out of range; chunk_count={}", index, count)));
    }
    node.content = std::move(chunk->first);
    response.chunk = index;
    response.chunk_count = chunk->second;
  } else if (!query.sections) {
    // Bound by reference into the outline result, so the preamble can be moved out without a copy;
    // the section list is still intact for the loop below.
    auto& [preamble, sections] = *found;
    // The test is in bytes but the cut is in characters, which keeps a multi-byte character from
    // being split.
    node.content = preamble.size() > kWholeNodeBytes ? std::string(outline::first_chars(preamble, outline::kChunkChars))
                                                     : std::move(preamble);
    response.outline = nlohmann::ordered_json::array();
    for (const auto& section : sections) response.outline->push_back(nlohmann::ordered_json(section));
  } else {
    auto ids = split_sections(*query.sections);
    auto text = outline::section_content(node.content, ids);
    // On failure the error value is the list of valid ids, which goes into the message so that the
    // agent can ask again with one of them.
    if (!text) {
      return std::unexpected(
          ApiError::bad_request(fmt::format("unknown section id; valid ids: {}", fmt::join(text.error(), ", "))));
    }
    node.content = std::move(*text);
    // Echoes the ids as the query gave them after trimming, repeats included. They are moved only
    // now because section_content needed them above.
    response.sections_returned = std::move(ids);
  }
  response.node = std::move(node);
  return response;
}

nlohmann::ordered_json to_json(const DeclareIntentPayload& payload) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["project_map"] = nlohmann::ordered_json(payload.project_map);
  // Created before the loop, so no suggestions still gives an empty array instead of a missing
  // key.
  out["suggested_starts"] = nlohmann::ordered_json::array();
  for (const auto& ref : payload.suggested_starts) out["suggested_starts"].push_back(nlohmann::ordered_json(ref));
  return out;
}

namespace {

// The "Tech Stack" node holds the stack as its JSON list: an agent orienting itself reads the
// entries as a person would, one after another, not the list's raw text.
Result<std::optional<std::string>> stack_summary(db::Connection& conn, std::string_view project_id,
                                                 std::string_view node_id, std::size_t limit) {
  auto node = db::context_node::get_by_id_scoped(conn, project_id, node_id);
  if (!node) return fail(node.error());
  // A node that is not found is no error: the summary is simply left empty.
  if (!*node) return std::optional<std::string>();
  std::string readable;
  for (const auto& entry : ingest::tech_stack_list::read_entries((*node)->content)) {
    std::string line = ingest::tech_stack_list::entry_line(entry);
    // Removes each bold marker. The search resumes at the same position, because the text after
    // the marker has moved there: "**Rust** backend" loses the pair at 0, then the one now at 4,
    // and becomes "Rust backend".
    for (auto bold = line.find("**"); bold != std::string::npos; bold = line.find("**", bold)) line.erase(bold, 2);
    readable += readable.empty() ? line : "; " + line;
  }
  return context_engine::resolver_map::summarize(readable, limit);
}

// Both must match exactly, including case; a node of another kind with the same name keeps its
// ordinary summary.
bool is_stack_node(std::string_view name, std::string_view kind) { return name == "Tech Stack" && kind == "spec"; }

}  // namespace

std::expected<DeclareIntentPayload, ApiError> build_declare_intent_payload(
    db::Connection& conn, std::string_view project_id, std::string_view intent,
    const context_engine::resolver_map::MapFilter& filter) {
  // The intent steers only the pointers; the map depends on the project and the filter. The same
  // stack node can turn up in both, so each list gets its own pass below, with its own length
  // limit.
  auto pointers = context_engine::resolver_pointers::resolve_context_pointers(conn, project_id, intent);
  if (!pointers) return std::unexpected(ApiError::from(pointers.error()));
  auto map = context_engine::resolver_map::build_project_map(conn, project_id, filter);
  if (!map) return std::unexpected(ApiError::from(map.error()));
  for (auto& entry : map->entries) {
    if (!is_stack_node(entry.name, entry.kind)) continue;
    auto summary = stack_summary(conn, project_id, entry.id, context_engine::resolver_map::kMapSummaryChars);
    if (!summary) return std::unexpected(ApiError::from(summary.error()));
    entry.summary = std::move(*summary);
  }
  for (auto& pointer : *pointers) {
    // Pointers can come from more than one graph, and stack_summary looks the id up among context
    // nodes, so only those of the "spec" graph qualify.
    if (pointer.graph != "spec" || !is_stack_node(pointer.name, pointer.kind)) continue;
    auto summary = stack_summary(conn, project_id, pointer.id, context_engine::resolver_pointers::kPointerSummaryChars);
    if (!summary) return std::unexpected(ApiError::from(summary.error()));
    pointer.summary = std::move(*summary);
  }
  return DeclareIntentPayload{std::move(*map), std::move(*pointers)};
}

Response resolve_context_pointers_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<context_node::ResolveContextQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  // The intent is the agent's own text: the span carries ids only.
  logging::Span span("resolve_context_pointers_mcp", {{"project_id", project_id}});
  if (!scope) return refuse("resolve_context_pointers_mcp", ApiError::unauthorized("missing project scope"));
  // The query must name a project here, and it has to be the one in the scope. From this point the
  // scope's id is the one used.
  if (query->project_id != project_id) {
    return refuse("resolve_context_pointers_mcp", ApiError::forbidden(std::string(kWrongProject)));
  }
  const context_engine::resolver_map::MapFilter filter{query->map_kind, query->map_scope_level};
  auto payload = app::state::read_committed(*state, [&](db::Connection& conn) {
    return build_declare_intent_payload(conn, project_id, query->scope, filter);
  });
  // The builder has already turned store failures into an ApiError, so the error is passed on as
  // it is.
  if (!payload) return refuse("resolve_context_pointers_mcp", payload.error());
  return Response::json(200, to_json(*payload));
}

Response resolve_context_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<ResolveContextMcpQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  logging::Span span("resolve_context_mcp", {{"project_id", project_id}});
  if (!scope) return refuse("resolve_context_mcp", ApiError::unauthorized("missing project scope"));
  // The project is optional in this query: leaving it out means the scope's project, while naming
  // a different one is refused.
  if (query->project_id && *query->project_id != project_id) {
    return refuse("resolve_context_mcp", ApiError::forbidden(std::string(kWrongProject)));
  }
  auto bundle = workflows::context_resolve::resolve_context(*state, project_id, query->scope);
  if (!bundle) return refuse("resolve_context_mcp", ApiError::from(bundle.error()));
  return Response::json(200, nlohmann::ordered_json(*bundle));
}

Response list_context_nodes_mcp(const app::StateHandle& state, Request& request) {
  auto params = extract::query<pagination::PaginationParams>(request);
  if (!params) return std::move(params.error());
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  logging::Span span("list_context_nodes_mcp", {{"project_id", project_id}, {"pagination", params->debug()}});
  if (!scope) return refuse("list_context_nodes_mcp", ApiError::unauthorized("missing project scope"));
  const uint32_t limit = pagination::effective_limit(*params);
  auto rows = app::state::read_committed(*state, [&](db::Connection& conn) {
    return db::context_node::list_context_nodes_paginated(conn, project_id, limit, params->after);
  });
  if (!rows) return refuse("list_context_nodes_mcp", ApiError::from(rows.error()));
  auto page = pagination::PaginatedResponse<db::context_node::ContextNode>::from_results(
      std::move(*rows), limit, db::context_node::page_cursor);
  return Response::json(200, page.to_json());
}

Response get_context_node_mcp(const app::StateHandle& state, Request& request) {
  auto query = extract::query<GetNodeQuery>(request);
  if (!query) return std::move(query.error());
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  const std::string id(request.param("id"));
  logging::Span span("get_context_node_mcp",
                     {{"project_id", project_id}, {"id", id}, {"q", query->debug()}, {"node_id", id}});
  if (!scope) return refuse("get_context_node_mcp", ApiError::unauthorized("missing project scope"));
  std::expected<SpecNodeResponse, ApiError> response;
  {
    app::state::CommittedRead conn(*state);
    auto node = db::context_node::get_by_id_scoped(*conn, project_id, id);
    if (!node) return refuse("get_context_node_mcp", ApiError::from(node.error()));
    if (!*node) return refuse("get_context_node_mcp", node_not_found(id));
    // The outer layer of the result stands for a failed read and the inner one for a missing node.
    // Both were tested above, so ** reaches the node itself, which is moved because nothing uses
    // it afterwards.
    response = build_spec_node_response(std::move(**node), *query);
  }
  if (!response) return refuse("get_context_node_mcp", response.error());
  return Response::json(200, to_json(*response));
}

Response get_context_node_neighbors_mcp(const app::StateHandle& state, Request& request) {
  const auto* scope = scope_of(request);
  const std::string project_id = scope ? scope->project_id : std::string();
  const std::string id(request.param("id"));
  logging::Span span("get_context_node_neighbors_mcp", {{"project_id", project_id}, {"id", id}, {"node_id", id}});
  if (!scope) return refuse("get_context_node_neighbors_mcp", ApiError::unauthorized("missing project scope"));
  std::pair<std::vector<db::context_edge::ContextEdge>, std::vector<db::context_edge::ContextEdge>> edges;
  db::governs::GovernsInputs inputs;
  {
    app::state::CommittedRead conn(*state);
    // This lookup has to come before the edges are listed: list_neighbors takes only the node id,
    // so this is the step that ties the answer to the scope's project.
    auto node = db::context_node::get_by_id_scoped(*conn, project_id, id);
    if (!node) return refuse("get_context_node_neighbors_mcp", ApiError::from(node.error()));
    if (!*node) return refuse("get_context_node_neighbors_mcp", node_not_found(id));
    auto neighbours = db::context_edge::list_neighbors(*conn, id);
    if (!neighbours) return refuse("get_context_node_neighbors_mcp", ApiError::from(neighbours.error()));
    edges = std::move(*neighbours);
    // Collects what the matching needs into a value that outlives the connection, so match_governs
    // can run without one.
    auto read = db::governs::read_governs_inputs(*conn, project_id, id);
    if (!read) return refuse("get_context_node_neighbors_mcp", ApiError::from(read.error()));
    inputs = std::move(*read);
  }
  // The patterns compile and match with the database released: a long pattern takes a second or
  // more, and every other request on the main database would wait for it.
  auto governs = db::governs::match_governs(inputs, kGovernsLimit);
  if (!governs) return refuse("get_context_node_neighbors_mcp", ApiError::from(governs.error()));

  // Sorted-key objects throughout: every object of the answer lists its keys alphabetically.
  nlohmann::json out = nlohmann::json::object();
  nlohmann::json governed_nodes = nlohmann::json::array();
  for (const auto& g : governs->nodes) {
    governed_nodes.push_back({{"id", g.id}, {"kind", g.kind}, {"name", g.name}, {"source_file", g.source_file}});
  }
  nlohmann::json invalid_patterns = nlohmann::json::array();
  for (const auto& bad : governs->invalid_patterns) {
    invalid_patterns.push_back({{"pattern", bad.pattern}, {"reason", bad.reason}});
  }
  out["governs"] = {{"capped", governs->capped},
                    {"files", governs->files},
                    {"invalid_patterns", std::move(invalid_patterns)},
                    {"nodes", std::move(governed_nodes)},
                    {"total", governs->total},
                    {"total_files", governs->total_files}};
  out["inbound"] = nlohmann::json::array();
  // The pair holds the inbound edges first and the outbound ones second; swapping them would
  // compile just as well, since both lists have the same type.
  for (const auto& edge : edges.first) out["inbound"].push_back(nlohmann::json(edge));
  out["outbound"] = nlohmann::json::array();
  for (const auto& edge : edges.second) out["outbound"].push_back(nlohmann::json(edge));
  out["node_id"] = id;
  return Response::json(200, out);
}

}  // namespace quorvane::api::handlers::context_node_mcp
