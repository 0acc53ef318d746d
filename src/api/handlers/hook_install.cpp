/*
 * Turns the install and uninstall requests into one call of workflows::hook_file::apply, and its
 * result into a JSON answer. Both routes go through handle, which reads the query and then the
 * body and passes plain values to run; only the uninstall flag and the span name differ between
 * them. In run, a success goes through answer and a failure through refusal_of, which picks the
 * HTTP status by the error's type and kind.
 */
#include "api/handlers/hook_install.h"

#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "api/extract.h"
#include "app/state.h"
#include "core/atomic_write.h"
#include "hook_install/emitters.h"
#include "integrations/installer.h"
#include "logging/log.h"
#include "workflows/hook_file.h"

namespace quorvane::api::handlers::hook_install {

namespace {

namespace emitters = quorvane::hook_install::emitters;
using errors::ApiError;

// A project-file error as an answer: the folder gone 404, a refused target 400, a disk with no
// room 507, else 500.
ApiError file_failure(const core::atomic_write::FileError& error) {
  // Tested ahead of the kind, so a full disk gives 507 even where the kind alone would give 404,
  // 400 or 500.
  if (error.out_of_space()) return ApiError::insufficient_storage(error.display());
  switch (error.kind) {
    case core::atomic_write::FileError::Kind::RootMissing: return ApiError::not_found(error.display());
    case core::atomic_write::FileError::Kind::Refused: return ApiError::bad_request(error.display());
    default: return ApiError::internal(error.display());
  }
}

// An installer-side file error as an answer, by the same rule.
ApiError hook_install_failure(const integrations::InstallError& error) {
  if (error.out_of_space()) return ApiError::insufficient_storage(error.display());
  switch (error.kind()) {
    case integrations::InstallError::Kind::RootMissing: return ApiError::not_found(error.display());
    case integrations::InstallError::Kind::Refused: return ApiError::bad_request(error.display());
    default: return ApiError::internal(error.display());
  }
}

// Tries the variant's alternatives in turn. The last std::get throws std::bad_variant_access if
// the failure holds none of the three, so a new alternative needs its own branch here.
ApiError refusal_of(const workflows::hook_file::Failure& failure) {
  if (const auto* file = std::get_if<core::atomic_write::FileError>(&failure)) return file_failure(*file);
  if (const auto* install = std::get_if<integrations::InstallError>(&failure)) return hook_install_failure(*install);
  return ApiError::from(std::get<QuorvaneError>(failure));
}

Response answer(bool dry_run, const workflows::hook_file::Outcome& outcome) {
  nlohmann::ordered_json body;
  body["dry_run"] = dry_run;
  body["agent_id"] = emitters::agent_id_name(outcome.agent);
  body["file_path"] = outcome.emitted.file_path.string();
  body["format"] = emitters::format_name(outcome.emitted.format);
  body["merged_content"] = outcome.emitted.merged_content;
  body["warnings"] = outcome.warnings;
  // Derived from the warnings alone: a single one makes it false, while notes and best_effort
  // leave it unchanged, and a dry run reports it the same way.
  body["commit_viable"] = outcome.warnings.empty();
  body["best_effort"] = outcome.emitted.best_effort;
  body["notes"] = outcome.notes;
  return Response::json(200, body);
}

Response handle(const app::StateHandle& state, Request& request, std::string_view span_name, bool uninstall) {
  auto params = extract::query<InstallParams>(request);
  if (!params) return std::move(params.error());
  auto body = extract::json_body<InstallRequest>(request);
  if (!body) return std::move(body.error());
  logging::Span span(std::string(span_name), {{"params", params->debug()}});
  // Without dry_run in the query the request is a real run, since an absent value becomes false.
  return run(state, body->project_id, body->agent_id, params->dry_run.value_or(false), uninstall);
}

}  // namespace

std::string InstallParams::debug() const {
  // Doubled braces print as single ones, and an absent flag prints as false.
  return fmt::format("InstallParams {{ dry_run: {} }}", dry_run.value_or(false));
}

Response run(const app::StateHandle& state, std::string_view project_id, std::string_view agent_id, bool dry_run,
             bool uninstall) {
  auto outcome = workflows::hook_file::apply(*state, project_id, agent_id, dry_run, uninstall);
  if (!outcome) return refusal_of(outcome.error()).into_response();
  return answer(dry_run, *outcome);
}

Response install(const app::StateHandle& state, Request& request) { return handle(state, request, "install", false); }

Response uninstall(const app::StateHandle& state, Request& request) { return handle(state, request, "uninstall", true); }

}  // namespace quorvane::api::handlers::hook_install
