#include "db/taxonomy_seed.h"

namespace quorvane::db::taxonomy_seed {

Status seed_default_taxonomy(Connection& /*conn*/) { return {}; }

}  // namespace quorvane::db::taxonomy_seed
