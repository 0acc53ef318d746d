/*
 * Checks the Markdown mirror of a project, from the small text helpers up to the writers that turn
 * database rows into files under .quorvane/projects/<id>. The helper tests fix the rules for
 * names, table cells, lists and file replacement on which the mirror's contents rest. The writer
 * tests store rows, run an export under the lock held by the fixture, and compare whole files byte
 * for byte, so blank lines and trailing spaces matter. Where the order of rows counts, creation
 * times are pinned after the insert and before the export.
 */
#include "export/markdown.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/task.h"
#include "export/helpers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_state.h"

namespace quorvane::export_ {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they were written. A file that cannot be opened reads as an
// empty string, so a missing file shows up as a failed comparison and not as an exception.
std::string read_mirror_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> mirror_listing(const fs::path& folder) {
  std::vector<std::string> names;
  // The directory iterator throws on a missing folder, so that case is answered with an empty list
  // first.
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // A directory is iterated in no specified order; sorting makes the listing comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// ---- helpers --------------------------------------------------------------------------------

TEST(MirrorHelpers, SlugsKeepLettersAndNumbersOfEveryScript) {
  // Every run of other characters becomes one hyphen, hyphens at the ends are dropped, and a text
  // with nothing left becomes "phase". Only ASCII letters are lowered: the Ü keeps its case while
  // the T of "Title" does not. Vowel signs and the superscript two are kept as well, and an
  // invalid byte acts as a separator. The literal "a\xFF" "b" is split because the hex escape
  // would otherwise take the b as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Data Model & API", "data-model-api"},
      {"!!!", "phase"},
      {"", "phase"},
      {"\u00DCn\u00EFcode Title", "\u00DCn\u00EFcode-title"},
      {"  --Lead and trail!! ", "lead-and-trail"},
      {"v2.0 / beta", "v2-0-beta"},
      {"../../etc/passwd", "etc-passwd"},
      {"\u540D\u524D \u30C6\u30B9\u30C8", "\u540D\u524D-\u30C6\u30B9\u30C8"},
      {"\u0394\u03B5\u03BB\u03C4\u03B1\u00B2", "\u0394\u03B5\u03BB\u03C4\u03B1\u00B2"},
      {"a\xFF" "b", "a-b"},
      {"\u0915\u093E\u092E \u0915\u0930\u094B", "\u0915\u093E\u092E-\u0915\u0930\u094B"},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(helpers::slugify(text), slug) << text;
}

TEST(MirrorHelpers, PhaseFileNamesArePaddedAndFitTheFileSystem) {
  struct Case {
    int64_t order;
    std::string name;
    std::string file;
  };
  // The order is padded to a width of two, with the minus sign counted in: 3 gives "03" and 0
  // gives "00", while -1 already fills two places. Wider numbers such as 100 and -12 are written
  // in full.
  const Case cases[] = {
      {3, "Data Model & API", "03-data-model-api.md"},
      {7, "!!!", "07-phase.md"},
      {-1, "Setup", "-1-setup.md"},
      {-12, "Setup", "-12-setup.md"},
      {100, "Launch", "100-launch.md"},
      {0, "Start", "00-start.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::phase_file_name(c.order, c.name), c.file) << c.name;

  // A name of the longest allowed length still gives a name the file system takes.
  const std::string long_ascii = helpers::phase_file_name(1, std::string(255, 'a'));
  // The limit is 255 bytes for the whole name. "01-" and ".md" take three bytes each, which leaves
  // 249 for the slug.
  EXPECT_EQ(long_ascii.size(), 255u);
  EXPECT_EQ(long_ascii, "01-" + std::string(249, 'a') + ".md");
  // Cut between characters, never inside one; a hyphen left at the cut goes too.
  std::string accents;
  // The 127 letters take two bytes each, 254 in all. The 249-byte limit falls inside the 125th
  // letter, so the cut moves back to 248 bytes, or 124 letters.
  for (int i = 0; i < 127; ++i) accents += "\u00E9";
  const std::string cut = helpers::phase_file_name(1, accents);
  EXPECT_EQ(cut, "01-" + accents.substr(0, 248) + ".md");
  // The slug is 248 letters, a hyphen and a b, 250 bytes. Cutting at 249 leaves the hyphen last,
  // and it is removed.
  EXPECT_EQ(helpers::phase_file_name(1, std::string(248, 'a') + " b"), "01-" + std::string(248, 'a') + ".md");
}

TEST(MirrorHelpers, TableCellsEscapeBarsAndFoldLines) {
  // A newline becomes a space and a carriage return is dropped, so a Windows line ending gives one
  // space and not two. A raw newline would end the table row, and a raw bar would start a new
  // cell.
  const std::pair<std::string, std::string> cases[] = {
      {"a|b", "a\\|b"}, {"a\nb", "a b"}, {"a\r\nb", "a b"}, {"a\rb", "ab"}, {"plain", "plain"},
  };
  for (const auto& [text, cell] : cases) EXPECT_EQ(helpers::sanitize_table_cell(text), cell) << text;
}

TEST(MirrorHelpers, TruncationCountsCharactersAndCutsBeforeEscaping) {
  std::string accents;
  // 61 letters of two bytes each: the 60 that are kept fill 120 bytes, which is where the expected
  // text is cut.
  for (int i = 0; i < 61; ++i) accents += "\u00E9";
  struct Case {
    std::string text;
    std::string cell;
  };
  // Exactly 60 characters pass unchanged and without an ellipsis; the 61st brings the cut. For the
  // bars, 60 are kept and then escaped to 120 characters. Escaping first would leave only 30 of
  // them, and another limit could cut between a backslash and its bar.
  const Case cases[] = {
      {std::string(60, 's'), std::string(60, 's')},
      {std::string(61, 's'), std::string(60, 's') + "\u2026"},
      {accents, accents.substr(0, 120) + "\u2026"},
      {std::string(61, '|'), [] {
         std::string escaped;
         for (int i = 0; i < 60; ++i) escaped += "\\|";
         return escaped + "\u2026";
       }()},
      {"line one\nline|two", "line one line\\|two"},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::truncate(c.text, 60), c.cell) << c.text;
}

TEST(MirrorHelpers, JsonListsBecomeBulletsAndOtherTextStaysAsItIs) {
  // In an array, strings lose their quotes while other elements are printed as compact JSON. Text
  // that is no array, whether valid JSON or not, is passed through with a newline added, so odd
  // stored values stay visible in the mirror.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "_None._\n"},
      {R"(["a", 1, null, true, [2], {"k": "v"}])", "- a\n- 1\n- null\n- true\n- [2]\n- {\"k\":\"v\"}\n"},
      {"{}", "{}\n"},
      {"\"s\"", "\"s\"\n"},
      {"not json", "not json\n"},
      {"", "\n"},
  };
  for (const auto& [text, list] : cases) {
    // The prefix shows that the function appends to the text it is given and does not overwrite
    // it.
    std::string out = "> ";
    helpers::write_json_list(out, text);
    EXPECT_EQ(out, "> " + list) << text;
  }
}

TEST(MirrorHelpers, FilesAreReplacedWholeAndNeverOutsideTheMirror) {
  testing::TempDir base;
  ASSERT_TRUE(helpers::write_quorvane_file(base.path(), "phases/01-a.md", "first"));
  ASSERT_TRUE(helpers::write_quorvane_file(base.path(), "phases/01-a.md", "second"));
  EXPECT_EQ(read_mirror_text(base / ".quorvane/phases/01-a.md"), "second");
  // No temporary file stays behind.
  EXPECT_EQ(mirror_listing(base / ".quorvane/phases"), std::vector<std::string>{"01-a.md"});

  // The rule concerns the parts of the name, not only where it leads: "phases/./x.md" would stay
  // inside the mirror but is refused too, as are parent parts, absolute paths and the empty name.
  for (const char* name : {"../escaped.md", "/tmp/absolute.md", "phases/../../escaped.md", "", "phases/./x.md"}) {
    auto written = helpers::write_quorvane_file(base.path(), name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  }
  // This is where "../escaped.md" would land, as the names are taken relative to the .quorvane
  // folder.
  EXPECT_FALSE(fs::exists(base / "escaped.md"));

  // A link planted in the mirror is replaced by the file, and its target is left alone.
  testing::TempDir outside;
  std::ofstream(outside / "victim.md") << "keep";
  // Opening this path for writing would follow the link and change victim.md. Replacing the
  // directory entry removes the link itself.
  fs::create_symlink(outside / "victim.md", base / ".quorvane/decisions.md");
  ASSERT_TRUE(helpers::write_quorvane_file(base.path(), "decisions.md", "# Decision Log\n"));
  EXPECT_EQ(read_mirror_text(outside / "victim.md"), "keep");
  EXPECT_FALSE(fs::is_symlink(base / ".quorvane/decisions.md"));

  // A mirror folder that cannot be made is an Io error.
  testing::TempDir blocked;
  // A plain file in the place of the folder makes its creation fail on any account, with no need
  // to change permissions.
  std::ofstream(blocked / ".quorvane") << "a file";
  auto failed = helpers::write_quorvane_file(blocked.path(), "hooks.md", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
}

// ---- the five writers -----------------------------------------------------------------------

class MarkdownExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The JSON columns are given as text. The keys of the tech stack are deliberately not in
    // alphabetical order, and one value is an object, so the export's sorting and formatting both
    // show.
    project = db::project::create_project(main(), "Quorvane", "Govern agents", std::string("A local app"),
                                          std::string(R"({"lang":"C++","db":{"name":"sqlite"}})"),
                                          std::string(R"(["No cloud","Loopback only"])"), std::string("[]"))
                  ->id;
  }
  // The connection is reached only through the guard, so every statement in a test runs while the
  // lock is held.
  db::Connection& main() { return *guard; }
  // Rows made within one millisecond would list in id order; each gets its own time instead.
  void pin_created_at(const std::string& table, const std::string& id, int millisecond) {
    // A table name cannot be a bound parameter in SQL, so it is formatted into the statement; the
    // time and the id are bound. The milliseconds are padded to three digits so that the times
    // compare correctly as text, which holds up to 999.
    ASSERT_TRUE(main().execute(fmt::format("UPDATE {} SET created_at = ?1 WHERE id = ?2", table),
                               fmt::format("2030-01-01T00:00:00.{:03}Z", millisecond), id));
  }
  // The project's own mirror folder.
  fs::path own() { return t.dir / ".quorvane/projects" / project; }
  std::string mirror(const std::string& name) { return read_mirror_text(own() / name); }

  // This must be declared before guard, whose initializer uses t.state. Destruction runs the other
  // way round, so the lock is released before the state is gone.
  testing::TestState t;
  // The exports run under the caller's lock of the main database.
  app::state::SharedConnection::Guard guard = t.state->db->lock();
  std::string project;
};

TEST_F(MarkdownExportTest, ProjectFileHoldsItsSectionsAndTheFirstActivePhase) {
  // Both phases are active and the one with the higher order is created first, so neither the
  // status nor the time of creation alone would pick "Build".
  ASSERT_TRUE(db::phase::create_phase(main(), {.project_id = project, .name = "Later", .phase_order = 5,
                                               .status = std::string("active")}));
  ASSERT_TRUE(db::phase::create_phase(main(), {.project_id = project, .name = "Build", .phase_order = 2,
                                               .status = std::string("active")}));
  ASSERT_TRUE(markdown::export_project(main(), t.dir.path(), project));
  // The tech stack is listed by key, db before lang. A string value is shown without quotes and an
  // object as compact JSON.
  EXPECT_EQ(mirror("project.md"),
            "# Quorvane\n\nA local app\n\n## Goal\n\nGovern agents\n\n## Tech Stack\n\n"
            "- **db**: {\"name\":\"sqlite\"}\n- **lang**: C++\n\n## Constraints\n\n- No cloud\n- Loopback only\n\n"
            "## Non-Goals\n\n_None._\n\n## Current Phase\n\n**Build** (phase 2)\n\n");
}

TEST_F(MarkdownExportTest, ProjectFileShowsOddStoredValuesAsTheyAre) {
  // The row is changed by direct SQL so that the columns hold exactly these values, including text
  // that is no JSON.
  ASSERT_TRUE(main().execute(
      "UPDATE project SET description = '', goal_statement = '', tech_stack = '', constraints = 'no list' "
      "WHERE id = ?1",
      project));
  ASSERT_TRUE(markdown::export_project(main(), t.dir.path(), project));
  // An empty description leaves no paragraph, but the goal and tech stack keep their headings over
  // an empty body. Text that is no list is printed as it stands.
  EXPECT_EQ(mirror("project.md"),
            "# Quorvane\n\n## Goal\n\n\n\n## Tech Stack\n\n\n\n## Constraints\n\nno list\n\n## Non-Goals\n\n_None._\n\n");
  ASSERT_TRUE(main().execute("UPDATE project SET tech_stack = '{}' WHERE id = ?1", project));
  ASSERT_TRUE(markdown::export_project(main(), t.dir.path(), project));
  // An empty object is treated differently from an empty text: it gets the "None specified" line.
  EXPECT_NE(mirror("project.md").find("## Tech Stack\n\n_None specified._\n\n"), std::string::npos);
}

TEST_F(MarkdownExportTest, EachPhaseGetsItsFileWithTasks) {
  auto design = db::phase::create_phase(main(), {.project_id = project,
                                                 .name = "Data Model & API",
                                                 .phase_order = 3,
                                                 .description = std::string("Shape the data"),
                                                 .boundary = std::string("src/db only"),
                                                 .deliverables = std::string(R"(["schema"])")});
  ASSERT_TRUE(design);
  // The 61st character is a different letter, so the expected cell shows that it was cut and
  // replaced by the ellipsis.
  const std::string spec61 = std::string(60, 's') + "t";
  auto first = db::task::create_task(main(), {.phase_id = design->id, .name = "a|b", .spec = spec61});
  auto second = db::task::create_task(main(), {.phase_id = design->id, .name = "Plain", .spec = std::string("x|y\nz")});
  ASSERT_TRUE(first && second);
  // Tasks are listed by creation time; without distinct times the two rows could come out in
  // either order.
  pin_created_at("task", first->id, 1);
  pin_created_at("task", second->id, 2);
  ASSERT_TRUE(db::phase::create_phase(main(), {.project_id = project, .name = "!!!", .phase_order = 7}));

  ASSERT_TRUE(markdown::export_phases(main(), t.dir.path(), project));
  EXPECT_EQ(mirror_listing(own() / "phases"), (std::vector<std::string>{"03-data-model-api.md", "07-phase.md"}));
  EXPECT_EQ(mirror("phases/03-data-model-api.md"),
            "# Data Model & API [pending]\n\nShape the data\n\n## Boundary\n\nsrc/db only\n\n"
            "## Deliverables\n\n- schema\n\n## Dependencies\n\n_None._\n\n## Tasks\n\n"
            "| Name | Status | Spec |\n|------|--------|------|\n"
            "| a|b | backlog | " + std::string(60, 's') + "\u2026 |\n"
            "| Plain | backlog | x\\|y z |\n\n");
  // A phase stored without a description or boundary gets neither part, while deliverables,
  // dependencies and tasks keep their headings with a line saying that there are none.
  EXPECT_EQ(mirror("phases/07-phase.md"),
            "# !!! [pending]\n\n## Deliverables\n\n_None._\n\n## Dependencies\n\n_None._\n\n## Tasks\n\n_No tasks yet._\n\n");

  // A renamed phase leaves its old file beside the new one.
  ASSERT_TRUE(main().execute("UPDATE phase SET name = 'Schema' WHERE id = ?1", design->id));
  // The export writes the current names only and does not clear the folder, so the file from the
  // first run is still listed.
  ASSERT_TRUE(markdown::export_phases(main(), t.dir.path(), project));
  EXPECT_EQ(mirror_listing(own() / "phases"),
            (std::vector<std::string>{"03-data-model-api.md", "03-schema.md", "07-phase.md"}));
}

TEST_F(MarkdownExportTest, DecisionLogListsDecisionsOldestFirst) {
  ASSERT_TRUE(markdown::export_decisions(main(), t.dir.path(), project));
  // A project without decisions still gets its file, with a line in place of the entries.
  EXPECT_EQ(mirror("decisions.md"), "# Decision Log\n\n_No decisions recorded yet._\n");

  auto first = db::decision::create_decision(main(), {.project_id = project, .decision = "Use SQLite",
                                                      .rationale = "embedded", .alternatives_considered = "Postgres",
                                                      .made_by = "user"});
  // The agent name is present but empty, which is not the same as absent: this entry gets an Agent
  // line with nothing after it, while the other decision gets none. Missing alternatives leave out
  // their line, but the rationale line stays even when empty.
  auto second = db::decision::create_decision(
      main(), {.project_id = project, .decision = "Keep REST", .made_by = "agent", .agent_name = std::string()});
  ASSERT_TRUE(first && second);
  // The decision created second gets the earlier time, so the expected order follows created_at
  // and not the order of the inserts.
  pin_created_at("decision_log", second->id, 1);
  pin_created_at("decision_log", first->id, 2);
  ASSERT_TRUE(markdown::export_decisions(main(), t.dir.path(), project));
  EXPECT_EQ(mirror("decisions.md"),
            "# Decision Log\n\n"
            "## Keep REST\n\n- **Rationale**: \n- **Made by**: agent\n- **Agent**: \n"
            "- **Date**: 2030-01-01T00:00:00.001Z\n\n"
            "## Use SQLite\n\n- **Rationale**: embedded\n- **Alternatives considered**: Postgres\n- **Made by**: user\n"
            "- **Date**: 2030-01-01T00:00:00.002Z\n\n");
}

TEST_F(MarkdownExportTest, HooksAreGroupedByTriggerInByteOrder) {
  // The hook for "stop" is created first, yet its group comes last because "pre_tool_use" sorts
  // before it. Within a group the higher priority leads, 9 before 1.
  ASSERT_TRUE(db::hook::create_hook(main(), {.project_id = project, .name = "late|guard", .trigger_event = "stop",
                                             .action = "echo a|b", .priority = -5}));
  ASSERT_TRUE(db::hook::create_hook(main(), {.project_id = project, .name = "low", .trigger_event = "pre_tool_use",
                                             .action = "lint", .priority = 1, .active = false}));
  ASSERT_TRUE(db::hook::create_hook(main(), {.project_id = project, .name = "high", .trigger_event = "pre_tool_use",
                                             .action = "test", .priority = 9}));
  ASSERT_TRUE(markdown::export_hooks(main(), t.dir.path(), project));
  const std::string table = "| Name | Action | Priority | Active |\n|------|--------|----------|--------|\n";
  // An inactive hook stays in the table, marked false in its last column.
  EXPECT_EQ(mirror("hooks.md"), "# Hooks\n\n## pre_tool_use\n\n" + table +
                                    "| high | test | 9 | true |\n| low | lint | 1 | false |\n\n## stop\n\n" + table +
                                    "| late|guard | echo a|b | -5 | true |\n\n");
}

TEST_F(MarkdownExportTest, ContextNodesAreGroupedByLevel) {
  // Creates a node and returns its id for pinning. The lambda returns a value, so it uses
  // EXPECT_TRUE and falls back to an empty id.
  auto node = [&](std::string_view name, std::string_view level, std::string_view scope) {
    auto created = db::context_node::create_context_node(
        main(), {.project_id = project, .name = name, .type = "rule", .scope_level = level, .scope_name = scope,
                 .content = std::string(name) + " text"});
    EXPECT_TRUE(created);
    return created ? created->id : std::string();
  };
  // The feature node is the oldest, but the project level is still printed first: levels have
  // their own order, which is neither by time nor by alphabet. Creation time orders the nodes only
  // within a level.
  pin_created_at("context_node", node("Login", "feature", "auth-login"), 1);
  const std::string old_rule = node("Old rule", "project", "");
  pin_created_at("context_node", old_rule, 2);
  pin_created_at("context_node", node("Style", "project", ""), 3);
  // Deactivating a node does not remove it from the file; its heading gets the "(inactive)" mark.
  ASSERT_TRUE(main().execute("UPDATE context_node SET active = 0 WHERE id = ?1", old_rule));
  ASSERT_TRUE(markdown::export_context_nodes(main(), t.dir.path(), project));
  // The scope line appears only for the node whose scope name is not empty.
  EXPECT_EQ(mirror("context-nodes.md"),
            "# Context Nodes\n\n## project\n\n### Old rule [rule] (inactive)\n\nOld rule text\n\n"
            "### Style [rule]\n\nStyle text\n\n## feature\n\n### Login [rule]\n\n**Scope name**: auth-login\n\n"
            "Login text\n\n");
}

TEST_F(MarkdownExportTest, ExportAllWritesFiveFilesAndAnUnknownProjectWritesNone) {
  // Must exist before the export starts so that its log lines are captured.
  testing::LogCapture logs;
  ASSERT_TRUE(markdown::export_all(main(), t.dir.path(), project));
  for (const char* name : {"project.md", "decisions.md", "hooks.md", "context-nodes.md"}) {
    EXPECT_TRUE(fs::is_regular_file(own() / name)) << name;
  }
  // A project without phases gets an empty phases folder and no current phase.
  EXPECT_TRUE(fs::is_directory(own() / "phases"));
  EXPECT_TRUE(mirror_listing(own() / "phases").empty());
  EXPECT_EQ(mirror("project.md").find("Current Phase"), std::string::npos);
  EXPECT_TRUE(logs.contains("export started"));
  EXPECT_TRUE(logs.contains("export complete"));
  // Four lines for the four single files; with no phases in the project, the phases writer makes
  // its folder but no file.
  EXPECT_EQ(logs.find("file written").size(), 4u);

  // A folder of its own is needed because the first export has already made a mirror in t.dir,
  // which would hide whether the failed one wrote anything.
  testing::TempDir other;
  auto failed = markdown::export_all(main(), other.path(), "no-such-project");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "project not found: no-such-project");
  // The project is looked up before anything is written, so the failure leaves not even the mirror
  // folder behind.
  EXPECT_FALSE(fs::exists(other / ".quorvane"));

  // Alone, the list writers write their empty forms for an unknown project.
  ASSERT_TRUE(markdown::export_hooks(main(), other.path(), "no-such-project"));
  EXPECT_EQ(read_mirror_text(other / ".quorvane/projects/no-such-project/hooks.md"), "# Hooks\n\n_No hooks defined._\n");

  // An id that is no plain name leads nowhere: the export fails and writes nothing.
  for (const char* id : {"../escape", "a/b", "", "."}) {
    testing::TempDir elsewhere;
    auto refused = markdown::export_hooks(main(), elsewhere.path(), id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().kind(), ErrorKind::Io) << id;
    // Not even the top folder exists, so the id is refused before any folder is made.
    EXPECT_FALSE(fs::exists(elsewhere / ".quorvane")) << id;
  }
}

}  // namespace
}  // namespace quorvane::export_
