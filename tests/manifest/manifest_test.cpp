/*
 * Follows the manifest from text to disk to application state: to_text and parse, then
 * write_manifest and remove_manifest, then sync_from_state, which builds the file from the
 * databases. Tests that touch the default path run in an isolated home, so the file there is the
 * state that the calls share. sync_from_state takes the start time and gateway from an earlier
 * readable file, which makes the order of writes within a test matter. Ownership is decided by
 * process id, so tests of removal put their own pid, or a different one, into the sample.
 */
#include "manifest/manifest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/state.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/test_state.h"

namespace quorvane::manifest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::IsolatedHome;
using testing::LogCapture;
using testing::TestState;

// Two different tokens of 64 characters each (63 + 1 for the second), so a token attached to the
// wrong project is noticed.
const std::string kToken1 = std::string(64, 'a');
const std::string kToken2 = std::string(63, 'b') + "c";

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
// file with st_mode 0100600 gives 0600. A failed stat gives 0, which matches none of the modes
// expected below.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sorted because directory order is unspecified. Hidden names are included, so a leftover
// temporary file would show up too.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds a UTC time without range checks: an hour of 24 would simply roll into the next day.
// at(2026, 3, 1, 9, 15, 2) is 2026-03-01T09:15:02Z.
sys_seconds at(int y, unsigned m, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// One project has both optional values and the other has neither, so written values and nulls are
// both covered. schema_version keeps its default, which the layout test pins to 2. The pid is
// fixed, so tests that depend on ownership replace it.
Manifest sample() {
  Manifest manifest;
  manifest.app = ManifestApp{4242, 51234, at(2026, 3, 1, 9, 15, 2)};
  manifest.gateway.url = "https://gateway.example.test";
  manifest.projects.push_back({"0a", kToken1, std::string("ws-1"), AdapterHint::ClaudeCode});
  manifest.projects.push_back({"0b", kToken2, std::nullopt, std::nullopt});
  return manifest;
}

TEST(ManifestTextTest, ExactLayoutWithAndWithoutProjects) {
  Manifest empty = sample();
  empty.projects.clear();
  // An empty project list stays on one line as [], unlike the indented form used once there are
  // entries.
  EXPECT_EQ(to_text(empty),
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"app\": {\n"
            "    \"pid\": 4242,\n"
            "    \"port\": 51234,\n"
            "    \"started_at\": \"2026-03-01T09:15:02Z\"\n"
            "  },\n"
            "  \"gateway\": {\n"
            "    \"url\": \"https://gateway.example.test\"\n"
            "  },\n"
            "  \"projects\": []\n"
            "}");

  // Only the projects part is searched for, since the members before it were compared in full
  // above. Absent optionals are written as null rather than left out.
  std::string text = to_text(sample());
  EXPECT_NE(text.find("  \"projects\": [\n"
                      "    {\n"
                      "      \"id\": \"0a\",\n"
                      "      \"token\": \"" + kToken1 + "\",\n"
                      "      \"workspace_id\": \"ws-1\",\n"
                      "      \"adapter_hint\": \"claude-code\"\n"
                      "    },\n"
                      "    {\n"
                      "      \"id\": \"0b\",\n"
                      "      \"token\": \"" + kToken2 + "\",\n"
                      "      \"workspace_id\": null,\n"
                      "      \"adapter_hint\": null\n"
                      "    }\n"
                      "  ]\n"
                      "}"),
            std::string::npos)
      << text;
  // The search above would also succeed with more text after the last brace, so the missing final
  // newline is checked on its own.
  EXPECT_NE(text.back(), '\n');
}

TEST(ManifestParseTest, RoundTripsAndAcceptsUnknownMembersAndOffsets) {
  EXPECT_EQ(parse(to_text(sample())), sample());

  // Version 7 is accepted and kept as read. The start time loses its fraction and its offset:
  // 10:15:02.75+01:00 becomes 09:15:02 UTC. Leaving out workspace_id and adapter_hint reads the
  // same as null.
  auto extra = parse(R"({"schema_version": 7, "extra": [1], "app": {"pid": 1, "port": 2, "started_at":
      "2026-03-01T10:15:02.75+01:00", "x": true}, "gateway": {"url": "u"},
      "projects": [{"id": "p", "token": "t", "more": {}}]})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(extra->schema_version, 7u);
  EXPECT_EQ(extra->app.started_at, at(2026, 3, 1, 9, 15, 2));
  ASSERT_EQ(extra->projects.size(), 1u);
  EXPECT_EQ(extra->projects[0].workspace_id, std::nullopt);
  EXPECT_EQ(extra->projects[0].adapter_hint, std::nullopt);
}

