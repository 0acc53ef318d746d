/*
 * Writes the built-in synonym vocabulary into the database from tables compiled into the program.
 * The word lists feed one table of concepts, and seeding walks that table in order through a
 * single prepared insert that skips pairs already present. Resetting first deletes the rows marked
 * 'system' and then runs the same seeding inside its own transaction, so the savepoint opened by
 * the seeding nests there. Nothing is kept between calls; the tables are constant, and the only
 * state changed is in the database.
 */
#include "db/taxonomy_seed.h"

#include <array>

#include "db/savepoint.h"

namespace quorvane::db::taxonomy_seed {

namespace {

using Words = std::string_view;

// The word lists are named arrays because a Concept holds only a span over its synonyms. They need
// static storage, as a span over a temporary list would dangle.
constexpr Words kAuthentication[] = {"auth",   "login", "sign-in", "signin", "sign-up",    "signup",
                                     "session", "oauth", "sso",     "jwt",    "credential", "password"};
constexpr Words kAuthorization[] = {"authz", "permissions", "roles", "rbac", "acl", "access-control", "privilege"};
constexpr Words kDatabase[] = {"db",  "data-layer", "storage",   "persistence", "sql",  "orm",
                               "migration", "schema", "query", "table",       "model"};
constexpr Words kApi[] = {"endpoints", "routes", "handlers", "rest",       "graphql",
                          "rpc",       "backend", "server",  "controller", "middleware"};
constexpr Words kFrontend[] = {"ui",     "interface", "view",   "component", "page",
                               "screen", "layout",    "markup", "template",  "widget"};
constexpr Words kStyling[] = {"css",    "styles",     "theme",   "design-tokens", "tailwind",
                              "colors", "typography", "spacing", "responsive"};
constexpr Words kTesting[] = {"tests", "test", "spec",    "specs",   "unit-test", "integration-test",
                              "e2e",   "mock", "fixture", "assertion", "coverage"};
constexpr Words kConfiguration[] = {"config", "settings", "env", "environment", "dotenv", "options", "flags", "constants"};
constexpr Words kDeployment[] = {"deploy", "ci", "cd", "pipeline", "release", "build", "bundle", "docker", "container"};
constexpr Words kErrorHandling[] = {"errors", "exceptions", "error-boundary", "fallback", "retry", "panic", "catch", "throw"};
constexpr Words kStateManagement[] = {"state", "store", "context", "reducer",  "zustand",
                                      "redux", "atom",  "signal",  "reactive"};
// A word may stand in several lists: "routes" and "middleware" are also under api, and "path" is
// also under file-system. Rows are told apart by the pair of canonical term and synonym, so
// "routes" is stored once for routing and once for api.
constexpr Words kRouting[] = {"router", "routes", "navigation", "path", "url", "middleware", "redirect", "link"};
constexpr Words kSecurity[] = {"xss", "csrf", "injection", "sanitize", "validate", "encrypt", "hash", "token", "secret"};
constexpr Words kDocumentation[] = {"docs", "readme", "comments", "jsdoc", "typedoc", "changelog", "guide", "manual"};
constexpr Words kPerformance[] = {"optimization", "cache",     "lazy-load", "bundle-size",
                                  "profiling",    "benchmark", "memory",    "latency"};
constexpr Words kLogging[] = {"log",           "logger",    "trace",   "debug",    "monitor",
                              "observability", "telemetry", "metrics", "analytics"};
constexpr Words kValidation[] = {"validate", "schema", "zod", "constraint", "check", "sanitize", "parse", "verify"};
constexpr Words kNotification[] = {"notify", "alert", "toast", "message", "email", "push", "webhook", "event"};
constexpr Words kFileSystem[] = {"file", "directory", "path", "fs", "read", "write", "upload", "download", "stream"};
constexpr Words kVersioning[] = {"version", "changelog", "semver", "release", "tag", "migration", "upgrade", "rollback"};

// Each entry gives the canonical term, its domain and its list, and the size 20 must follow when a
// concept is added. The domain is copied to every row of the concept, so "jwt" is stored with
// "security".
constexpr std::array<Concept, 20> kConcepts = {{
    {"authentication", "security", kAuthentication},
    {"authorization", "security", kAuthorization},
    {"database", "data", kDatabase},
    {"api", "backend", kApi},
    {"frontend", "ui", kFrontend},
    {"styling", "ui", kStyling},
    {"testing", "quality", kTesting},
    {"configuration", "infra", kConfiguration},
    {"deployment", "infra", kDeployment},
    {"error-handling", "reliability", kErrorHandling},
    {"state-management", "frontend", kStateManagement},
    {"routing", "frontend", kRouting},
    {"security", "security", kSecurity},
    {"documentation", "meta", kDocumentation},
    {"performance", "quality", kPerformance},
    {"logging", "reliability", kLogging},
    {"validation", "data", kValidation},
    {"notification", "communication", kNotification},
    {"file-system", "infra", kFileSystem},
    {"versioning", "meta", kVersioning},
}};

}  // namespace

// The span views constant static data, so it stays valid for the whole run and needs no connection
// or lock.
std::span<const Concept> default_concepts() { return kConcepts; }

Status seed_default_taxonomy(Connection& conn) {
  // A transaction on its own, a nested one inside a caller's; rolled back unless released.
  auto unit = savepoint::Guard::open(conn, "taxonomy_seed");
  if (!unit) return fail(unit.error());
  // The id comes from the column's default, the same 16 random bytes as generate_id. An existing
  // global row with the pair (any source, domain or flag) makes the insert do nothing.
  auto stmt = conn.prepare(
      "INSERT OR IGNORE INTO taxonomy_entry (project_id, canonical, synonym, domain, source) "
      "VALUES (NULL, ?1, ?2, ?3, 'system')");
  if (!stmt) return fail(stmt.error());
  // The reset after the run makes the statement ready for the next bind, since SQLite refuses to
  // bind a statement that is still in progress. The outcome is saved first, so the reset cannot
  // hide a failed insert.
  auto insert = [&stmt](std::string_view canonical, std::string_view synonym, std::string_view domain) -> Status {
    if (auto s = stmt->bind_all(canonical, synonym, domain); !s) return s;
    auto ran = stmt->run();
    stmt->reset();
    return ran;
  };
  for (const Concept& item : kConcepts) {
    // The term is stored as its own synonym because expansion searches the synonym column: without
    // this row "database" would not find its own concept, though "db" would. A failure here
    // returns early, and the unreleased guard undoes the rows written so far.
    if (auto s = insert(item.canonical, item.canonical, item.domain); !s) return s;
    for (std::string_view synonym : item.synonyms) {
      if (auto s = insert(item.canonical, synonym, item.domain); !s) return s;
    }
  }
  *stmt = Statement();  // finalised before the release
  return unit->release();
}

// The outer transaction covers both the delete and the reseeding; every early return leaves it
// uncommitted.
Result<uint32_t> reset_default_taxonomy(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(tx.error());
  // The old rows must go before the seeding, whose insert would otherwise skip their pairs and
  // keep any edits made to them.
  if (auto s = conn.exec("DELETE FROM taxonomy_entry WHERE source = 'system'"); !s) return fail(s.error());
  if (auto s = seed_default_taxonomy(conn); !s) return fail(s.error());
  // The count is read back rather than assumed: if a user's own global row already holds
  // database/db, the seeding skips that pair and one row fewer than the full set is marked
  // 'system'.
  auto count = conn.query_int64("SELECT COUNT(*) FROM taxonomy_entry WHERE source = 'system'");
  if (!count) return fail(QuorvaneError::internal(count.error().message()).because(count.error()));
  if (auto s = tx->commit(); !s) return fail(s.error());
  return static_cast<uint32_t>(*count);
}

}  // namespace quorvane::db::taxonomy_seed
