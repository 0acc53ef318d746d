// The built-in vocabulary: global taxonomy_entry rows of source 'system'.
//
// seed_default_taxonomy inserts the built-in concepts without touching rows already present.
// For now it is a placeholder: it inserts nothing and reports success, so the schema step can
// already call it on every opening.
#pragma once

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::taxonomy_seed {

Status seed_default_taxonomy(Connection& conn);

}  // namespace quorvane::db::taxonomy_seed
