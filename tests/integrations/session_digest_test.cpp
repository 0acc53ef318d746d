/*
 * Checks the project digest handed to an agent at session start, from stored rows through rendered
 * Markdown to the JSON envelope in the project folder. The fixture's tests put a project, its
 * decisions and its overview in a database, then call the builder and compare the text, or call
 * the rebuild and read the envelope back. The DigestFormatTest cases call the rendering helpers
 * directly, without a database. Helpers that touch the database lock it for their own call, so
 * tests that lock it themselves close that scope before calling one. The last test adds the
 * project's lock and a second thread.
 */
#include "integrations/session_digest.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "app/state.h"
#include "core/project_lock.h"
#include "db/context_node.h"
#include "db/project.h"
#include "integrations/digest_format.h"
#include "integrations/hook_templates.h"
#include "ingest/constraint_list.h"
#include "ingest/tech_stack_list.h"
#include "repo/ignore_rules.h"
#include "repo/repo_root.h"
#include "scan/manifests.h"
#include "support/temp_dir.h"
#include "project_fixture.h"
#include "support/log_capture.h"
#include "support/test_state.h"

namespace quorvane::integrations::session_digest {
namespace {

namespace df = digest_format;
namespace fs = std::filesystem;
using test::ProjectDir;

// Compared byte for byte, so any change of wording in the builder has to be made here too. The
// dashes are spelled as UTF-8 bytes, three each, and count as three towards the digest's size.
const std::string kClosing =
    "Everything above is binding \xE2\x80\x94 for advice and analysis as much as for code changes. Working loop: orient "
    "with quorvane_declare_intent (full project map + ranked starting points) before exploring by hand; check "
    "quorvane_list_decisions / quorvane_check_constraint before recommending or changing anything they might govern; "
    "log any deviation as a new decision via quorvane_log_decision. Large docs return outlines \xE2\x80\x94 fetch "
    "sections, not whole files.\n";

// GoogleTest constructs a new fixture for each test, so each one starts with its own TestState and
// creates the project it needs.
class SessionDigestTest : public ::testing::Test {
 protected:
  // Stack and constraints are passed as the JSON text that is stored, an object and an array here,
  // so a test can store members of the wrong type as well.
  db::project::Project make_project(const std::string& name, const std::string& goal, const std::string& stack,
                                    const std::string& constraints) {
    auto conn = t.state->db->lock();
    return *db::project::create_project(*conn, name, goal, std::nullopt, stack, constraints);
  }
  // Decisions created one second apart, the first given the oldest.
  void add_decisions(const std::string& project_id, const std::vector<std::pair<std::string, std::string>>& decisions) {
    auto conn = t.state->db->lock();
    int second = 0;
    for (const auto& [decision, rationale] : decisions) {
      // Fixed-width fields make the text sort in time order: index 150 gives 00:02:30 and index
      // 200 gives 00:03:20. Distinct times leave no ties, which the newest-first expectations
      // depend on. Minutes would pass 59 from index 3600 on.
      const std::string created = fmt::format("2025-01-01T00:{:02}:{:02}.000Z", second / 60, second % 60);
      // A failed ASSERT returns from this helper only, and the calling test goes on with fewer
      // decisions.
      ASSERT_TRUE(conn->execute(
          "INSERT INTO decision_log (project_id, decision, rationale, made_by, created_at) VALUES (?1, ?2, ?3, 'user', ?4)",
          project_id, decision, rationale, created));
      ++second;
    }
  }
  // Returns the Result unopened, so a test can look at the error as well as the text.
  Result<std::string> build(const std::string& project_id) {
    auto conn = t.state->db->lock();
    return build_session_digest(*conn, project_id);
  }

