#include "db/registry.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "db/registry_schema.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::db::registry {
namespace {

using std::nullopt;

std::vector<std::string> names_of(Connection& conn, std::string_view type) {
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(stmt);
  std::vector<std::string> names;
  if (!stmt || !stmt->bind(1, type)) return names;
  while (*stmt->step()) names.push_back(*stmt->text(0));
  return names;
}

// project id -> (workspace id, workspace name, workspace description, discoverable)
struct Assignment {
  std::string workspace_id, workspace_name, description;
  int64_t discoverable;
  bool operator==(const Assignment&) const = default;
};
std::map<std::string, Assignment> assignments(Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT p.id, p.workspace_id, w.name, w.description, p.discoverable FROM project_registry p "
      "JOIN workspace w ON w.id = p.workspace_id");
  EXPECT_TRUE(stmt);
  std::map<std::string, Assignment> out;
  while (stmt && *stmt->step()) {
    out[*stmt->text(0)] = {*stmt->text(1), *stmt->text(2), *stmt->text(3), *stmt->int64(4)};
  }
  return out;
}

class RegistryDbTest : public ::testing::Test {
 protected:
  void open() {
    auto opened = Connection::open_read_write((dir / "registry.db").string());
    ASSERT_TRUE(opened) << opened.error();
    conn = std::move(*opened);
  }
  void SetUp() override { open(); }

  testing::TempDir dir;
  Connection conn;
};

TEST_F(RegistryDbTest, FreshFileGetsSixTablesThreeIndexesAndVersionThree) {
  ASSERT_TRUE(registry_schema::initialize_registry_db(conn));
  EXPECT_EQ(names_of(conn, "table"),
            (std::vector<std::string>{"account", "project_link", "project_link_shared_node", "project_registry",
                                      "workspace", "workspace_context_node"}));
  EXPECT_EQ(names_of(conn, "index"), (std::vector<std::string>{"idx_project_link_workspace", "idx_registry_account",
                                                               "idx_workspace_context_node_workspace"}));
  EXPECT_EQ(*conn.query_int64("PRAGMA user_version"), 3);
  EXPECT_EQ(*conn.query_optional_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*conn.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), 0);
}

// Older registry files, written by hand as earlier versions of the application left them.
struct LegacyFile {
  std::string name;
  std::string ddl;
  std::vector<std::string> columns_after;
  std::map<std::string, std::string> project_names;  // projects that need a workspace of their own
};

const LegacyFile kLegacyFiles[] = {
    {"without_workspace_columns",
     "CREATE TABLE account (id TEXT PRIMARY KEY, email TEXT NOT NULL);"
     "CREATE TABLE project_registry (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL,"
     "  account_id TEXT NOT NULL REFERENCES account(id), active INTEGER NOT NULL DEFAULT 1, last_opened TEXT,"
     "  agent_adapter TEXT, created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));"
     "INSERT INTO account VALUES ('acct', 'a@example.com');"
     "INSERT INTO project_registry (id, name, path, account_id) VALUES"
     "  ('p1', 'Alpha', '/src/alpha', 'acct'), ('p2', 'Alpha', '/src/alpha2', 'acct');",
     {"id", "name", "path", "account_id", "active", "last_opened", "agent_adapter", "created_at", "workspace_id",
      "discoverable"},
     {{"p1", "Alpha"}, {"p2", "Alpha"}}},
    {"with_workspace_id_only",
     "CREATE TABLE account (id TEXT PRIMARY KEY, email TEXT NOT NULL);"
     "CREATE TABLE workspace (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT DEFAULT '');"
     "CREATE TABLE project_registry (id TEXT PRIMARY KEY, name TEXT NOT NULL, path TEXT NOT NULL,"
     "  account_id TEXT NOT NULL REFERENCES account(id), active INTEGER NOT NULL DEFAULT 1, last_opened TEXT,"
     "  agent_adapter TEXT, workspace_id TEXT REFERENCES workspace(id),"
     "  created_at TEXT DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')));"
     "INSERT INTO account VALUES ('acct', 'a@example.com');"
     "INSERT INTO workspace (id, name) VALUES ('w0', 'Team');"
     "INSERT INTO project_registry (id, name, path, account_id, workspace_id) VALUES"
     "  ('p1', 'Alpha', '/src/alpha', 'acct', NULL), ('p2', 'Beta', '/src/beta', 'acct', ''),"
     "  ('p3', 'Gamma', '/src/gamma', 'acct', 'w0');",
     {"id", "name", "path", "account_id", "active", "last_opened", "agent_adapter", "workspace_id", "created_at",
      "discoverable"},
     {{"p1", "Alpha"}, {"p2", "Beta"}}},
};

