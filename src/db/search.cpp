#include "db/search.h"

namespace quorvane::db::search {

Status reindex_project(Connection& /*conn*/, const std::string& /*project_id*/) { return {}; }

}  // namespace quorvane::db::search
