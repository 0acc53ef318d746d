// The context bundle an agent's hooks receive for one scope, at session start and around each
// tool use. (The agent and desktop context-resolve routes use context_bundle's prefix rule
// instead; both rules exist on purpose.)
//
// A scope starting with exactly "file:" is a file path (possibly empty), matched through the
// file-mapping glob rule (mapping_matcher); any other text is a scope name. Collected, in this
// order and each node once: the active nodes governing the file; for each scope name (the scope
// names of the file's governing nodes in name order, or the scope itself) its feature nodes, then
// the domain nodes of its domain (scope_domain); the project-level nodes; then one hop over
// "depends_on" edges, either direction, from every node collected so far (a neighbour that
// cannot be read or belongs to another project is skipped). Then inactive nodes are dropped and
// the rest grouped into rules, specs and standards (other types dropped).
//
// read_resolution does every read, so a caller can hold its database lock only for it;
// raw_bundle_from and bundle_from finish without the database. Read-only, on the caller's
// connection; no transaction of its own. A failed read fails the call: nothing partial.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context_engine/context_bundle.h"
#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::resolver {

// requires: main read.

using context_bundle::ContextBundle;

inline constexpr std::string_view kFileScopePrefix = "file:";

// <quorvane_user_context source="ID" type="TYPE">\nCONTENT\n</quorvane_user_context>, unescaped.
// Its last line, for readers that find the content inside.
inline constexpr std::string_view kEnvelopeEnd = "\n</quorvane_user_context>";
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

// read_resolution then raw_bundle_from: contents as stored.
Result<ContextBundle> collect_raw_bundle(db::Connection& conn, std::string_view project_id, std::string_view scope);
// read_resolution then bundle_from: each content in its envelope.
Result<ContextBundle> resolve_context_bundle(db::Connection& conn, std::string_view project_id,
                                             std::string_view scope);

}  // namespace quorvane::context_engine::resolver
