// Helpers every handler shares: who made a change, the bearer token of a request and logging one
// changed field to the version log.
//
// extract_actor reads "X-Quorvane-Actor" ("user", "agent" or "system", optionally ":" and a
// free detail; any other kind counts as "user" and keeps the detail; a missing header or a byte
// outside tab and visible ASCII gives "user" with no detail). extract_bearer reads
// "authorization" and answers the text after an exact "Bearer " prefix. log_field_change writes
// one "update" event when the old and new text differ; its failure answers 500
// "version log failed: {}" (507 when the version database has no room) although the record
// change stays stored.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/http.h"
#include "core/actor.h"
#include "db/sqlite.h"

namespace quorvane::api::handlers::common {

inline constexpr const char* kActorHeader = "X-Quorvane-Actor";

using quorvane::Actor;

Actor extract_actor(const Headers& headers);

std::optional<std::string> extract_bearer(const Headers& headers);

// The caller holds the version database's lock.
// requires: version lock.
std::expected<void, errors::ApiError> log_field_change(db::Connection& version_db, const std::string& entity_type,
                                                       const std::string& entity_id, const std::string& field,
                                                       const std::string& old_value, const std::string& new_value,
                                                       const std::string& actor, const std::string& actor_detail);

}  // namespace quorvane::api::handlers::common
