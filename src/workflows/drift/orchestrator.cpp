/*
 * Checks a whole project for drift in two halves joined by one plain value. load_state copies what
 * the detectors need out of the database into a LoadedDriftState, and run_loaded works from that
 * copy and the files on disk, so the slow walk never needs a connection. run_drift_check runs the
 * two in order. A failed query, a malformed spec text or a failed walk ends the check with an
 * error, while a source file that cannot be used is passed over.
 */
#include "workflows/drift/orchestrator.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/state.h"
#include "core/strict_json.h"
#include "core/utf8_lossy.h"
#include "db/decision.h"
#include "db/phase.h"
#include "db/project_import.h"
#include "drift/aggregator.h"
#include "drift/baseline.h"
#include "drift/manifests.h"
#include "drift/repo_files.h"
#include "repo/repo_root.h"
#include "workflows/drift/per_change.h"

namespace quorvane::workflows::drift::orchestrator {

namespace {

// The field name is put before the parser's message, so an error shows which of the project's JSON
// texts is malformed.
Result<nlohmann::json> parse_field(const std::string& text, std::string_view field) {
  auto parsed = core::strict_json::parse_untrusted(text);
  if (!parsed) return fail(QuorvaneError::serialization(std::string(field) + ": " + parsed.error()));
  return std::move(*parsed);
}

}  // namespace

Result<SpecFields> load_spec_fields(db::Connection& conn, const db::project::Project& project) {
  SpecFields spec;
  auto tech_stack = parse_field(project.tech_stack, "tech_stack");
  if (!tech_stack) return fail(tech_stack.error());
  spec.tech_stack = std::move(*tech_stack);
  auto constraints = parse_field(project.constraints, "constraints");
  if (!constraints) return fail(constraints.error());
  spec.constraints = std::move(*constraints);
  auto non_goals = parse_field(project.non_goals, "non_goals");
  if (!non_goals) return fail(non_goals.error());
  spec.non_goals = std::move(*non_goals);

  auto decisions = db::decision::list_decisions(conn, project.id);
  if (!decisions) return fail(decisions.error());
  // Set to an array before the loop: a default json value is null, and a project without decisions
  // must give [] instead.
  spec.decisions = nlohmann::json::array();
  for (const auto& d : *decisions) {
    nlohmann::json one;
    db::decision::to_json(one, d);
    spec.decisions.push_back(std::move(one));
  }

  auto phases = db::phase::list_phases(conn, project.id);
  if (!phases) return fail(phases.error());
  // The first active phase wins and later ones are ignored; with none, active_phase stays empty.
  for (const auto& p : *phases) {
    if (p.status == "active") {
      spec.active_phase = quorvane::drift::phase::ActivePhase{p.name, p.path_globs};
      break;
    }
  }
  return spec;
}

Result<LoadedDriftState> load_state(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  // Two layers to test: the outer result fails when the query does, the inner optional is empty
  // when no row exists.
  auto connection = db::project_import::get_repo_connection_by_project(conn, project_id);
  if (!connection) return fail(connection.error());
  // A project with no folder yet has nothing to check: the caller's request, not a fault here.
  if (!*connection) return fail(QuorvaneError::conflict("project has no repo_connection"));
  auto spec = load_spec_fields(conn, *project);
  if (!spec) return fail(spec.error());
  auto baseline = db::drift_baseline::load_baseline(conn, project_id);
  if (!baseline) return fail(baseline.error());

  LoadedDriftState state;
  state.project_id = std::string(project_id);
  state.repo_root = (*connection)->path;
  state.active_phase = std::move(spec->active_phase);
  state.tech_stack = std::move(spec->tech_stack);
  state.constraints = std::move(spec->constraints);
  state.non_goals = std::move(spec->non_goals);
  state.decisions = std::move(spec->decisions);
  // An empty map is left out, since run_loaded takes the mere presence of a baseline as proof that
  // one was set. Storing the empty map would suppress the no-baseline diagnostic.
  if (!baseline->empty()) state.baseline = std::move(*baseline);
  return state;
}

std::vector<quorvane::drift::constraint::SourceFile> read_source_files(const std::filesystem::path& root, std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  std::vector<quorvane::drift::constraint::SourceFile> out;
  const repo::RepoRoot repo(root, 0);
  for (auto& path : paths) {
    // The cap counts files taken, not paths tried: of 1,200 paths with 300 skipped, the other 900
    // are all returned.
    if (out.size() >= kMaxSourceFiles) break;
    if (workflows::drift::per_change::skip_extension(path)) continue;
    const auto full = root / path;
    struct stat info {};
    // The size is tested before the read, so a large file costs only a stat. Exactly 512,000 bytes
    // passes; 512,001 does not.
    if (::stat(full.c_str(), &info) != 0 || static_cast<uint64_t>(info.st_size) > kMaxSourceFileBytes) continue;
    // Read one byte past the limit: a file that grew since is refused, not cut.
    auto bytes = repo.read_prefix(full.string(), kMaxSourceFileBytes + 1);
    if (!bytes || !bytes->complete || bytes->data.size() > kMaxSourceFileBytes) continue;
    if (!core::utf8::is_utf8(bytes->data)) continue;
    out.push_back({std::move(path), std::move(bytes->data)});
  }
  return out;
}

Result<db::drift_types::DriftReport> run_loaded(const LoadedDriftState& state) {
  const std::filesystem::path root(state.repo_root);
  // One walk feeds the changed files, the sources and the manifests, so all three start from the
  // same listing.
  auto current = quorvane::drift::repo_files::walk_repository(root);
  if (!current) return fail(current.error());
  std::vector<std::string> all_paths;
  all_paths.reserve(current->size());
  for (const auto& [path, entry] : *current) all_paths.push_back(path);

  const auto changed = quorvane::drift::baseline::changed_since_baseline(root, *current, state.baseline);
  // all_paths is passed as a copy, because read_source_files sorts its list and moves strings out
  // of it, and the manifest search on the next line still needs them.
  const auto sources = read_source_files(root, all_paths);
  const auto parsed = quorvane::drift::manifests::read_and_parse(root, quorvane::drift::manifests::discover_manifest_paths(all_paths));

  // The input is filled by position, so the order here must follow the aggregator's own fields.
  auto report = quorvane::drift::aggregator::aggregate_detectors({state.project_id, state.tech_stack, state.constraints, state.non_goals,
                                                 state.decisions, sources, changed, parsed, state.active_phase,
                                                 state.baseline.has_value()});
  if (!state.baseline) report.diagnostics.push_back({"engine", std::string(kNoBaselineMessage), std::nullopt});
  return report;
}

Result<db::drift_types::DriftReport> run_drift_check(const app::StateHandle& state, const std::string& project_id) {
  // The lambda bounds the lock: conn is released when it returns, before run_loaded starts on the
  // files.
  Result<LoadedDriftState> loaded = [&] {
    auto conn = state->db->lock();
    return load_state(*conn, project_id);
  }();
  if (!loaded) return fail(loaded.error());
  return run_loaded(*loaded);
}

}  // namespace quorvane::workflows::drift::orchestrator