  testing::TestState t;
};

// A goal of blanks counts as no goal, so there is no Goal line. Empty stack and constraints keep
// their headings with a placeholder, while a missing overview and missing decisions leave out
// their headings too.
TEST_F(SessionDigestTest, AnEmptyProjectGetsTheFrameAndTheClosingParagraph) {
  auto project = make_project("Alpha", "  ", "{}", "[]");
  EXPECT_EQ(*build(project.id),
            "# Quorvane Project Ground Truth \xE2\x80\x94 Alpha\n\n"
            "_Curated orientation digest \xE2\x80\x94 full ground truth lives behind the Quorvane MCP "
            "(quorvane_get_project_context, quorvane_list_decisions, quorvane_get_architecture)._\n\n"
            "## Tech Stack\n_None specified._\n\n## Constraints\n_None specified._\n\n" +
                kClosing);
  // Counted in bytes, like the digest's budget: a longer closing paragraph leaves less room for
  // everything before it.
  EXPECT_EQ(kClosing.size(), 450u);
  EXPECT_EQ(build("nope").error().display(), "project not found: nope");
}

// The input is uneven on purpose: the goal has outer blanks, the stack keys are unsorted, one
// constraint is a number and is skipped, and one rationale has a second line that is dropped. An
// empty rationale still leaves the dash and the space after it.
TEST_F(SessionDigestTest, GoalStackConstraintsOverviewAndDecisionsInOrder) {
  auto project = make_project("Beta", " Ship it \n", R"({"ui":"React","db":{"choice":"SQLite","version":"3"},"n":5})",
                              R"(["no network", 1, "tests first"])");
  {
    auto conn = t.state->db->lock();
    // One character over the limit: 1500 are kept, then an ellipsis and a note that names the tool
    // for the full document.
    ASSERT_TRUE(db::context_node::upsert_architecture_overview(*conn, project.id, std::string(1501, 'o')));
  }
  add_decisions(project.id, {{" Use SQLite ", "Small.\nSecond line"}, {"Use fmt", ""}});
  const std::string digest = *build(project.id);
  const std::string expected_middle =
      "**Goal:** Ship it\n\n"
      "## Tech Stack\n- **db**: SQLite 3\n- **n**: 5\n- **ui**: React\n\n"
      "## Constraints\n- no network\n- tests first\n\n"
      "## Architecture Overview\n" +
      std::string(1500, 'o') +
      "\xE2\x80\xA6\n\n_(architecture overview truncated; fetch the full document via the quorvane_get_architecture MCP "
      "tool)_\n\n"
      "## Key Decisions (binding)\n- **Use fmt** \xE2\x80\x94 \n- **Use SQLite** \xE2\x80\x94 Small.\n\n" +
      kClosing;
  EXPECT_TRUE(digest.ends_with(expected_middle)) << digest;

  {
    auto conn = t.state->db->lock();
    // Exactly at the limit nothing is cut. The search below wants the next heading right after the
    // text, so a stray ellipsis or note would fail it.
    ASSERT_TRUE(db::context_node::upsert_architecture_overview(*conn, project.id, std::string(1500, 'o')));
  }
  const std::string whole = *build(project.id);
  EXPECT_NE(whole.find("## Architecture Overview\n" + std::string(1500, 'o') + "\n\n## Key Decisions"), std::string::npos);
}

// By the line format expected above, a full line here takes 247 bytes: 4 for the opening marks, 49
// of decision, 7 for the closing marks and dash, 186 of rationale and the line end. All 150 would
// need 37,050 bytes, while a first sentence such as "Decision 149." is only 13.
TEST_F(SessionDigestTest, DecisionsThatDoNotFitAreCondensedOnceThenCounted) {
  auto project = make_project("Gamma", "", "{}", "[]");
  std::vector<std::pair<std::string, std::string>> decisions;
  for (int i = 0; i < 150; ++i) {
    // Sized in bytes so that a few condensed lines fit after the full ones.
    decisions.push_back({fmt::format("Decision {:03}. It has a tail that condensing drops", i), std::string(186, 'r')});
  }
  add_decisions(project.id, decisions);
  const std::string digest = *build(project.id);
  EXPECT_LE(digest.size(), kDigestBudget);
  const std::string note = "_(older/overflow decisions condensed \xE2\x80\x94 full text via quorvane_list_decisions)_\n";
  const auto note_at = digest.find(note);
  ASSERT_NE(note_at, std::string::npos);
  // The note introduces the condensed lines as one block, so it may appear once only, not before
  // each line.
  EXPECT_EQ(digest.find(note, note_at + 1), std::string::npos);
  // Newest first: the first full line is the last decision made; condensed lines keep only the
  // first sentence.
  EXPECT_NE(digest.find("## Key Decisions (binding)\n- **Decision 149. It has a tail"), std::string::npos);
  EXPECT_NE(digest.find(note + "- Decision "), std::string::npos);
  // The search starts at the note because the full lines before it do contain these words.
  EXPECT_EQ(digest.find("It has a tail", note_at), std::string::npos);
  std::string shown;
  // The count must be the last line of the decisions, followed by a blank line. A number above
  // zero shows that even the condensed form did not make room for all 150.
  ASSERT_TRUE(RE2::PartialMatch(digest, R"(- _\((\d+) more decisions not shown; fetch via quorvane_list_decisions\)_\n\n)", &shown));
  EXPECT_GT(std::stoi(shown), 0);
  EXPECT_TRUE(digest.ends_with(kClosing));
}

// With 201 short decisions, d200 down to d1 are listed, which is 200, and d0 is not. The count
// covers only what was left out of those 200, here 0, and the plus says that more exist beyond
// them. It is a lower bound, not a total.
TEST_F(SessionDigestTest, MoreThanTwoHundredDecisionsAlwaysEndWithAPlus) {
  auto project = make_project("Delta", "", "{}", "[]");
  std::vector<std::pair<std::string, std::string>> decisions;
  for (int i = 0; i < 201; ++i) decisions.push_back({fmt::format("d{}", i), "r"});
  add_decisions(project.id, decisions);
  const std::string digest = *build(project.id);
  EXPECT_NE(digest.find("- **d200** \xE2\x80\x94 r\n"), std::string::npos);
  EXPECT_NE(digest.find("- **d1** \xE2\x80\x94 r\n- _(0+ more decisions not shown; fetch via quorvane_list_decisions)_\n\n"),
            std::string::npos);
  EXPECT_EQ(digest.find("- **d0** "), std::string::npos);
}

// Whatever the project holds (a long name and goal, a long stack, many constraints, a long
// overview, many decisions, in a script of three bytes a character), the digest stays within its
// budget in bytes and ends with its closing paragraph; what it shows in part it says so of, and
// only what it states whole counts as stated, so the session's context hands the rest over.
TEST_F(SessionDigestTest, EveryPartStaysWithinTheBudgetInBytesAndWhatIsCutIsNotCountedAsStated) {
  const std::string wide = "\xE6\x97\xA5";  // one character, three bytes
  // The string constructor that repeats takes a single char, and this character needs three.
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Each stack line would take 75 bytes, 14 for the marks and key, 60 for the value and the line
  // end, so 80 of them come to 6,000. The 40 constraints add about 4,000 and the goal another
  // 6,000.
  nlohmann::json stack = nlohmann::json::object();
  for (int i = 0; i < 80; ++i) stack[fmt::format("part{:02}", i)] = repeat(wide, 20);
  nlohmann::json constraints = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) constraints.push_back(fmt::format("rule {} ", i) + repeat(wide, 30));
  auto project = make_project(repeat(wide, 300), repeat(wide, 2000), stack.dump(), constraints.dump());
  {
    auto conn = t.state->db->lock();
    // The same 1500 characters that stood whole in ASCII above are 4,500 bytes here and are cut,
    // so the room left in bytes can shorten the overview below its limit in characters.
    ASSERT_TRUE(db::context_node::upsert_architecture_overview(*conn, project.id, repeat(wide, 1500)));
  }
  std::vector<std::pair<std::string, std::string>> decisions;
  for (int i = 0; i < 60; ++i) decisions.push_back({fmt::format("d{} ", i) + repeat(wide, 50), repeat(wide, 60)});
  add_decisions(project.id, decisions);