TEST_F(RegistryDbTest, OlderFilesGainWorkspaceColumnsAndOneWorkspacePerProject) {
  for (const auto& legacy : kLegacyFiles) {
    SCOPED_TRACE(legacy.name);
    conn.close();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    open();
    ASSERT_TRUE(conn.exec(legacy.ddl));

    ASSERT_TRUE(registry_schema::initialize_registry_db(conn));
    EXPECT_EQ(*table_columns(conn, "project_registry"), legacy.columns_after);
    EXPECT_EQ(*conn.query_int64("PRAGMA user_version"), 3);

    auto first = assignments(conn);
    std::set<std::string> new_workspaces;
    for (const auto& [project, name] : legacy.project_names) {
      ASSERT_TRUE(first.count(project)) << project;
      const Assignment& a = first[project];
      EXPECT_EQ(a.workspace_name, name);
      EXPECT_EQ(a.description, "");
      EXPECT_EQ(a.discoverable, 0);
      EXPECT_EQ(a.workspace_id.size(), 32u);
      new_workspaces.insert(a.workspace_id);
    }
    EXPECT_EQ(new_workspaces.size(), legacy.project_names.size()) << "projects must not share a new workspace";
    if (first.count("p3")) {
      EXPECT_EQ(first["p3"].workspace_id, "w0");  // an assigned project keeps its workspace
    }

    auto workspaces = *conn.query_int64("SELECT COUNT(*) FROM workspace");
    ASSERT_TRUE(registry_schema::initialize_registry_db(conn));
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), workspaces);
    EXPECT_EQ(assignments(conn), first);
  }
}

TEST_F(RegistryDbTest, FailedMigrationRollsBackColumnAdditions) {
  // A project whose name is NULL cannot name its workspace: the back-fill fails after the
  // columns were added, and the whole step must be undone.
  ASSERT_TRUE(conn.exec(
      "CREATE TABLE project_registry (id TEXT PRIMARY KEY, name TEXT, path TEXT NOT NULL, account_id TEXT NOT NULL,"
      "  active INTEGER NOT NULL DEFAULT 1, last_opened TEXT, agent_adapter TEXT, created_at TEXT);"
      "INSERT INTO project_registry (id, name, path, account_id) VALUES ('p1', 'Alpha', '/a', 'acct'),"
      "  ('p2', NULL, '/b', 'acct');"));
  auto status = registry_schema::initialize_registry_db(conn);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::Database);
  auto columns = *table_columns(conn, "project_registry");
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "workspace_id"), 0);
  EXPECT_EQ(std::count(columns.begin(), columns.end(), "discoverable"), 0);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), 0);
  EXPECT_EQ(*conn.query_int64("PRAGMA user_version"), 0);
  EXPECT_TRUE(conn.autocommit());
}

class RegistryEntryTest : public RegistryDbTest {
 protected:
  void SetUp() override {
    RegistryDbTest::SetUp();
    ASSERT_TRUE(registry_schema::initialize_registry_db(conn));
    ASSERT_TRUE(conn.exec(
        "INSERT INTO account (id, email) VALUES ('acct', 'a@example.com'), ('other', 'o@example.com');"
        "INSERT INTO workspace (id, name) VALUES ('w1', 'One'), ('w2', 'Two');"
        "INSERT INTO project_registry (id, name, path, account_id, active, last_opened, agent_adapter, workspace_id,"
        "  discoverable, created_at) VALUES"
        "  ('p1', 'Alpha', '/src/alpha', 'acct', 1, '2024-03-01T00:00:00.000Z', 'claude-code', 'w1', 1,"
        "   '2024-02-01T00:00:00.000Z'),"
        "  ('p2', 'Beta', '/src/beta', 'acct', 0, NULL, NULL, 'w1', 0, '2024-01-01T00:00:00.000Z'),"
        "  ('p3', 'Gamma', '/src/gamma', 'other', 1, NULL, NULL, 'w2', 0, '2024-01-15T00:00:00.000Z');"));
  }
};

TEST_F(RegistryEntryTest, GetReadsEveryColumn) {
  auto entry = get_registry_entry(conn, "p1");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(*entry, (ProjectRegistry{"p1", "Alpha", "/src/alpha", "acct", true, "2024-03-01T00:00:00.000Z",
                                     "claude-code", "w1", true, "2024-02-01T00:00:00.000Z"}));

  auto missing = get_registry_entry(conn, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Other);
  EXPECT_EQ(missing.error().message(), "registry entry not found: nope");
}

