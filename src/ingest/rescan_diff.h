// Comparing a fresh scan with what a project's context graph already holds.
//
// mapping_key trims Unicode white space, turns "\" into "/" and lower-cases ASCII letters.
// diff_against_existing reads the project's context nodes and file mappings (oldest first) and
// labels each scanned item, in order: matched through the mapping key of its source path to the
// node of a non-blank mapping (a later mapping with the same key wins), else through its exact
// title to the name of a node without any non-blank mapping (a later node wins), else "new". A
// matched item is "unchanged" when the node holds what applying it would write (its content with
// the envelope unwrapped, or the inert placeholder for a text the injection scan blocks), else
// "updated". A tech_stack finding names no node: it is "unchanged" when the project's tech stack
// list holds its entry (its members plus "source"), "updated" when it holds another entry of
// the same source, else "new".
// Every mapped entry whose key no item matched, whose node no item matched, and whose pattern
// holds neither "*" nor "?" is an orphan (node id, node name, pattern as stored), in no defined
// order. Nothing is written; a failed read is returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"
#include "scan/scan_records.h"

namespace quorvane::ingest::rescan_diff {

// requires: main read.

struct AnnotatedItem {
  scan::ScannedItem item;
  std::string change_type;
  std::optional<std::string> existing_node_id;
};

struct OrphanedNode {
  std::string node_id;
  std::string name;
  std::string source_path;
};

struct DiffResult {
  std::vector<AnnotatedItem> items;
  std::vector<OrphanedNode> orphans;
};

std::string mapping_key(std::string_view text);

Result<DiffResult> diff_against_existing(db::Connection& conn, std::string_view project_id,
                                         const std::vector<scan::ScannedItem>& items);

}  // namespace quorvane::ingest::rescan_diff