  const std::string digest = *build(project.id);
  EXPECT_LE(digest.size(), kDigestBudget);
  EXPECT_TRUE(digest.ends_with(kClosing));
  EXPECT_NE(digest.find("more entries, not listed here)_"), std::string::npos);
  EXPECT_NE(digest.find("more constraints, not listed here)_"), std::string::npos);
  EXPECT_NE(digest.find("_(architecture overview truncated"), std::string::npos);

  // Stated whole: the constraints listed, no more; the goal, the stack and the overview were cut.
  ProjectDir p;
  // An envelope already in the folder is what marks the agent as installed. Without it the rebuild
  // would write nothing for claude.
  ASSERT_TRUE(hook_templates::file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit",
                                                          hook_templates::instruction::render_claude_envelope()));
  auto conn = t.state->db->lock();
  rebuild_session_digest(*conn, p.root, project.id);
  const auto stated = shown_node_names(*conn, p.root, project.id, "claude");
  ASSERT_FALSE(stated.empty());
  // Keeps the index used after the loop within the array, and the check before it keeps the loop
  // from passing without comparing anything.
  ASSERT_LT(stated.size(), constraints.size());
  // The leading constraints, each listed in full; the first one left out is not listed.
  for (std::size_t i = 0; i < stated.size(); ++i) {
    const std::string text = constraints[i].get<std::string>();
    // Matching by position also rules out other names: one for the goal, the stack, the overview
    // or a decision would stand where a constraint's name is expected.
    EXPECT_EQ(stated[i], ingest::constraint_list::constraint_node_name(text));
    EXPECT_NE(digest.find("- " + text + "\n"), std::string::npos) << i;
  }
  EXPECT_EQ(digest.find("- " + constraints[stated.size()].get<std::string>() + "\n"), std::string::npos);
}