TEST_F(RegistryEntryTest, UpdateChangesOnlyGivenValuesAndReturnsTheStoredRow) {
  auto moved = update_registry_entry(conn, "p1", nullopt, std::string("/moved"), nullopt, nullopt, nullopt);
  ASSERT_TRUE(moved) << moved.error();
  auto expected = ProjectRegistry{"p1", "Alpha", "/moved", "acct", true, "2024-03-01T00:00:00.000Z",
                                  "claude-code", "w1", true, "2024-02-01T00:00:00.000Z"};
  EXPECT_EQ(*moved, expected);
  EXPECT_EQ(*get_registry_entry(conn, "p1"), expected);

  auto all = update_registry_entry(conn, "p2", std::string("Beta 2"), nullopt, true, std::string("2024-04-01"),
                                   std::string("codex"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(*all, (ProjectRegistry{"p2", "Beta 2", "/src/beta", "acct", true, "2024-04-01", "codex", "w1", false,
                                   "2024-01-01T00:00:00.000Z"}));

  auto deactivated = update_registry_entry(conn, "p1", nullopt, nullopt, false, nullopt, nullopt);
  ASSERT_TRUE(deactivated);
  EXPECT_FALSE(deactivated->active);

  auto missing = update_registry_entry(conn, "nope", std::string("x"), nullopt, nullopt, nullopt, nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "registry entry not found: nope");
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM project_registry WHERE name = 'x'"), 0);
}

TEST_F(RegistryEntryTest, ListByWorkspaceOldestFirst) {
  struct Case {
    std::string workspace;
    std::vector<std::string> ids;
  };
  const Case cases[] = {{"w1", {"p2", "p1"}}, {"w2", {"p3"}}, {"unknown", {}}};
  ASSERT_TRUE(conn.exec("INSERT INTO workspace (id, name) VALUES ('w3', 'Empty')"));
  for (const auto& c : cases) {
    auto entries = list_registry_entries_by_workspace(conn, c.workspace);
    ASSERT_TRUE(entries) << entries.error();
    std::vector<std::string> ids;
    for (const auto& entry : *entries) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.ids) << c.workspace;
  }
  auto empty = list_registry_entries_by_workspace(conn, "w3");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(RegistryEntryTest, OwnershipOnlyForTheMatchingPair) {
  struct Case {
    std::string project, account;
    bool owned;
  };
  const Case cases[] = {
      {"p1", "acct", true}, {"p1", "other", false}, {"p3", "acct", false}, {"nope", "acct", false}};
  for (const auto& c : cases) {
    auto owned = verify_project_ownership(conn, c.project, c.account);
    ASSERT_TRUE(owned) << owned.error();
    EXPECT_EQ(*owned, c.owned) << c.project << "/" << c.account;
  }
}

TEST_F(RegistryEntryTest, RowWithNullCreatedAtCannotBeRead) {
  ASSERT_TRUE(conn.exec("UPDATE project_registry SET created_at = NULL WHERE id = 'p2'"));
  auto entry = get_registry_entry(conn, "p2");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), ErrorKind::Database);
  auto listed = list_registry_entries_by_workspace(conn, "w1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), ErrorKind::Database);
}

TEST_F(RegistryEntryTest, NonIntegerDiscoverableReadsAsFalse) {
  ASSERT_TRUE(conn.exec("UPDATE project_registry SET discoverable = 'yes' WHERE id = 'p1'"));
  auto entry = get_registry_entry(conn, "p1");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->discoverable);
}