// Apart from the last text, which is not JSON, each case breaks one rule in an otherwise
// well-formed manifest, so a wrongly accepted case points at that rule. The repeated gateway and
// pid have equal values and are still refused: a duplicate counts as an error even when it changes
// nothing. Port 70000 is above the 16-bit limit of 65535.
TEST(ManifestParseTest, RefusesMalformedFiles) {
  const std::string app = R"("app": {"pid": 1, "port": 2, "started_at": "2026-03-01T09:15:02Z"})";
  const std::string gateway = R"("gateway": {"url": "u"})";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"windsurf hint", R"({"schema_version": 2, )" + app + ", " + gateway +
                            R"(, "projects": [{"id": "p", "token": "t", "adapter_hint": "windsurf"}]})"},
      {"no started_at", R"({"schema_version": 2, "app": {"pid": 1, "port": 2}, )" + gateway + R"(, "projects": []})"},
      {"duplicate member", R"({"schema_version": 2, )" + app + ", " + gateway + ", " + gateway + R"(, "projects": []})"},
      {"nested duplicate", R"({"schema_version": 2, "app": {"pid": 1, "pid": 1, "port": 2, "started_at": "2026-03-01T09:15:02Z"}, )" +
                               gateway + R"(, "projects": []})"},
      {"negative pid", R"({"schema_version": 2, "app": {"pid": -1, "port": 2, "started_at": "2026-03-01T09:15:02Z"}, )" +
                           gateway + R"(, "projects": []})"},
      {"port too large", R"({"schema_version": 2, "app": {"pid": 1, "port": 70000, "started_at": "2026-03-01T09:15:02Z"}, )" +
                             gateway + R"(, "projects": []})"},
      {"bad date", R"({"schema_version": 2, "app": {"pid": 1, "port": 2, "started_at": "2026-02-30T09:15:02Z"}, )" +
                       gateway + R"(, "projects": []})"},
      {"project without token", R"({"schema_version": 2, )" + app + ", " + gateway + R"(, "projects": [{"id": "p"}]})"},
      {"no projects", R"({"schema_version": 2, )" + app + ", " + gateway + "}"},
      {"not json", "{"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse(text)) << name;
}

TEST(ManifestParseTest, StartedAtInAnyRfc3339FormIsConvertedToUtc) {
  const sys_seconds expected = at(2026, 3, 1, 9, 15, 2);
  // All five name the same second: 10:15:02 minus one hour, and 04:15:02 plus five hours, are both
  // 09:15:02 UTC. A fraction of .999999999 is cut off, not rounded up to :03.
  for (std::string_view text : {"2026-03-01T09:15:02Z", "2026-03-01t09:15:02z", "2026-03-01 10:15:02+01:00",
                                "2026-03-01T09:15:02.999999999Z", "2026-03-01T04:15:02-05:00"}) {
    EXPECT_EQ(parse_started_at(text), expected) << text;
  }
  // Refused in turn: no offset, hour 24, month 13, an offset without its colon, a point without
  // digits, and text that is no date.
  for (std::string_view text : {"2026-03-01T09:15:02", "2026-03-01T24:00:00Z", "2026-13-01T00:00:00Z",
                                "2026-03-01T09:15:02+0100", "2026-03-01T09:15:02.Z", "yesterday"}) {
    EXPECT_EQ(parse_started_at(text), std::nullopt) << text;
  }
  EXPECT_EQ(format_started_at(at(2026, 3, 1, 9, 15, 2)), "2026-03-01T09:15:02Z");
}

// Matching is case-sensitive. What an unknown name leads to depends on the caller: parse refuses a
// file with such a hint, while sync_from_state writes null for a project with such an adapter.
TEST(ManifestParseTest, AdapterHintIsExactText) {
  EXPECT_EQ(adapter_hint_from_text("codex"), AdapterHint::Codex);
  EXPECT_EQ(adapter_hint_from_text("generic-mcp"), AdapterHint::GenericMcp);
  EXPECT_EQ(adapter_hint_from_text("Codex"), std::nullopt);
  EXPECT_EQ(adapter_hint_from_text("windsurf"), std::nullopt);
}

