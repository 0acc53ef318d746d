// The context bundle an agent receives for one scope at session start and before each tool use.
//
// resolve_context_bundle(conn, project, scope): a scope starting with exactly "file:" is a file
// path (possibly empty) resolved through the file-mapping glob rule; any other text is a scope
// name. Collected, in this order and each node once: the active nodes governing the file; for
// each scope name (the file's governing nodes' names, or the scope itself) its feature nodes,
// then the domain nodes of its domain (text before the first "-"); the project-level nodes;
// then one hop over "depends_on" edges in both directions from every node collected so far
// (inactive ones included; a neighbour that cannot be read, or that belongs to another
// project, is skipped). Inactive nodes are then
// dropped, the rest grouped into rules, specs and standards (other types dropped), and each
// content replaced by the agent context envelope. Errors of the reads end the call; nothing
// partial is returned. Read-only, on the caller's connection; no lock or transaction of its own.
//
// The work splits in two so a caller can hold its database lock only while reading:
// read_resolution does every read (the file's governing nodes through the cached mapping
// matcher, the scope groups in one statement, the hop's edges with their neighbours in one
// more) and answers the nodes collected, inactive ones included; raw_bundle_from and bundle_from then
// drop, group and wrap without touching the database. collect_raw_bundle and
// resolve_context_bundle are the two halves run back to back.
//
// This is the hook-side rule. The agent and desktop context-resolve routes use the prefix rule
// of context_engine::context_bundle instead; both exist on purpose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context_engine/context_bundle.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::resolver {

using context_bundle::ContextBundle;

inline constexpr std::string_view kFileScopePrefix = "file:";

// <quorvane_user_context source="ID" type="TYPE">\nCONTENT\n</quorvane_user_context>, unescaped.
std::string envelope(std::string_view id, std::string_view type, std::string_view content);

// The text before the first "-", the whole name when it has none.
std::string_view scope_domain(std::string_view scope_name);

// Every node collected for the scope, in collection order, each once, inactive ones included.
struct ResolutionReads {
  std::vector<db::context_node::ContextNode> collected;
};

Result<ResolutionReads> read_resolution(db::Connection& conn, std::string_view project_id, std::string_view scope);
// Pure: collect_raw_bundle's answer for these reads.
ContextBundle raw_bundle_from(ResolutionReads reads);
// Pure: resolve_context_bundle's answer for these reads (contents in their envelopes).
ContextBundle bundle_from(ResolutionReads reads);

// Steps 1 to 8 of the resolution: collected, hop, inactive dropped, grouped; contents as stored.
Result<ContextBundle> collect_raw_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope);

Result<ContextBundle> resolve_context_bundle(db::Connection& conn, std::string_view project_id,
                                             std::string_view scope);

}  // namespace quorvane::context_engine::resolver
