// The built-in vocabulary: 20 concepts of software work written as global taxonomy_entry rows
// of source 'system' (199 rows: one per canonical term, whose synonym is the term itself, and
// one per listed synonym, each with the concept's domain).
//
// seed_default_taxonomy writes, in one transaction (a savepoint, so it also nests inside a
// caller's transaction), every built-in pair that no global row holds yet; a row already present
// is never changed, whatever its source, domain or active flag. Run at every opening of the main
// database, it puts back built-in rows a user deleted and keeps their deactivations and edits.
// A failure writes nothing and is returned.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::taxonomy_seed {

// requires: main lock.

struct Concept {
  std::string_view canonical;
  std::string_view domain;
  std::span<const std::string_view> synonyms;
};

// The concepts in insertion order.
std::span<const Concept> default_concepts();

Status seed_default_taxonomy(Connection& conn);

// The built-in vocabulary put back as shipped: every global row of source 'system' removed and
// the built-in pairs written again, in one transaction, so a failure leaves the vocabulary as it
// was rather than emptied. Answers how many rows of source 'system' there are then; a failed
// count is an internal error with the database's words.
Result<uint32_t> reset_default_taxonomy(Connection& conn);

}  // namespace quorvane::db::taxonomy_seed