TEST(WriteManifestTest, PrivateFileInPrivateFolderOnEveryWriteWithoutLeftovers) {
  IsolatedHome isolated;
  auto path = default_manifest_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, isolated.home / ".quorvane" / "manifest.json");
  EXPECT_FALSE(fs::exists(path->parent_path())) << "the path alone creates nothing";

  mode_t saved = ::umask(0);  // even a permissive umask must not widen the file or the folder
  // The result is kept and checked only after the umask is restored. A failed ASSERT returns at
  // once, and the umask belongs to the whole process, so later tests would inherit it.
  auto first = write_manifest(*path, sample());
  ::umask(saved);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(read_file(*path), to_text(sample()));

  // A folder and file made wider by someone else are narrowed again by the next write.
  ::chmod(path->parent_path().c_str(), 0755);
  ::chmod(path->c_str(), 0644);
  // A changed port makes the second text differ from the first, so reading it back proves that the
  // file was replaced and not just given a new mode.
  Manifest next = sample();
  next.app.port = 60000;
  ASSERT_TRUE(write_manifest(*path, next));
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
  EXPECT_EQ(parse(read_file(*path)), next);
  // The manifest is the only name left in the folder after two writes.
  EXPECT_EQ(names_in(path->parent_path()), std::vector<std::string>{"manifest.json"});
}

TEST(WriteManifestTest, FailuresNameThePathAndLeaveThePreviousFile) {
  IsolatedHome isolated;
  // A bare file name has an empty parent path, so there is no folder to create or to make private.
  auto no_parent = write_manifest("manifest.json", sample());
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "io error at \"manifest.json\": no parent");

  // The destination is a folder: the rename fails, the error names the destination, and the
  // temporary file is gone.
  fs::path dir = isolated.root / "out";
  // This makes manifest.json itself a folder, and one that is not empty, so a file cannot be
  // renamed over it.
  fs::create_directories(dir / "manifest.json" / "occupied");
  auto renamed = write_manifest(dir / "manifest.json", sample());
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), ManifestError::Kind::Io);
  // Only the start of the message is compared, because the rest is the reason for the failure and
  // may differ between systems.
  const std::string prefix = "io error at \"" + (dir / "manifest.json").string() + "\": ";
  EXPECT_EQ(renamed.error().display().substr(0, prefix.size()), prefix);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"manifest.json"});

  // A folder that cannot be created.
  std::ofstream(isolated.root / "blocker") << "x";
  // The blocker is a plain file standing where the parent folder should be. The error names that
  // folder and not the manifest inside it.
  auto blocked = write_manifest(isolated.root / "blocker" / "manifest.json", sample());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().path(), isolated.root / "blocker");
}

TEST(ManifestErrorTest, DisplayTexts) {
  // Quotes inside the path are escaped in the displayed text, while the message after the colon is
  // shown as given.
  EXPECT_EQ(ManifestError::io("/a \"b\"", "boom").display(), "io error at \"/a \\\"b\\\"\": boom");
  EXPECT_EQ(ManifestError::serialize("bad").display(), "serialize error: bad");
  EXPECT_EQ(ManifestError::home_unresolvable().display(), "home directory unresolvable");
  EXPECT_EQ(ManifestError::db_lock_poisoned("db").display(), "db lock poisoned: db");
}

TEST(RemoveManifestTest, RemovesOnlyAManifestNamingThisProcess) {
  IsolatedHome isolated;
  auto path = *default_manifest_path();
  Manifest own = sample();
  // The sample's fixed pid would make this look like another process's manifest, and
  // remove_manifest would leave it in place.
  own.app.pid = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(write_manifest(path, own));
  LogCapture logs;
  remove_manifest(path);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(logs.find("manifest removed").size(), 1u);
  // Removing a file that is already gone is silent: the total number of records stays at one.
  remove_manifest(path);
  EXPECT_EQ(logs.records().size(), 1u);
}

// Another instance wrote the file after this one started (or was never this one's): quitting
// must not take its discovery away from the agents.
TEST(RemoveManifestTest, LeavesAManifestOfAnotherProcessOrAnUnreadableOne) {
  IsolatedHome isolated;
  auto path = *default_manifest_path();
  Manifest other = sample();
  // One more than our own pid is sure to differ from it. Nothing here needs a process with that
  // number to exist.
  other.app.pid = static_cast<uint32_t>(::getpid()) + 1;
  const std::string texts[] = {to_text(other), "{not json"};
  // The texts are written directly and not through write_manifest, so the folder has to be made
  // here.
  fs::create_directories(path.parent_path());
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // remove_manifest reads it. Truncation keeps the longer first text from showing behind the
    // second.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    LogCapture logs;
    remove_manifest(path);
    ASSERT_TRUE(fs::exists(path));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    EXPECT_FALSE(logs.contains("manifest removed"));
  }
}

