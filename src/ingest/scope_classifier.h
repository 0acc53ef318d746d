// The scope an imported finding proposes for the context node it may become.
//
// classify looks at two facts only, the finding's category and the path of its file. Project-wide
// categories (tech_stack, doc, config, ci, environment, structure, architecture, relationship,
// file_mapping, orphaned, directory_tree; compared exactly) give ("project", ""). Any other
// category is decided by the path's folders: "\" counts as "/", empty pieces are dropped, the
// last piece (the file name) goes when more than one remains, and generic folder names (src,
// lib, app, tests, node_modules, ... compared in ASCII lower case) never decide. The remaining
// folders are asked deepest first, each in ASCII lower case, for a taxonomy domain of the
// project (its own synonym preferred over a global one); the first hit decides: the domain
// itself when it equals the folder name in ASCII lower case ("domain", the domain as stored),
// else ("feature", the folder's slug). No hit gives ("project", ""). Only the taxonomy read
// can fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/project_import.h"
#include "db/sqlite.h"

namespace quorvane::ingest::scope_classifier {

// requires: main read.

struct Scope {
  std::string level;
  std::string name;

  bool operator==(const Scope&) const = default;
};

Result<Scope> classify(std::string_view category, std::string_view source_path, db::Connection& conn,
                       std::string_view project_id);

// Stores a finding as an ingestion item with the scope classify gives its category and path
// (whatever scope `item` names is replaced); change_type empty takes the table's default. The
// classification's or the insert's failure is answered.
// requires: inside the caller's write transaction.
Result<db::project_import::IngestionItem> create_classified_item(db::Connection& conn,
                                                                 db::project_import::NewIngestionItem item,
                                                                 std::string_view change_type = {});

// ASCII letters lowered and digits kept; every run of other characters one "-", none leading
// or trailing.
std::string slug(std::string_view piece);

}  // namespace quorvane::ingest::scope_classifier