// Each form a stored tech-stack member takes renders what it holds: a text as it is, a choice
// object as its choice and version, anything else as its compact JSON; never its own key.
TEST(DigestFormatTest, EveryTechStackValueRendersWhatItHolds) {
  struct Case {
    const char* label;
    std::string member;
    std::string line;
  };
  const Case cases[] = {
      {"text", R"("React")", "- **k**: React\n"},
      {"choice with version", R"({"choice":"SQLite","version":"3"})", "- **k**: SQLite 3\n"},
      {"choice without version", R"({"choice":"Django"})", "- **k**: Django\n"},
      {"choice with an empty version", R"({"choice":"Django","version":""})", "- **k**: Django\n"},
      {"number", "5", "- **k**: 5\n"},
      {"fraction", "2.5", "- **k**: 2.5\n"},
      {"boolean", "true", "- **k**: true\n"},
      {"array", R"(["a", 1])", "- **k**: [\"a\",1]\n"},
      {"null", "null", "- **k**: null\n"},
      {"object without a choice", R"({"name":"x"})", "- **k**: {\"name\":\"x\"}\n"},
  };
  for (const auto& c : cases) {
    // The member is spliced in as raw JSON under the key k. The array case shows that the value is
    // written out again, not copied: the space after its comma is gone.
    EXPECT_EQ(df::render_tech_stack(R"({"k":)" + c.member + "}"), c.line) << c.label;
  }
  // The whole object, in key order.
  EXPECT_EQ(df::render_tech_stack(R"({"db":{"choice":"SQLite","version":"3"},"ui":"React","n":5})"),
            "- **db**: SQLite 3\n- **n**: 5\n- **ui**: React\n");
}

