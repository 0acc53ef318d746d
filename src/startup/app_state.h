// Assembly of the application state at start-up.
//
// build_app_state creates `<app data>/.quorvane`, opens the main and version databases there
// (either failing fails the assembly), the registry and the token store `auth.db` in the home
// `.quorvane` folder (either failing only logs; the state then lacks it), builds the gateway client
// from QUORVANE_GATEWAY_URL or, without it, leaves it out (offline), reads or creates the local API
// token (failure fails the assembly), builds the state with its channels, registers in the registry
// every project that has no entry there yet (a failure only logs), and starts the state's back-fill
// thread (AppState::start_backfill), which back-fills the spec nodes of every project, taking the
// main database's lock in short steps. The token store is created with WAL, the `auth_token` table
// when missing and user_version 1; an existing file keeps its rows. It is made private (0600, with
// its journals) on every start, since it holds the user's tokens. The receiving ends of the change
// and derive queues go to the caller.
//
// The back-fill is the context-graph store's backfill_all_projects; tests may put a hook of
// their own in its place (set_backfill_hook).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "app/state.h"
#include "db/sqlite.h"
#include "core/error.h"

namespace quorvane::startup {

inline constexpr std::string_view kAuthDbName = "auth.db";

// Runs on the back-fill thread with the main database locked; its result is ignored. A state
// going waits for it to return.
// requires: main lock (the back-fill thread holds it for the hook).
using BackfillHook = std::function<void(db::Connection& main_db)>;
// Replaces the back-fill run by later assemblies; an empty hook restores the default.
void set_backfill_hook(BackfillHook hook);

Result<app::state::AssembledState> build_app_state(const std::filesystem::path& app_data_dir, uint16_t mcp_port);

}  // namespace quorvane::startup