// Gives each test an isolated home, a gateway address in the environment and an application state
// with its databases. Tests fill the project and registry tables, set api_address, call
// sync_from_state and read the resulting file with written().
class SyncFromStateTest : public ::testing::Test {
 protected:
  // The database handle is released on return, so a test does not hold the lock when it calls
  // sync_from_state.
  void insert_project(const std::string& id, const std::string& token, const std::string& adapter) {
    auto db = fixture.state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO project (id, name, goal_statement, agent_adapter_id, mcp_token) "
                            "VALUES (?1, ?2, 'goal', ?3, ?4)",
                            id, "name " + id, adapter, token));
  }
  // The account and workspace rows use INSERT OR IGNORE so that a test can register several
  // projects. An empty workspace gives a registry row with a null workspace_id, which is a
  // different case from having no row.
  void register_project(const std::string& id, const std::optional<std::string>& workspace) {
    auto registry = fixture.state->registry_db->lock();
    ASSERT_TRUE(registry->exec("INSERT OR IGNORE INTO account (id, email) VALUES ('acc', 'a@example.test');"
                               "INSERT OR IGNORE INTO workspace (id, name) VALUES ('ws-1', 'W');"));
    ASSERT_TRUE(registry->execute("INSERT INTO project_registry (id, name, path, account_id, workspace_id) "
                                  "VALUES (?1, 'n', '/p', 'acc', ?2)",
                                  id, workspace));
  }
  // ASSERT cannot be used in a function that returns a value, so a file that does not parse is
  // reported by EXPECT. The caller then gets a default Manifest, and its comparisons fail instead
  // of reading a missing value.
  Manifest written() {
    auto parsed = parse(read_file(*default_manifest_path()));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed.value_or(Manifest{});
  }

  // Members are built in this order and destroyed in reverse, so the home and the environment
  // variable are in place before the state is created and are restored only after it is gone.
  IsolatedHome isolated;
  testing::ScopedEnv env{"QUORVANE_GATEWAY_URL", std::string("https://first.example.test")};
  TestState fixture;
};

// Being called too early is not an error: the call reports success, logs that it skipped the write
// and leaves no file.
TEST_F(SyncFromStateTest, BeforeTheApiIsBoundWritesNothing) {
  LogCapture logs;
  EXPECT_TRUE(sync_from_state(*fixture.state));
  EXPECT_FALSE(fs::exists(*default_manifest_path()));
  EXPECT_TRUE(logs.contains("sync_from_state called before API server is bound; skipping manifest write"));

  // An address with port 0 counts as not yet bound, since agents could not connect to it.
  fixture.state->api_address.set({"127.0.0.1", 0});
  EXPECT_TRUE(sync_from_state(*fixture.state));
  EXPECT_FALSE(fs::exists(*default_manifest_path()));
}

