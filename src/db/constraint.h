// What a write's constraint failure means for the client that asked for the write.
//
// A row naming an id that does not exist fails its foreign key, and a second copy of a row that
// must be unique fails that constraint: both are the caller's mistake, not the application's.
// write_refusal turns such a Database error into an Other error with its meaning: on a foreign-key
// failure, not_found "{table} not found: {id}" ("registry entry" for project_registry) for the first of the references (table, id) whose
// row is missing, checked in order (a reference without an id is passed over); on a UNIQUE or
// PRIMARY KEY failure with `duplicate` given, conflict `duplicate`. Anything else, and a foreign-key
// failure whose references all exist, is answered unchanged.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::constraint {

// requires: the connection's lock (the one the refused write ran on).

using Reference = std::pair<std::string_view, std::optional<std::string_view>>;

// The id of an optional reference, for a Reference.
inline std::optional<std::string_view> optional_id(const std::optional<std::string>& id) {
  return id ? std::optional<std::string_view>(*id) : std::nullopt;
}

QuorvaneError write_refusal(Connection& conn, const QuorvaneError& error, std::initializer_list<Reference> references,
                            std::string_view duplicate = {});

}  // namespace quorvane::db::constraint