// An imported npm project reaches the digest with what its manifest was found to use.
TEST(DigestFormatTest, AnImportedNpmProjectsStackNamesItsFrameworks) {
  testing::TempDir dir;
  // The expected "app-router" goes with this folder, the one Next.js uses for that router. The
  // manifest alone does not say which router is in use.
  fs::create_directories(dir.path() / "app");
  // The stream is a temporary, closed at the end of the statement, so the manifest is complete on
  // disk before the scan reads it.
  std::ofstream(dir.path() / "package.json")
      << R"({"name":"tru","dependencies":{"react":"^18","react-dom":"^18","next":"14","lodash":"4"},)"
         R"("devDependencies":{"vitest":"1"},"scripts":{"dev":"next dev"}})";
  scan::Items items;
  ASSERT_TRUE(scan::stages::scan_manifests(repo::RepoRoot(dir.path()), repo::build_ignore_set({}), items));
  ASSERT_EQ(items.size(), 1u);
  // What the import stores, as the import stores it.
  nlohmann::json entry = nlohmann::json::parse(items[0].content);
  entry["source"] = items[0].source_path;
  auto stored = ingest::tech_stack_list::merge_detected("{}", {entry});
  ASSERT_TRUE(stored);
  // Only recognised packages are named, grouped by role: lodash, the versions and the scripts do
  // not show up.
  EXPECT_EQ(df::render_tech_stack(*stored),
            "- **package.json**: tru \u2014 framework: next (app-router); ui library: react, react-dom; "
            "testing: vitest\n");
  // The user's object form beside it keeps its lines.
  auto beside = ingest::tech_stack_list::merge_detected(R"({"db":{"choice":"Postgres","version":"16"}})", {entry});
  ASSERT_TRUE(beside);
  EXPECT_EQ(df::render_tech_stack(*beside),
            "- **db**: Postgres 16\n- **package.json**: tru \u2014 framework: next (app-router); ui library: react, "
            "react-dom; testing: vitest\n");
}

