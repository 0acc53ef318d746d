/*
 * Checks how a change is sorted into expected, growth, drift or unknown, and the confidence and
 * reasons that go with it. The fixture tests first store nodes, mappings, tasks and edges, then
 * gather signals from the database and the session registry and score them. Gathering and scoring
 * are separate steps, so the final test can skip the database and fill in the signals by hand. The
 * signals of the latest call stay in the fixture, so checks on them have to come before the next
 * call.
 */
#include "change_tracking/classification.h"

#include <gtest/gtest.h>

#include "change_tracking/classification_signals.h"
#include "change_tracking/change_fixture.h"

namespace quorvane::change_tracking::classification {
namespace {

using classification_signals::ClassificationSignals;
using classification_signals::gather_signals;
using classification_signals::kNoPath;

class ClassificationTest : public testing::ChangeFixture {
 protected:
  // Runs both steps, gathering and scoring, and keeps the signals in last so that a test can check
  // which mapping, task or hop count led to the result. If gathering fails, the failure is
  // recorded and default signals are scored, which avoids reading an absent value.
  ClassificationResult classify(const std::string& path, const std::string& type = "file_modify",
                                std::optional<std::string> session = std::nullopt) {
    auto conn = t.state->db->lock();
    auto signals = gather_signals(*conn, project_id, path, type, session, &t.state->sessions);
    EXPECT_TRUE(signals) << signals.error();
    last = signals ? *signals : ClassificationSignals{};
    return classify_change(last);
  }
  void SetUp() override { project_id = project(); }

