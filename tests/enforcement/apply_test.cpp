/*
 * Runs enforcement proposals through accepting and rejecting against a test database and reads the
 * tables back. Each database test stores a target (a project's item lists, a phase, a decision or
 * a context node), then a pending proposal pointing at it, and hands the proposal's id to the
 * handler. Accepting has to write the payload to the target and change the status together; a
 * refusal has to leave both as they were. Refusals are told apart by status: 400 for malformed
 * input or a proposal no longer pending, 404 for a missing record, 409 for a target that has
 * changed since the proposal was derived.
 */
#include "enforcement/apply.h"

#include <gtest/gtest.h>

#include "api/errors.h"
#include "api/handlers/enforcement.h"
#include "enforcement/apply_indexed.h"
#include "enforcement/fixture.h"

namespace quorvane::enforcement::apply {
namespace {

using api::handlers::enforcement::accept_pending_proposal;
using api::handlers::enforcement::reject_pending_proposal;
using testing::EnforcementDbTest;

// Shared helpers for both outcomes of accepting. Each reads the proposal's status from the table
// itself, so a handler that reports one thing and stores another is caught.
class EnforcementApplyTest : public EnforcementDbTest {
 protected:
  // Accepts and expects a refusal with this status and message; the proposal's status stays.
  void expect_refused(const std::string& id, int status, const std::string& message) {
    // Read before the attempt instead of assuming "pending", so the helper also serves proposals
    // already accepted or rejected.
    const std::string before = status_of(id);
    auto accepted = accept_pending_proposal(conn, id);
    // A fatal check, because the next line reads the error, which an accepted result does not
    // have. It leaves only this helper; the calling test goes on.
    ASSERT_FALSE(accepted) << "accepted " << id;
    auto answer = api::errors::ApiError::from(accepted.error());
    EXPECT_EQ(answer.status(), status) << answer.message;
    EXPECT_EQ(answer.message, message);
    EXPECT_EQ(status_of(id), before);
  }
  std::string status_of(const std::string& id) {
    return text(fmt::format("SELECT status FROM enforcement_proposal WHERE id = '{}'", id));
  }
  ApplyOutcome accept(const std::string& id) {
    auto accepted = accept_pending_proposal(conn, id);
    EXPECT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(status_of(id), "accepted");
    // After a failed accept the returned value means nothing; the check above has already failed
    // the test.
    return accepted ? *accepted : ApplyOutcome::Applied;
  }
};

TEST_F(EnforcementApplyTest, AConstraintBecomesAnObjectWithThePayload) {
  // The list mixes plain strings and an object, the two forms an item may take, so that both
  // conversions can be checked beside an untouched neighbour.
  set_project_texts("p1", R"(["No TODOs", {"constraint":"Small","severity":"high","zeta":1}, "Last"])", "[]");
  std::string id = proposal("constraint", "constraints[0]", R"({"pattern":"TODO","severity":"low"})", "No TODOs");
  EXPECT_EQ(accept(id), ApplyOutcome::Applied);
  // The plain text moves into a "constraint" member next to the payload's members, while the other
  // two elements keep their form and position.
  EXPECT_EQ(project_row().constraints,
            R"([{"constraint":"No TODOs","pattern":"TODO","severity":"low"},{"constraint":"Small","severity":"high","zeta":1},"Last"])");

  // An object element keeps its members; payload members replace those of the same name.
  id = proposal("constraint", "constraints[+1]", R"({"pattern":"big","severity":"medium"})", "Small");
  accept(id);
  // severity goes from high to medium, pattern is added and zeta survives. The comparison is on
  // the stored text, so the order of the members counts as well.
  EXPECT_EQ(project_row().constraints,
            R"([{"constraint":"No TODOs","pattern":"TODO","severity":"low"},)"
            R"({"constraint":"Small","pattern":"big","severity":"medium","zeta":1},"Last"])");
  EXPECT_EQ(project_row().non_goals, "[]");

  // The same proposal again: no longer pending.
  expect_refused(id, 400, fmt::format("invalid proposal state: enforcement proposal {} is not pending (status: accepted)", id));
  // Rejecting needs a pending proposal just as accepting does, so an accepted one cannot be turned
  // back.
  auto rejected = reject_pending_proposal(conn, id);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(api::errors::ApiError::from(rejected.error()).status(), 400);
}

TEST_F(EnforcementApplyTest, StaleAndMalformedIndexedProposalsChangeNothing) {
  set_project_texts("p1", R"(["Edited text", "Second"])", R"(["No mobile", 42])");
  // The stored texts are remembered so that the check after the loop compares them whole, not just
  // the items the cases aim at.
  const std::string before_constraints = project_row().constraints;
  const std::string before_non_goals = project_row().non_goals;
  struct Case {
    const char* kind;
    const char* ref;
    const char* payload;
    const char* item_text;
    int status;
    std::string message;
  };
  // A well-formed ref whose item has changed or is gone gives 409: position 2 is past the end of a
  // list of two. What is wrong in itself gives 400. The long number is 2^64, one more than an
  // unsigned 64-bit position can hold, and it is refused as a bad ref instead of wrapping to 0.
  // The payload ["pattern"] contains the word but is no object. An empty item text leaves out the
  // comparison, so those cases reach the check they are meant for.
  const Case cases[] = {
      {"constraint", "constraints[0]", R"({"pattern":"x"})", "Original text", 409,
       "stale proposal: item text changed since derivation"},
      {"constraint", "constraints[2]", R"({"pattern":"x"})", "", 409,
       "stale proposal: constraints[2] is out of range (project currently has 2 entries)"},
      {"non_goal", "non_goals[1]", R"({"path_globs":["m/**"]})", "", 400,
       "malformed project data: non_goals[1] is neither a string nor an object (got 42)"},
      {"non_goal", "non_goals[]", R"({"path_globs":[]})", "", 400,
       "malformed proposal: target_ref 'non_goals[]' does not match 'non_goals[N]'"},
      {"non_goal", "non_goals[x]", R"({"path_globs":[]})", "", 400,
       "malformed proposal: target_ref 'non_goals[x]' does not match 'non_goals[N]'"},
      {"non_goal", "non_goals[-1]", R"({"path_globs":[]})", "", 400,
       "malformed proposal: target_ref 'non_goals[-1]' does not match 'non_goals[N]'"},
      {"non_goal", "non_goals[18446744073709551616]", R"({"path_globs":[]})", "", 400,
       "malformed proposal: target_ref 'non_goals[18446744073709551616]' does not match 'non_goals[N]'"},
      {"constraint", "non_goals[0]", R"({"pattern":"x"})", "", 400,
       "malformed proposal: target_ref 'non_goals[0]' does not match 'constraints[N]'"},
      // A ref whose text holds the words of another status still answers by what went wrong.
      {"constraint", "not found[0]", R"({"pattern":"x"})", "", 400,
       "malformed proposal: target_ref 'not found[0]' does not match 'constraints[N]'"},
      {"constraint", "constraints[0]", R"({"severity":"low"})", "", 400,
       "malformed proposal: 'constraint' payload missing required field 'pattern'"},
      {"constraint", "constraints[0]", R"(["pattern"])", "", 400,
       "malformed proposal: 'constraint' payload is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    // Every case stores its own proposal. They can share one project because a refusal changes
    // nothing the next case depends on.
    expect_refused(proposal(c.kind, c.ref, c.payload, c.item_text), c.status, c.message);
  }
  EXPECT_EQ(project_row().constraints, before_constraints);
  EXPECT_EQ(project_row().non_goals, before_non_goals);

  // Without an item text there is nothing to compare: the edited item takes the payload.
  accept(proposal("constraint", "constraints[0]", R"({"pattern":"x"})"));
  EXPECT_EQ(project_row().constraints, R"([{"constraint":"Edited text","pattern":"x"},"Second"])");
}

TEST_F(EnforcementApplyTest, PhaseAndDecisionTargets) {
  phase("ph1", "Build");
  decision("d1", "No ORM");
  accept(proposal("phase", "ph1", R"({"path_globs":"src/**"})", "Build"));
  // The value is stored as JSON, so a single glob keeps its quotes in the column; a list is stored
  // as an array.
  EXPECT_EQ(text("SELECT path_globs FROM phase WHERE id = 'ph1'"), R"("src/**")");
  accept(proposal("phase", "ph1", R"({"path_globs":["a/**","b"]})", "Build"));
  EXPECT_EQ(text("SELECT path_globs FROM phase WHERE id = 'ph1'"), R"(["a/**","b"])");
  // The proposal carries "Renamed" while the phase is called "Build", so it counts as stale
  // although the phase exists.
  expect_refused(proposal("phase", "ph1", R"({"path_globs":["c"]})", "Renamed"), 409,
                 "stale proposal: item text changed since derivation");
  expect_refused(proposal("phase", "gone", R"({"path_globs":["c"]})"), 404, "phase not found: gone");

  accept(proposal("decision", "d1", R"({"forbids":["diesel","sea-orm"]})", "No ORM"));
  EXPECT_EQ(text("SELECT forbids FROM decision_log WHERE id = 'd1'"), R"(["diesel","sea-orm"])");
  // Unlike path_globs above, forbids does not accept a lone string in place of a list.
  expect_refused(proposal("decision", "d1", R"({"forbids":"diesel"})", "No ORM"), 400,
                 "forbids must be a JSON array of strings");
  expect_refused(proposal("decision", "d1", R"({"path_globs":[]})"), 400,
                 "malformed proposal: 'decision' payload missing required field 'forbids'");
  // Both refusals leave the list from the accepted proposal in place.
  EXPECT_EQ(text("SELECT forbids FROM decision_log WHERE id = 'd1'"), R"(["diesel","sea-orm"])");
}

TEST_F(EnforcementApplyTest, TargetsOfAnotherProjectAreRefusedAndLeftAlone) {
  // All three targets exist but belong to p2, so the refusals below come from ownership and not
  // from a failed lookup.
  phase("ph2", "Theirs", 1, "p2");
  decision("d2", "Theirs", "p2");
  node("n2", "spec", "body", true, "p2");
  const struct {
    const char* kind;
    const char* ref;
    const char* payload;
    std::string message;
  } cases[] = {
      {"phase", "ph2", R"({"path_globs":["x/**"]})", "malformed proposal: phase 'ph2' does not belong to the proposal's project"},
      {"decision", "d2", R"({"forbids":["x"]})", "malformed proposal: decision 'd2' does not belong to the proposal's project"},
      {"spec_doc", "n2", R"({"governs_globs":["x/**"]})",
       "malformed proposal: context node 'n2' does not belong to the proposal's project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The item text the other project's record really has does not make it this project's.
    expect_refused(proposal(c.kind, c.ref, c.payload, "Theirs"), 400, c.message);
  }
  // The columns still hold their empty lists and no mapping row was made, so the ownership check
  // comes before any lasting write.
  EXPECT_EQ(text("SELECT path_globs FROM phase WHERE id = 'ph2'"), "[]");
  EXPECT_EQ(text("SELECT forbids FROM decision_log WHERE id = 'd2'"), "[]");
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping"), 0);
  // An id that matches no node gives 404, whereas a node of another project gives 400.
  expect_refused(proposal("spec_doc", "nowhere", R"({"governs_globs":["x"]})"), 404, "context_node not found: nowhere");
}

TEST_F(EnforcementApplyTest, SpecDocumentMappings) {
  node("n1", "spec");
  node("n2", "standard");
  EXPECT_EQ(accept(proposal("spec_doc", "n1", R"({"governs_globs":["src/**","docs/*.md","src/**"]})")),
            ApplyOutcome::Applied);
  // Ordering by rowid shows that the rows were inserted in the payload's order.
  EXPECT_EQ(text("SELECT group_concat(glob_pattern, ' ') FROM (SELECT glob_pattern FROM file_mapping "
                 "WHERE context_node_id = 'n1' ORDER BY rowid)"),
            "src/** docs/*.md");
  EXPECT_EQ(accept(proposal("spec_doc", "n1", R"({"governs_globs":["other/**"]})")), ApplyOutcome::AlreadyMapped);
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping"), 2);

  // n2 has no mappings yet, so the AlreadyMapped outcome cannot hide a bad payload.
  for (const auto& [payload, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"governs_globs":[]})", "is empty"},
           {R"({"governs_globs":["a/**",3]})", "must be strings"},
           {R"({"governs_globs":"a/**"})", "is not an array"},
       }) {
    expect_refused(proposal("spec_doc", "n2", payload), 400,
                   "malformed proposal: 'spec_doc' payload's governs_globs " + why);
  }
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping WHERE context_node_id = 'n2'"), 0);
}

TEST_F(EnforcementApplyTest, ApplyAndStatusChangeAreOneUnit) {
  set_project_texts("p1", R"(["No TODOs"])", "[]");
  node("n1", "spec");
  // The status change fails after the target was written: the write must not stay behind.
  ASSERT_TRUE(conn.exec("CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON enforcement_proposal "
                        "BEGIN SELECT RAISE(ABORT, 'status refused'); END;"));
  std::string constraint = proposal("constraint", "constraints[0]", R"({"pattern":"TODO"})", "No TODOs");
  // Called directly, since this failure is judged by its error kind and not by a status and
  // message.
  auto failed = accept_pending_proposal(conn, constraint);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Database);
  EXPECT_EQ(project_row().constraints, R"(["No TODOs"])");
  EXPECT_EQ(status_of(constraint), "pending");
  // The same check for a target that is written by inserting rows instead of updating a column.
  std::string spec = proposal("spec_doc", "n1", R"({"governs_globs":["src/**"]})");
  ASSERT_FALSE(accept_pending_proposal(conn, spec));
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping"), 0);
  // Back in autocommit mode means no transaction was left open; otherwise later statements on this
  // connection would join it.
  EXPECT_TRUE(conn.autocommit());

  // Once the status can change, the proposal is applied exactly once.
  ASSERT_TRUE(conn.exec("DROP TRIGGER refuse_status"));
  // The failed attempt left the proposal pending, so the same id can be accepted now without being
  // stored again.
  accept(spec);
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping"), 1);
  expect_refused(spec, 400, fmt::format("invalid proposal state: enforcement proposal {} is not pending (status: accepted)", spec));
  EXPECT_EQ(count("SELECT count(*) FROM file_mapping"), 1);
}

TEST_F(EnforcementApplyTest, RejectingChangesOnlyTheStatus) {
  set_project_texts("p1", R"(["No TODOs"])", "[]");
  std::string id = proposal("constraint", "constraints[0]", R"({"pattern":"TODO"})", "No TODOs");
  auto rejected = reject_pending_proposal(conn, id);
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ(rejected->status, "rejected");
  // The constraint is still a plain string, so nothing of the payload was merged.
  EXPECT_EQ(project_row().constraints, R"(["No TODOs"])");
  // A rejection is final: accepting afterwards is refused just as a second accept would be.
  expect_refused(id, 400, fmt::format("invalid proposal state: enforcement proposal {} is not pending (status: rejected)", id));
  expect_refused("missing", 404, "enforcement proposal not found: missing");
}

TEST(EnforcementApplyIndexed, PositionsAreReadStrictly) {
  using apply_indexed::indexed_position;
  // Only the form of the ref is read here. Whether the list has such a position is decided against
  // the project's data, so even the largest 64-bit value is a valid result.
  EXPECT_EQ(indexed_position("constraints[0]", "constraints"), 0u);
  EXPECT_EQ(indexed_position("constraints[+12]", "constraints"), 12u);
  EXPECT_EQ(indexed_position("constraints[18446744073709551615]", "constraints"), UINT64_MAX);
  // Each ref breaks the form in one way: no digits, a doubled sign, a blank, a missing bracket,
  // text before or after, or a hexadecimal number.
  for (const char* ref : {"constraints[]", "constraints[+]", "constraints[++1]", "constraints[ 1]", "constraints[1",
                          "constraints1]", "constraints[1]x", "xconstraints[1]", "constraints[0x1]"}) {
    EXPECT_FALSE(indexed_position(ref, "constraints")) << ref;
  }
}

}  // namespace
}  // namespace quorvane::enforcement::apply