TEST_F(RegistryEntryTest, RegisterAddsNewProjectsUnderTheLocalAccountWithWorkspacesOfTheirOwn) {
  auto added = register_projects(conn, {{"n1", "New One"}, {"n2", "New Two"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 2u);
  auto placed = assignments(conn);
  std::set<std::string> workspaces;
  for (const auto& [id, name] : {std::pair{"n1", "New One"}, std::pair{"n2", "New Two"}}) {
    SCOPED_TRACE(id);
    auto entry = get_registry_entry(conn, id);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, name);
    EXPECT_EQ(entry->path, "");
    EXPECT_EQ(entry->account_id, kLocalAccountId);
    EXPECT_TRUE(entry->active);
    EXPECT_FALSE(entry->last_opened);
    EXPECT_FALSE(entry->agent_adapter);
    EXPECT_FALSE(entry->discoverable);
    ASSERT_TRUE(placed.count(id));
    EXPECT_EQ(placed[id].workspace_name, name);
    EXPECT_EQ(placed[id].description, "");
    workspaces.insert(placed[id].workspace_id);
  }
  EXPECT_EQ(workspaces.size(), 2u) << "each project gets a workspace of its own";
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM account WHERE id = ?1 AND email = ''", kLocalAccountId), 1);

  // Registering again adds nothing: no second account, entry or workspace, also after the
  // opening's own back-fill.
  const auto workspace_count = *conn.query_int64("SELECT COUNT(*) FROM workspace");
  auto again = register_projects(conn, {{"n1", "New One"}, {"n3", "New Three"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 1u);
  ASSERT_TRUE(registry_schema::initialize_registry_db(conn));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM account WHERE id = ?1", kLocalAccountId), 1);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), workspace_count + 1);
  EXPECT_EQ(assignments(conn)["n1"], placed["n1"]);
}

TEST_F(RegistryEntryTest, RegisteringAHeldProjectOnlyRenamesIt) {
  const auto before = *get_registry_entry(conn, "p1");
  auto added = register_projects(conn, {{"p1", "Alpha Renamed"}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, 0u);
  auto expected = before;
  expected.name = "Alpha Renamed";
  EXPECT_EQ(*get_registry_entry(conn, "p1"), expected) << "path, account, flags and workspace stay";
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), 2);
}

TEST_F(RegistryEntryTest, RegistrationIsAllOrNothing) {
  ASSERT_TRUE(conn.exec(
      "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON project_registry WHEN NEW.id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  auto failed = register_projects(conn, {{"p1", "Alpha Renamed"}, {"good", "Good"}, {"bad", "Bad"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_TRUE(conn.autocommit());
  EXPECT_EQ(get_registry_entry(conn, "p1")->name, "Alpha");
  EXPECT_FALSE(get_registry_entry(conn, "good"));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM account WHERE id = ?1", kLocalAccountId), 0);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace"), 2);
}

TEST_F(RegistryEntryTest, RemovingAnEntryTakesItsLinksAndKeepsItsWorkspace) {
  ASSERT_TRUE(conn.exec(
      "INSERT INTO project_link (id, workspace_id, source_project_id, target_project_id) VALUES"
      "  ('l1', 'w1', 'p1', 'p2'), ('l2', 'w1', 'p2', 'p2');"
      "INSERT INTO project_link_shared_node (link_id, context_node_id, source_project_id) VALUES"
      "  ('l1', 'node', 'p1'), ('l2', 'node', 'p2');"));
  ASSERT_TRUE(remove_registry_entry(conn, "p1"));
  EXPECT_FALSE(get_registry_entry(conn, "p1"));
  EXPECT_TRUE(get_registry_entry(conn, "p2"));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM project_link"), 1);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM project_link_shared_node WHERE link_id = 'l1'"), 0);
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM workspace WHERE id = 'w1'"), 1);

  ASSERT_TRUE(remove_registry_entry(conn, "never-registered"));
  EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM project_registry"), 2);
}

TEST(ProjectRegistryJsonTest, KeysInFieldOrderWithNulls) {
  ProjectRegistry entry{"p1",    "Alpha", "/a", "acct", false, nullopt, "codex",
                        nullopt, true,    "2024-01-01T00:00:00.000Z"};
  EXPECT_EQ(nlohmann::ordered_json(entry).dump(),
            R"({"id":"p1","name":"Alpha","path":"/a","account_id":"acct","active":false,"last_opened":null,)"
            R"("agent_adapter":"codex","workspace_id":null,"discoverable":true,)"
            R"("created_at":"2024-01-01T00:00:00.000Z"})");
}

// The `.quorvane` folder is 0700 whatever the umask: a wide umask must not widen it and a
// narrow one must not narrow it. Missing parents above it are ordinary folders and follow the
// umask, as any program's would; so the narrow umask is tried with the home in place (a umask
// that takes the owner's write bit would make missing parents unwritable to their owner).
TEST(RegistryDbPathTest, CreatesPrivateFolderWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    bool home_exists;
    mode_t parent_mode;  // of the home folder afterwards
  };
  const Case cases[] = {
      {"missing_parents_wide_umask", 0022, false, 0755},
      {"missing_parents_private_umask", 0077, false, 0700},
      {"narrow_umask", 0277, true, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir scratch;
    testing::ScopedEnv env;
    const std::filesystem::path home = scratch / "missing/home";
    if (c.home_exists) {
      std::filesystem::create_directories(home);
      std::filesystem::permissions(home, std::filesystem::perms(c.parent_mode));
    }
    env.set("HOME", home.string());
    const mode_t saved_umask = ::umask(c.umask);

    auto path = registry_db_path();

    ::umask(saved_umask);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, home / ".quorvane" / "registry.db");
    struct stat info {};
    ASSERT_EQ(::stat((home / ".quorvane").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(home.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.parent_mode);
    EXPECT_FALSE(std::filesystem::exists(*path));  // resolving the path creates no database
  }
}

}  // namespace
}  // namespace quorvane::db::registry