  std::string project_id;
  ClassificationSignals last;
};

TEST_F(ClassificationTest, TheIssuesTableOfOutcomes) {
  const std::string governing = node(project_id, "Text rule");
  const std::string other = node(project_id, "Other rule");
  // The pattern covers notes.txt and added.txt in the table below but none of the other paths,
  // which is what splits the cases into governed and ungoverned.
  const std::string text_mapping = mapping(project_id, "*.txt", governing);

  struct Case {
    const char* label;
    const char* path;
    const char* type;
    const char* classification;
    double confidence;
    std::vector<std::string> reasons;
  };
  // The confidences are sums of parts. An undeclared scope gives 0.125 and an ordinary edit 0.2,
  // hence 0.325 for the ungoverned edit; a governing mapping adds 0.3, hence 0.625. For an
  // ungoverned file the 0.2 shrinks to 0.04 when it is new and to 0.06 when it is a dependency
  // file, giving 0.165 and 0.185. The reasons are compared in order, and the novelty reason comes
  // fourth only when it applies.
  const std::vector<Case> cases = {
      {"ungoverned edit", "src/main.rs", "file_modify", "drift", 0.325,
       {"File has no governance file mapping", "No active task covers this area", "No declared scope for session"}},
      {"new ungoverned file", "src/new.rs", "file_add", "unknown", 0.165,
       {"File has no governance file mapping", "No active task covers this area", "No declared scope for session",
        "New symbols in ungoverned area"}},
      {"ungoverned dependency file", "package.json", "file_modify", "unknown", 0.185,
       {"File has no governance file mapping", "No active task covers this area", "No declared scope for session",
        "Dependency file modified"}},
      {"governed file", "notes.txt", "file_modify", "growth", 0.625,
       {"File matches a governed file mapping", "No active task covers this area", "No declared scope for session"}},
      {"a new governed file is not novel", "added.txt", "file_add", "growth", 0.625,
       {"File matches a governed file mapping", "No active task covers this area", "No declared scope for session"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = classify(c.path, c.type);
    EXPECT_EQ(classification_text(result.classification), c.classification);
    EXPECT_NEAR(result.confidence, c.confidence, 1e-12);
    EXPECT_EQ(result.reasons, c.reasons);
  }
  // Compares to within a few units in the last place, much tighter than the 1e-12 of the table.
  // This call also refills last, so the next check is about an ungoverned path and finds no
  // mapping.
  EXPECT_DOUBLE_EQ(classify("src/new.rs", "file_add").confidence, 0.125 + 0.04000000000000001);
  EXPECT_EQ(last.matched_file_mapping_id, std::nullopt);
  classify("notes.txt");
  EXPECT_EQ(last.governing_node_ids, std::vector<std::string>{governing});
  EXPECT_EQ(last.matched_file_mapping_id, text_mapping);

  // An in-progress task naming the node beside another: overlap 50%, expected at 0.75.
  const std::string aligned = task(project_id, "[\"" + governing + "\", \"" + other + "\"]");
  const auto result = classify("notes.txt");
  EXPECT_EQ(classification_text(result.classification), "expected");
  EXPECT_NEAR(result.confidence, 0.75, 1e-12);
  EXPECT_EQ(result.reasons[1], "Change aligns with active task (overlap: 50%)");
  EXPECT_EQ(last.matched_task_id, aligned);
}

TEST_F(ClassificationTest, TaskAlignmentTakesTheStrictlyBestWellFormedTask) {
  const std::string governing = node(project_id, "Governing");
  const std::string a = node(project_id, "A"), b = node(project_id, "B");
  mapping(project_id, "src/**", governing);
  // Dependencies that do not parse, or that list nothing, must be passed over without making the
  // gathering fail.
  task(project_id, "not json");
  task(project_id, "[]");
  task(project_id, "[\"" + governing + "\"]", "review");  // not in progress
  // One of three distinct ids governs the file, so the overlap is 1/3. The next task ties with it,
  // and a tie must not replace the match already found.
  const std::string third = task(project_id, "[\"" + governing + "\", \"" + a + "\", \"" + b + "\"]");
  task(project_id, "[\"" + a + "\", \"" + governing + "\", \"" + b + "\"]");  // same overlap, read later
  classify("src/x.rs");
  EXPECT_EQ(last.matched_task_id, third);
  EXPECT_NEAR(last.task_overlap, 1.0 / 3.0, 1e-12);
  EXPECT_EQ(classify("src/x.rs").reasons[1], "Change aligns with active task (overlap: 33%)");

  // Naming the governing node twice must not halve the overlap or push it above 1. At 1 it beats
  // the 1/3 of the earlier match, so this later task does take over.
  const std::string whole = task(project_id, "[\"" + governing + "\", \"" + governing + "\"]");
  const auto full = classify("src/x.rs");
  EXPECT_EQ(last.matched_task_id, whole) << "duplicates count once: overlap 1";
  EXPECT_EQ(full.reasons[1], "Change aligns with active task (overlap: 100%)");
}

TEST_F(ClassificationTest, DeclaredScopeCountsDependsOnHopsToTheGoverningNodes) {
  const std::string governing = node(project_id, "Governing");
  const std::string one = node(project_id, "One"), two = node(project_id, "Two"), far = node(project_id, "Far");
  const std::string island = node(project_id, "Island");
  mapping(project_id, "src/**", governing);
  // The edges form a chain from two through one to governing, so hops are counted along depends_on
  // from the declared node to the governing one. Island has no edge at all and therefore no path.
  depends_on(one, governing);
  depends_on(two, one);
  depends_on(far, node(project_id, "F1"));
  // Opens a new session for each scope, so an intent declared for one case cannot affect another.
  auto session_with_scope = [&](const std::string& scope) {
    auto id = t.state->sessions.create_session_with_workspace(project_id, std::nullopt);
    EXPECT_TRUE(id);
    EXPECT_TRUE(t.state->sessions.declare_intent(*id, scope));
    return *id;
  };
  struct Case {
    std::string scope;
    uint32_t hops;
    std::string reason;
    double scope_score;
  };
  // The scope part is 0.25 * (1 - hops / 3): 0.25 at no hops, about 0.167 at one and about 0.083
  // at two. Without a path the hop count is kNoPath, the largest uint32_t, which is printed as it
  // stands and scores 0.
  const std::vector<Case> cases = {
      {governing, 0, "Within declared session scope", 0.25},
      {one, 1, "1 hops from declared scope", 0.25 * (1.0 - 1.0 / 3.0)},
      {two, 2, "2 hops from declared scope", 0.25 * (1.0 - 2.0 / 3.0)},
      {island, kNoPath, "4294967295 hops from declared scope (exceeds max 3)", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const auto result = classify("src/x.rs", "file_modify", session_with_scope(c.scope));
    EXPECT_TRUE(last.has_declared_scope);
    EXPECT_EQ(last.scope_hops, c.hops);
    EXPECT_EQ(result.reasons[2], c.reason);
    // The fixed parts are 0.3 for the governing mapping and 0.2 for an ordinary edit; no task is
    // stored, so nothing is added for one. Two hops thus give about 0.583.
    EXPECT_NEAR(result.confidence, 0.3 + c.scope_score + 0.2, 1e-12);
  }
  // A session the registry does not hold, or one without a scope, declares nothing.
  auto bare = t.state->sessions.create_session_with_workspace(project_id, std::nullopt);
  for (const std::string& session : {std::string("no-such-session"), *bare}) {
    EXPECT_EQ(classify("src/x.rs", "file_modify", session).reasons[2], "No declared scope for session");
  }
}

// Needs no fixture, since classify_change works from the signals alone. With all parts at their
// largest, the sum is 0.3 + 0.25 + 0.25 + 0.2 = 1.
TEST(ClassificationRulesTest, BoundsAndTheLargestConfidence) {
  ClassificationSignals best;
  best.governed = true;
  best.governing_node_ids = {"n"};
  best.task_aligned = true;
  best.task_overlap = 1.0;
  best.has_declared_scope = true;
  best.scope_hops = 0;
  const auto top = classify_change(best);
  EXPECT_DOUBLE_EQ(top.confidence, 1.0);
  EXPECT_EQ(top.classification, ChangeClassification::Expected);

  // 0.45 (a scope within reach, no governance, no task) is drift: growth needs one of them.
  ClassificationSignals scoped_only;
  // The scope gives 0.25 and the absence of novelty 0.2, which makes 0.45 with nothing from
  // governance or a task.
  scoped_only.has_declared_scope = true;
  scoped_only.scope_hops = 0;
  const auto scoped = classify_change(scoped_only);
  EXPECT_DOUBLE_EQ(scoped.confidence, 0.45);
  EXPECT_EQ(scoped.classification, ChangeClassification::Drift);
  // The match is on the end of the path and is case-sensitive, so a folder in front does not
  // matter but a capital letter does.
  EXPECT_EQ(classification_signals::is_dependency_file("web/package-lock.json"), true);
  EXPECT_EQ(classification_signals::is_dependency_file("mypackage.json"), true);  // no separator needed
  EXPECT_EQ(classification_signals::is_dependency_file("Package.json"), false);
}

}  // namespace
}  // namespace quorvane::change_tracking::classification
