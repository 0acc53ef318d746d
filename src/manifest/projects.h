// The project entries of the discovery manifest, read from the databases.
//
// collect_projects lists every project of the main database by id (ascending text order) with
// its MCP token and the adapter hint derived from `agent_adapter_id`; a row that does not
// convert (a NULL token) or a failed query fails the whole list. The workspace comes from the
// registry when one is given: no row or NULL gives none silently, a failed lookup gives none
// with a warning naming the project id. The caller holds the connections' locks.
#pragma once

#include <vector>

#include "db/sqlite.h"
#include "core/error.h"
#include "manifest/manifest.h"

namespace quorvane::manifest::projects {

// requires: main lock, then registry lock.
Result<std::vector<ManifestProject>> collect_projects(db::Connection& main, db::Connection* registry);

}  // namespace quorvane::manifest::projects
