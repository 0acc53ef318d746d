// Record identifiers and random tokens.
//
// generate_id asks the database for 16 random bytes as 32 lowercase hex characters, on the
// caller's connection (inside whatever transaction is open there). random_token_hex draws from
// the operating system's random source and is used for MCP and local API tokens.
#pragma once

#include <cstddef>
#include <string>

#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::db::util {

// requires: the connection's lock.

Result<std::string> generate_id(Connection& conn);

// `bytes` random bytes written as 2*bytes lowercase hex characters, high nibble first.
Result<std::string> random_token_hex(std::size_t bytes = 32);

// The current UTC time as "%Y-%m-%dT%H:%M:%fZ" text, as the database writes it.
std::string now_timestamp();

}  // namespace quorvane::db::util
