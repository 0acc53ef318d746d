/*
 * Builds the text an agent is given at session start from the project's database rows, and keeps
 * the envelope files that carry it up to date. Everything goes through build_digest, which fills
 * fixed-size parts first and gives the decisions what is left of kDigestBudget.
 * rebuild_session_digest writes the result for the agents whose hooks are installed.
 * shown_node_names builds the digest again and compares it byte for byte with the file on disk, so
 * the same rows must always give the same text.
 */
#include "integrations/session_digest.h"

#include <vector>

#include <fmt/format.h>

#include "db/context_node.h"
#include "db/project.h"
#include "core/lines.h"
#include "core/project_file.h"
#include "core/project_lock.h"
#include "integrations/digest_format.h"
#include "integrations/hook_templates.h"
#include "ingest/constraint_list.h"
#include "ingest/tech_stack_list.h"
#include "logging/log.h"

namespace quorvane::integrations::session_digest {

namespace {

namespace df = digest_format;

// The overview limit is in bytes, applied by truncate_bytes; the next two are handed to the
// digest_format helpers that shorten a rationale and a condensed decision.
constexpr std::size_t kOverviewLimit = 1500;
constexpr std::size_t kRationaleLimit = 200;
constexpr std::size_t kCondensedLimit = 150;
// The parts before the decisions stay within these (bytes), so that the whole, decisions and
// closing paragraph included, stays within kDigestBudget whatever the project holds.
constexpr std::size_t kNameLimit = 200;
constexpr std::size_t kGoalLimit = 1000;
constexpr std::size_t kTechStackLimit = 1500;
constexpr std::size_t kConstraintsLimit = 2000;

constexpr std::string_view kCuratedLine =
    "_Curated orientation digest \u2014 full ground truth lives behind the Quorvane MCP (quorvane_get_project_context, "
    "quorvane_list_decisions, quorvane_get_architecture)._\n\n";
constexpr std::string_view kOverviewNote =
    "_(architecture overview truncated; fetch the full document via the quorvane_get_architecture MCP tool)_\n";
constexpr std::string_view kDecisionsHeading = "## Key Decisions (binding)\n";
constexpr std::string_view kCondensedNote =
    "_(older/overflow decisions condensed \u2014 full text via quorvane_list_decisions)_\n";
constexpr std::string_view kClosingParagraph =
    "Everything above is binding \u2014 for advice and analysis as much as for code changes. Working loop: orient with "
    "quorvane_declare_intent (full project map + ranked starting points) before exploring by hand; check "
    "quorvane_list_decisions / quorvane_check_constraint before recommending or changing anything they might govern; "
    "log any deviation as a new decision via quorvane_log_decision. Large docs return outlines \u2014 fetch sections, "
    "not whole files.\n";

struct DecisionText {
  std::string decision;
  std::string rationale;
};

// The project's newest decisions first, at most `limit` of them.
Result<std::vector<DecisionText>> newest_decisions(db::Connection& conn, std::string_view project_id,
                                                   std::size_t limit) {
  // The id settles the order of decisions with the same created_at. Without it their order could
  // change between two builds, and shown_node_names would take an up-to-date file for a stale one.
  auto stmt = conn.prepare(
      "SELECT decision, rationale FROM decision_log WHERE project_id = ?1 ORDER BY created_at DESC, id DESC LIMIT ?2");
  if (!stmt) return fail(stmt.error());
  if (auto bound = stmt->bind_all(project_id, static_cast<int64_t>(limit)); !bound) return fail(bound.error());
  std::vector<DecisionText> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto decision = stmt->text(0);
    if (!decision) return fail(decision.error());
    auto rationale = stmt->text(1);
    if (!rationale) return fail(rationale.error());
    out.push_back({std::move(*decision), std::move(*rationale)});
  }
  return out;
}

// The first `limit` bytes of `text` (whole characters only) and "\u2026" when it is longer.
std::string truncate_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t keep = limit;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}\u2026", text.substr(0, keep));
}

// The leading whole lines of `lines` within `limit` bytes, and how many lines were left out.
std::pair<std::string, std::size_t> lines_within(std::string_view lines, std::size_t limit) {
  std::size_t kept = 0;
  std::size_t left = 0;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? lines.size() : end + 1;
    // The end of the line is measured from the start of the text, so the limit covers all the
    // lines together. With limit 10 and lines of 5, 8 and 3 bytes, the ends are 5, 13 and 16: the
    // first line is kept and 2 are counted as left out.
    if (left == 0 && next <= limit) {
      kept = next;
    } else {
      ++left;
    }
    at = next;
  }
  return {std::string(lines.substr(0, kept)), left};
}

