/*
 * Compares the findings of a new scan with what the project holds and labels each "new", "updated"
 * or "unchanged". diff_against_existing indexes the nodes by mapped path and, for nodes without a
 * path, by name, then looks up each finding in that order. Technology findings skip the nodes and
 * are compared with the project's stack list instead. Mappings that no finding reached are
 * reported as orphans at the end, which relies on the matches noted during the loop. The database
 * is only read.
 */
#include "ingest/rescan_diff.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "text/sanitizer.h"
#include "text/unicode_text.h"
#include "db/context_node.h"
#include "db/file_mapping.h"
#include "db/project.h"
#include "ingest/content_unwrap.h"
#include "ingest/tech_stack_list.h"

namespace quorvane::ingest::rescan_diff {

namespace {

struct MappedNode {
  std::string node_id;
  std::string content;
  std::string name;
  std::string pattern;
};

struct NamedNode {
  std::string node_id;
  std::string content;
};

bool is_blank_pattern(std::string_view text) { return text::unicode_text::trim(text).empty(); }

// Has to equal the start of the placeholder text the apply stores; otherwise a withheld document
// would show as "updated" on every rescan.
constexpr std::string_view kWithheldPrefix = "[content withheld by Quorvane import: ";

// Whether the node already holds what applying the finding would write: the finding's text
// (its envelope unwrapped, as the apply stores it), or, for a text the injection scan blocks,
// the inert placeholder the apply stored instead.
bool holds_finding(const std::string& node_content, const scan::ScannedItem& item) {
  // Without an envelope to unwrap, the content is compared as it stands.
  const std::string text = content_unwrap::unwrap_envelope(item.content).value_or(item.content);
  if (node_content == text) return true;
  // The placeholder alone is not enough: if the document has since changed to text the scan no
  // longer blocks, the finding must come out as "updated".
  if (!node_content.starts_with(kWithheldPrefix)) return false;
  return text::sanitizer::scan_for_injection(text).kind ==
         text::sanitizer::SanitizerVerdict::Kind::Blocked;
}

// A tech_stack finding against the project's tech stack list: the entry an apply made of it
// carries the finding's members and its source path.
std::string tech_stack_change(const nlohmann::json& stack, const scan::ScannedItem& item) {
  // Parsing with exceptions off yields a discarded value for bad JSON, which is replaced by an
  // empty object so that the source path can still be set.
  auto entry = nlohmann::json::parse(item.content, nullptr, false);
  if (entry.is_discarded()) entry = nlohmann::json::object();
  if (entry.is_object()) entry["source"] = item.source_path;
  entry = tech_stack_list::imported_entry(entry);
  bool same_source = false;
  for (const auto& existing : stack) {
    // The whole list is searched before settling for "updated": with two entries from one file,
    // the first may differ and the second still be equal, which makes the finding "unchanged".
    if (existing == entry) return "unchanged";
    auto source = existing.find("source");
    if (source != existing.end() && *source == item.source_path) same_source = true;
  }
  return same_source ? "updated" : "new";
}

}  // namespace

// Gives patterns and scanned paths one common form, so "Docs\README.md" and "docs/readme.md" meet
// under the same key. Only ASCII letters are folded; other bytes stay as they are.
std::string mapping_key(std::string_view text) {
  std::string key(text::unicode_text::trim(text));
  for (char& c : key) {
    if (c == '\\') {
      c = '/';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

Result<DiffResult> diff_against_existing(db::Connection& conn, std::string_view project_id,
                                         const std::vector<scan::ScannedItem>& items) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  auto mappings = db::file_mapping::list_file_mappings(conn, project_id);
  if (!mappings) return fail(mappings.error());

  // Holds pointers into the node list, which must therefore stay alive and unchanged while this
  // map is used.
  std::unordered_map<std::string, const db::context_node::ContextNode*> node_by_id;
  for (const auto& node : *nodes) node_by_id.emplace(node.id, &node);  // the oldest of an id wins

  std::unordered_map<std::string, MappedNode> by_key;
  std::unordered_set<std::string> mapped_node_ids;
  for (const auto& mapping : *mappings) {
    if (is_blank_pattern(mapping.glob_pattern)) continue;
    // Recorded before the node lookup. A node with only blank patterns is not recorded and so can
    // still be found by name.
    mapped_node_ids.insert(mapping.context_node_id);
    auto node = node_by_id.find(mapping.context_node_id);
    if (node == node_by_id.end()) continue;
    // Patterns that differ only in case or slashes share a key, and the later mapping replaces the
    // earlier one.
    by_key[mapping_key(mapping.glob_pattern)] =
        MappedNode{node->second->id, node->second->content, node->second->name, mapping.glob_pattern};
  }
  std::unordered_map<std::string, NamedNode> by_name;
  for (const auto& node : *nodes) {
    // A node with a path is matched by path alone, so a finding from another file with the same
    // title cannot claim it.
    if (mapped_node_ids.contains(node.id)) continue;
    by_name[node.name] = NamedNode{node.id, node.content};
  }

  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  const nlohmann::json stack = tech_stack_list::read_entries(project->tech_stack);

  DiffResult result;
  std::unordered_set<std::string> matched_keys;
  std::unordered_set<std::string> matched_nodes;
  for (const auto& item : items) {
    AnnotatedItem annotated{item, "new", std::nullopt};
    // These carry no node id and mark no mapping as matched.
    if (item.category == "tech_stack") {
      annotated.change_type = tech_stack_change(stack, item);
      result.items.push_back(std::move(annotated));
      continue;
    }
    const std::string* node_id = nullptr;
    const std::string* content = nullptr;
    std::string key = mapping_key(item.source_path);
    // The path is tried first; the title serves only when no mapping has that key. The pointers
    // stay valid because neither map changes during the loop.
    if (auto found = by_key.find(key); found != by_key.end()) {
      matched_keys.insert(key);
      node_id = &found->second.node_id;
      content = &found->second.content;
    } else if (auto named = by_name.find(item.title); named != by_name.end()) {
      node_id = &named->second.node_id;
      content = &named->second.content;
    }
    if (node_id) {
      annotated.change_type = holds_finding(*content, item) ? "unchanged" : "updated";
      annotated.existing_node_id = *node_id;
      matched_nodes.insert(*node_id);
    }
    result.items.push_back(std::move(annotated));
  }
  for (const auto& [key, entry] : by_key) {
    // A node mapped to both "docs/a.md" and "docs/b.md" is no orphan under the second path when a
    // finding matched the first.
    if (matched_keys.contains(key) || matched_nodes.contains(entry.node_id)) continue;
    // A wildcard pattern can cover many files, so the lack of a finding with that literal path
    // does not show that its files are gone.
    if (entry.pattern.find_first_of("*?") != std::string::npos) continue;
    result.orphans.push_back({entry.node_id, entry.name, entry.pattern});
  }
  return result;
}

}  // namespace quorvane::ingest::rescan_diff