TEST(DigestFormatTest, TextHelpers) {
  struct Case {
    std::string text;
    std::string sentence;
  };
  // A full stop ends the sentence only before white space or at the end of the text, so the one in
  // v1.2 does not. A line end stops it as well.
  const Case cases[] = {
      {"Use Postgres. Because joins.", "Use Postgres."},
      {"Bump to v1.2 now", "Bump to v1.2 now"},
      {"Ends here.", "Ends here."},
      {"  First line.\tmore\r\nsecond", "First line."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(df::first_sentence(c.text, 150), c.sentence) << c.text;
  // The ellipsis comes on top of the limit: 150 characters become 153 bytes.
  EXPECT_EQ(df::first_sentence(std::string(300, 'x'), 150), std::string(150, 'x') + "\xE2\x80\xA6");
  // The limit counts characters: two of these two-byte letters are kept, 4 bytes in all. A limit
  // in bytes would have kept one, so a caller with a byte budget has to measure the result itself.
  EXPECT_EQ(df::truncate("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9\xE2\x80\xA6");
  EXPECT_EQ(df::truncate("abc", 3), "abc");
  EXPECT_EQ(df::first_line(" a \r\nb", 200), "a");

  // Every stored form, read as the rest of the application reads it.
  struct StackCase {
    std::string stored;
    std::string listed;
  };
  // An array entry is labelled by its language or, lacking one, by the file name of its source, so
  // ui/package.json gives package.json. Entries under "detected" are listed after the object's own
  // members. Text that does not parse gives the same placeholder as an empty list.
  const StackCase stacks[] = {
      {R"({"web":{"choice":"Django","version":""},"x":{"choice":"y"}})", "- **web**: Django\n- **x**: y\n"},
      {R"([{"language":"Rust","name":"app","version":"1.2","source":"Cargo.toml"}])", "- **Rust**: app 1.2 (Cargo.toml)\n"},
      {R"([{"name":"web","scripts":{"build":"vite"},"source":"ui/package.json"}])", "- **package.json**: web\n"},
      {R"([{"manual":true,"language":"db","name":"SQLite"}])", "- **db**: SQLite\n"},
      {R"({"detected":[{"language":"Go","source":"go.mod"}],"db":"Postgres"})", "- **db**: Postgres\n- **Go** (go.mod)\n"},
      {"not json", "_None specified._\n"},
      {"[]", "_None specified._\n"},
  };
  for (const auto& c : stacks) EXPECT_EQ(df::render_tech_stack(c.stored), c.listed) << c.stored;
  // An object entry shows its constraint text and not its pattern. When every entry is skipped, as
  // in [1], the placeholder appears instead of an empty section.
  const StackCase constraints[] = {
      {R"(["a", 1, "b"])", "- a\n- b\n"},
      {R"([{"constraint":"no default exports","pattern":"^export default"}, " c "])", "- no default exports\n- c\n"},
      {"[1]", "_None specified._\n"},
      {"{", "_None specified._\n"},
  };
  for (const auto& c : constraints) EXPECT_EQ(df::render_constraints(c.stored), c.listed) << c.stored;
}

TEST_F(SessionDigestTest, RebuildWritesOnlyTheInstalledAgentsEnvelopes) {
  auto project = make_project("Epsilon", "", "{}", "[]");
  ProjectDir p;
  ASSERT_TRUE(hook_templates::file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit",
                                                          hook_templates::instruction::render_claude_envelope()));
  {
    auto conn = t.state->db->lock();
    rebuild_session_digest(*conn, p.root, project.id);
  }
  const auto envelope = p.json(".quorvane/hooks/claude-session-start.json");
  EXPECT_EQ(envelope["hookSpecificOutput"]["additionalContext"], *build(project.id));
  EXPECT_EQ(envelope["hookSpecificOutput"]["hookEventName"], "SessionStart");
  EXPECT_FALSE(p.exists(".quorvane/hooks/codex-session-start.json"));

  // Created after the first rebuild, so it sees only the two calls below. The single warning
  // expected belongs to the unknown project: a folder with no agent installed is passed over
  // without one.
  testing::LogCapture logs;
  ProjectDir untouched;
  {
    auto conn = t.state->db->lock();
    rebuild_session_digest(*conn, p.root, "nope");
    rebuild_session_digest(*conn, untouched.root, project.id);
  }
  auto warned = logs.find("session digest build failed; leaving existing envelope in place");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "project not found: nope");
  // A failed build must not cost the agent the digest it already had.
  EXPECT_EQ(p.json(".quorvane/hooks/claude-session-start.json"), envelope);
  EXPECT_FALSE(untouched.exists(".quorvane"));
}

// The envelopes are written under the project's lock, so an install or a hook install in the
// same project never interleaves with the digest.
TEST_F(SessionDigestTest, RebuildWaitsForTheProjectsLock) {
  auto project = make_project("Zeta", "", "{}", "[]");
  ProjectDir p;
  ASSERT_TRUE(hook_templates::file_writer::write_envelope(p.opened(), "claude", "user_prompt_submit",
                                                          hook_templates::instruction::render_claude_envelope()));
  // Taken before the thread starts; otherwise the rebuild could finish before there was anything
  // to wait for.
  auto held = core::project_lock::lock(project.id);
  std::atomic<bool> done{false};
  std::thread rebuild([&] {
    // The thread holds the database lock while it waits for the project's lock. A database call
    // here before the unlock would wait for the thread while the thread waits for this test.
    auto conn = t.state->db->lock();
    rebuild_session_digest(*conn, p.root, project.id);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // EXPECT, not ASSERT, until the join: an early return would destroy a thread that is still
  // joinable, and that ends the whole process.
  EXPECT_FALSE(done);
  EXPECT_FALSE(p.exists(".quorvane/hooks/claude-session-start.json"));
  // Must come before the join, which would otherwise wait for a thread that cannot go on.
  held.unlock();
  rebuild.join();
  EXPECT_TRUE(p.exists(".quorvane/hooks/claude-session-start.json"));
}

}  // namespace
}  // namespace quorvane::integrations::session_digest