// The plus sign says the count is a lower bound, because the query stopped at its limit.
std::string closing_line(std::size_t not_shown, bool more) {
  return fmt::format("- _({}{} more decisions not shown; fetch via quorvane_list_decisions)_\n", not_shown,
                     more ? "+" : "");
}

// The decisions section within `budget` characters, or nothing when not even its frame fits.
std::string decisions_section(const std::vector<DecisionText>& fetched, std::size_t budget) {
  // The caller fetches one row beyond kDecisionLimit; that row is never shown and only tells that
  // more exist.
  const bool more = fetched.size() > kDecisionLimit;
  const std::size_t used = std::min(fetched.size(), kDecisionLimit);
  // Sized with the highest count that can occur, so the real closing line is never longer: "12"
  // takes two digits where a final count of 3 takes one.
  const std::size_t reserve = closing_line(used, more).size();
  // The extra byte is the newline that the return statement puts after the body.
  const std::size_t frame = kDecisionsHeading.size() + 1;
  if (frame + reserve > budget) return {};

  std::string body;
  std::size_t size = frame;
  std::size_t shown = 0;
  bool condensed = false;
  while (shown < used) {
    const DecisionText& d = fetched[shown];
    std::string line =
        condensed ? fmt::format("- {}\n", df::first_sentence(d.decision, kCondensedLimit))
                  : fmt::format("- **{}** \u2014 {}\n", core::lines::trim(d.decision), df::first_line(d.rationale, kRationaleLimit));
    const std::size_t length = line.size();
    // Each addition leaves room for the closing line, so the loop can stop at any point and still
    // say how many decisions are missing.
    if (size + length + reserve <= budget) {
      body += line;
      size += length;
      ++shown;
      continue;
    }
    // The first line that does not fit switches to the short form, and a second one ends the list.
    // Since shown has not moved, the decision that did not fit is tried again condensed, after the
    // note. The switch is never undone, so later decisions stay condensed even if their full line
    // would fit.
    if (condensed) break;
    const std::size_t note = kCondensedNote.size();
    if (size + note + reserve > budget) break;
    body += kCondensedNote;
    size += note;
    condensed = true;
  }
  // With 12 usable decisions, 9 shown and a further row fetched, the line says "3+ more
  // decisions".
  if (shown < used || more) body += closing_line(used - shown, more);
  return fmt::format("{}{}\n", kDecisionsHeading, body);
}

// The agent's hooks are installed in the project: its user-prompt envelope is there.
bool hooks_installed(const core::project_file::Root& root, std::string_view agent) {
  // The session_start envelope would be the wrong one to look for, since rebuild_session_digest
  // itself creates it.
  const auto relative = hook_templates::file_writer::envelope_path({}, agent, "user_prompt_submit");
  auto target = root.target(relative);
  return target && core::project_file::exists(*target);
}

}  // namespace

namespace {

// Text and names are collected in one pass, so a name is listed only if the same build put its
// content in the text.
struct Digest {
  std::string text;
  std::vector<std::string> node_names;  // the nodes whose whole text it states
};

// A failed database read fails the whole build, so a digest lacking a part because of an error is
// never handed out.
Result<Digest> build_digest(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  Digest digest;
  // A fact the digest states only in part is not named: the session's context hands it over.
  std::string out = fmt::format("# Quorvane Project Ground Truth \u2014 {}\n\n", truncate_bytes(project->name, kNameLimit));
  out += kCuratedLine;
  if (auto goal = core::lines::trim(project->goal_statement); !goal.empty()) {
    out += fmt::format("**Goal:** {}\n\n", truncate_bytes(goal, kGoalLimit));
    // Compares the trimmed goal, the same text that was truncated above, so a goal of exactly
    // kGoalLimit bytes still counts as stated in full.
    if (goal.size() <= kGoalLimit) digest.node_names.emplace_back("Project Goal");
  }
  auto [stack, stack_left] = lines_within(df::render_tech_stack(project->tech_stack), kTechStackLimit);
  out += fmt::format("## Tech Stack\n{}", stack);
  if (stack_left > 0) {
    out += fmt::format("- _({} more entries, not listed here)_\n", stack_left);
  } else if (!ingest::tech_stack_list::read_entries(project->tech_stack).empty()) {
    digest.node_names.emplace_back("Tech Stack");
  }
  out += "\n";
  const auto constraints = ingest::constraint_list::parse_constraints(project->constraints);
  std::string listed;
  std::size_t shown = 0;
  for (; shown < constraints.size(); ++shown) {
    std::string line = fmt::format("- {}\n", constraints[shown]);
    // Stops at the first constraint that does not fit, even if a later one would, so the list
    // keeps its order without gaps. Lines of 1500, 600 and 100 bytes against 2000 list the first
    // and report 2 more. The name is added only after its line is in.
    if (listed.size() + line.size() > kConstraintsLimit) break;
    listed += line;
    digest.node_names.push_back(ingest::constraint_list::constraint_node_name(constraints[shown]));
  }
  out += fmt::format("## Constraints\n{}", constraints.empty() ? df::render_constraints(project->constraints) : listed);
  if (shown < constraints.size()) {
    out += fmt::format("- _({} more constraints, not listed here)_\n", constraints.size() - shown);
  }
  out += "\n";

  auto overview = db::context_node::get_architecture_overview(conn, project_id);
  if (!overview) return fail(overview.error());
  if (*overview) {
    out += fmt::format("## Architecture Overview\n{}\n", truncate_bytes(**overview, kOverviewLimit));
    if ((*overview)->size() > kOverviewLimit) {
      out += fmt::format("\n{}", kOverviewNote);
    } else {
      digest.node_names.emplace_back(db::context_node::kArchitectureOverviewName);
    }
    out += "\n";
  }

  const std::size_t written = out.size();
  const std::size_t closing = kClosingParagraph.size();
  // Both steps stop at zero because the sizes are unsigned: a plain subtraction would wrap to a
  // huge budget. Were kDigestBudget 8000, with 5000 bytes written and a closing paragraph of 500,
  // the decisions would get 2500.
  std::size_t budget = written < kDigestBudget ? kDigestBudget - written : 0;
  budget = budget > closing ? budget - closing : 0;

  auto decisions = newest_decisions(conn, project_id, kDecisionLimit + 1);
  if (!decisions) return fail(decisions.error());
  // The section comes back empty when its frame does not fit; the closing paragraph follows either
  // way, its size being set aside above.
  if (!decisions->empty()) out += decisions_section(*decisions, budget);
  out += kClosingParagraph;
  digest.text = std::move(out);
  return digest;
}

}  // namespace