TEST_F(SyncFromStateTest, ListsProjectsByIdWithHintsWorkspacesAndFreshPidAndPort) {
  // Inserted out of order so that the sorting by id is visible: cc, aa, bb, dd must come out as
  // aa, bb, cc, dd.
  insert_project("cc", kToken2, "windsurf");
  insert_project("aa", kToken1, "codex");
  // The capital letter makes this an unknown adapter, so the hint is null although "codex" is
  // known.
  insert_project("bb", std::string(64, 'd'), "Codex");
  insert_project("dd", std::string(64, 'e'), "claude-code");
  register_project("aa", std::string("ws-1"));
  // bb has a registry row without a workspace, while cc and dd have no row at all. Both cases end
  // as a null workspace_id.
  register_project("bb", std::nullopt);
  fixture.state->api_address.set({"127.0.0.1", 40001});

  LogCapture logs;
  ASSERT_TRUE(sync_from_state(*fixture.state));
  Manifest manifest = written();
  EXPECT_EQ(manifest.schema_version, 2u);
  EXPECT_EQ(manifest.app.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(manifest.app.port, 40001);
  EXPECT_EQ(manifest.gateway.url, "https://first.example.test");
  std::vector<ManifestProject> expected = {
      {"aa", kToken1, std::string("ws-1"), AdapterHint::Codex},
      {"bb", std::string(64, 'd'), std::nullopt, std::nullopt},
      {"cc", kToken2, std::nullopt, std::nullopt},
      {"dd", std::string(64, 'e'), std::nullopt, AdapterHint::ClaudeCode},
  };
  EXPECT_EQ(manifest.projects, expected);
  EXPECT_EQ(mode_of(*default_manifest_path()), 0600u);
  EXPECT_TRUE(logs.records().empty()) << "a missing registry row is not logged";
}

TEST_F(SyncFromStateTest, CarriesStartTimeAndGatewayOverUntilTheFileIsUnreadable) {
  Manifest first = sample();
  first.projects.clear();
  // Differs from the address in the environment variable, so the result tells which of the two
  // sources was used.
  first.gateway.url = "https://carried.example.test";
  first.app.started_at = at(2020, 1, 2, 3, 4, 5);
  ASSERT_TRUE(write_manifest(*default_manifest_path(), first));
  fixture.state->api_address.set({"127.0.0.1", 40002});

  // The earlier file names pid 4242, yet its start time and gateway are carried over. Only pid and
  // port are taken afresh.
  ASSERT_TRUE(sync_from_state(*fixture.state));
  Manifest carried = written();
  EXPECT_EQ(carried.app.started_at, first.app.started_at);
  EXPECT_EQ(carried.gateway.url, "https://carried.example.test");
  EXPECT_EQ(carried.app.port, 40002);
  EXPECT_EQ(carried.app.pid, static_cast<uint32_t>(::getpid()));

  // Valid JSON, but without the required app, gateway and projects, so parse refuses it and
  // nothing can be carried over.
  std::ofstream(*default_manifest_path()) << R"({"schema_version": 2})";
  // The manifest stores whole seconds, so the lower bound is rounded down as well. With 10.7 as
  // the bound, a start time stored as 10 would fail the comparison although it is correct.
  auto before = floor<seconds>(system_clock::now());
  ASSERT_TRUE(sync_from_state(*fixture.state));
  Manifest fresh = written();
  EXPECT_EQ(fresh.gateway.url, "https://first.example.test");
  EXPECT_GE(fresh.app.started_at, before);
}

TEST_F(SyncFromStateTest, WithoutRegistryEveryWorkspaceIsNull) {
  // A second state without a registry, in the same isolated home, so written() still finds its
  // file at the default path.
  TestState no_registry(false);
  {
    auto db = no_registry.state->db->lock();
    ASSERT_TRUE(db->execute("INSERT INTO project (id, name, goal_statement, mcp_token) VALUES ('p1', 'n', 'g', ?1)",
                            kToken1));
  }
  no_registry.state->api_address.set({"127.0.0.1", 40003});
  ASSERT_TRUE(sync_from_state(*no_registry.state));
  Manifest manifest = written();
  ASSERT_EQ(manifest.projects.size(), 1u);
  EXPECT_EQ(manifest.projects[0].workspace_id, std::nullopt);
  // The insert above names no adapter, and such a project is listed with the generic-mcp hint and
  // not with null.
  EXPECT_EQ(manifest.projects[0].adapter_hint, AdapterHint::GenericMcp);
}

TEST_F(SyncFromStateTest, AFailedProjectQueryKeepsThePreviousFileAndLogsNoToken) {
  insert_project("aa", kToken1, "codex");
  fixture.state->api_address.set({"127.0.0.1", 40004});
  ASSERT_TRUE(sync_from_state(*fixture.state));
  // A good file has to exist first, so that the failing call has something to leave untouched.
  const std::string before = read_file(*default_manifest_path());

  {
    auto db = fixture.state->db->lock();
    // With the table renamed, the query for projects fails while the database itself stays open
    // and usable.
    ASSERT_TRUE(db->exec("PRAGMA foreign_keys = OFF; ALTER TABLE project RENAME TO project_gone;"));
  }
  LogCapture logs;
  auto failed = sync_from_state(*fixture.state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ManifestError::Kind::Io);
  // The failed query is reported as an Io error that carries the manifest's path, although the
  // file itself was not the cause.
  EXPECT_EQ(failed.error().path(), *default_manifest_path());
  EXPECT_EQ(failed.error().display().find(kToken1), std::string::npos);
  EXPECT_EQ(read_file(*default_manifest_path()), before);
  for (const auto& record : logs.records()) {
    // Each field is turned into text before the search, so a token nested inside a structured
    // value is found too.
    for (const auto& field : record.fields) EXPECT_EQ(field.value.dump().find(kToken1), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::manifest