Result<std::string> build_session_digest(db::Connection& conn, std::string_view project_id) {
  auto digest = build_digest(conn, project_id);
  if (!digest) return fail(digest.error());
  return std::move(digest->text);
}

// Any failure, and any difference between the file and a digest built now, gives an empty list: a
// node is named only when the envelope on disk is known to hold its current text. A decision
// logged since the last rebuild can be enough to empty it.
std::vector<std::string> shown_node_names(db::Connection& conn, const std::filesystem::path& root,
                                          std::string_view project_id, std::string_view agent_prefix) {
  auto digest = build_digest(conn, project_id);
  if (!digest) return {};
  auto opened = core::project_file::Root::open(root);
  if (!opened) return {};
  auto target = opened->target(hook_templates::file_writer::envelope_path({}, agent_prefix, "session_start"));
  if (!target) return {};
  auto current = core::project_file::read(*target);
  if (!current || !*current) return {};
  // The expected bytes have to be made just as write_envelope makes them, or the comparison would
  // never match.
  const auto expected = hook_templates::file_writer::envelope_bytes(
      agent_prefix, "session_start", hook_templates::instruction::render_session_start_envelope(digest->text));
  if (!expected || **current != *expected) return {};
  return std::move(digest->node_names);
}

// Returns nothing, so a failure is only logged and does not stop the caller. The digest is built
// before the project lock is asked for, which keeps the database reads out of the locked part.
void rebuild_session_digest(db::Connection& conn, const std::filesystem::path& root, std::string_view project_id) {
  auto digest = build_session_digest(conn, project_id);
  if (!digest) {
    logging::warn("session digest build failed; leaving existing envelope in place",
                  {{"project_id", std::string(project_id)}, {"error", digest.error().display()}});
    return;
  }
  auto opened = core::project_file::Root::open(root);
  if (!opened) {
    logging::debug("session digest not written: project root not accessible",
                  {{"project_id", std::string(project_id)}, {"error", opened.error().display()}});
    return;
  }
  const nlohmann::json envelope = hook_templates::instruction::render_session_start_envelope(*digest);
  auto held = core::project_lock::lock(project_id);
  for (std::string_view agent : {"claude", "codex"}) {
    // An agent without hooks is passed over, so no envelope is created for an agent the project
    // does not use.
    if (!hooks_installed(*opened, agent)) continue;
    auto written = hook_templates::file_writer::write_envelope(*opened, agent, "session_start", envelope);
    // A failed write is logged and the loop goes on, so one agent's trouble does not keep the
    // digest from the other.
    if (!written) {
      logging::warn("failed to write session-start digest envelope",
                    {{"agent", std::string(agent)},
                     {"project_id", std::string(project_id)},
                     {"error", written.error().display()}});
    }
  }
}

}  // namespace quorvane::integrations::session_digest
