#include "export/markdown.h"

#include <fmt/format.h>

#include <cctype>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/strict_json.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/hook.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/task.h"
#include "export/helpers.h"
#include "logging/log.h"

namespace quorvane::export_::markdown {

namespace {

namespace fs = std::filesystem;
using helpers::write_json_list;

constexpr std::size_t kSpecCellChars = 60;

// Each project's mirror has a folder of its own, so a write to one project never overwrites
// another's files. The id names a folder: only an id made of letters, digits, '-' and '_' is
// taken, so no id can lead the files elsewhere.
Result<std::string> project_folder(std::string_view project_id) {
  bool plain = !project_id.empty();
  for (char c : project_id) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) plain = false;
  }
  if (!plain) return fail(QuorvaneError::io(fmt::format("project id does not name a mirror folder: {}", project_id)));
  return std::string(helpers::kProjectsFolder) + "/" + std::string(project_id);
}

Status write_mirror_file(const fs::path& base, std::string_view project_id, const std::string& name,
                         const std::string& content) {
  auto folder = project_folder(project_id);
  if (!folder) return fail(folder.error());
  const std::string relative = *folder + "/" + name;
  if (auto written = helpers::write_quorvane_file(base, relative, content); !written) return written;
  logging::debug("file written", {{"path", (base / helpers::kMirrorFolder / relative).string()}});
  return {};
}

// A JSON value as a list line shows it: a string bare, anything else as compact JSON.
std::string mirror_value_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

void write_tech_stack(std::string& out, std::string_view tech_stack) {
  auto parsed = core::strict_json::parse_untrusted(tech_stack);
  if (!parsed || !parsed->is_object()) {
    out += fmt::format("{}\n", tech_stack);
    return;
  }
  if (parsed->empty()) {
    out += "_None specified._\n";
    return;
  }
  // The object keeps its members sorted by name, byte by byte.
  for (const auto& [name, value] : parsed->items()) out += fmt::format("- **{}**: {}\n", name, mirror_value_text(value));
}

// "## Title\n\n" followed by the body and an empty line.
void write_section(std::string& out, std::string_view title, std::string_view body) {
  out += fmt::format("## {}\n\n{}\n\n", title, body);
}

std::string phase_markdown(const db::phase::Phase& phase, const std::vector<db::task::Task>& tasks) {
  std::string out = fmt::format("# {} [{}]\n\n", phase.name, phase.status);
  if (!phase.description.empty()) out += fmt::format("{}\n\n", phase.description);
  if (!phase.acceptance_criteria.empty()) write_section(out, "Acceptance Criteria", phase.acceptance_criteria);
  if (!phase.boundary.empty()) write_section(out, "Boundary", phase.boundary);
  out += "## Deliverables\n\n";
  write_json_list(out, phase.deliverables);
  out += "\n## Dependencies\n\n";
  write_json_list(out, phase.dependencies);
  out += "\n## Tasks\n\n";
  if (tasks.empty()) {
    out += "_No tasks yet._\n";
  } else {
    out += "| Name | Status | Spec |\n|------|--------|------|\n";
    for (const auto& task : tasks) {
      out += fmt::format("| {} | {} | {} |\n", task.name, task.status, helpers::truncate(task.spec, kSpecCellChars));
    }
  }
  out += "\n";
  return out;
}

}  // namespace

Status export_all(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  logging::info("export started", {{"format", "markdown"}});
  for (auto writer : {export_project, export_phases, export_decisions, export_hooks, export_context_nodes}) {
    if (auto written = writer(conn, base, project_id); !written) return written;
  }
  logging::info("export complete", {{"format", "markdown"}});
  return {};
}

Status export_project(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  std::string out = fmt::format("# {}\n\n", project->name);
  if (!project->description.empty()) out += fmt::format("{}\n\n", project->description);
  write_section(out, "Goal", project->goal_statement);
  out += "## Tech Stack\n\n";
  write_tech_stack(out, project->tech_stack);
  out += "\n## Constraints\n\n";
  write_json_list(out, project->constraints);
  out += "\n## Non-Goals\n\n";
  write_json_list(out, project->non_goals);
  out += "\n";

  auto phases = db::phase::list_phases(conn, project_id);
  if (!phases) return fail(phases.error());
  for (const auto& phase : *phases) {
    if (phase.status != "active") continue;
    write_section(out, "Current Phase", fmt::format("**{}** (phase {})", phase.name, phase.phase_order));
    break;
  }
  return write_mirror_file(base, project_id, "project.md", out);
}

Status export_phases(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  auto phases = db::phase::list_phases(conn, project_id);
  if (!phases) return fail(phases.error());
  // Every phase's tasks are read before any file is replaced, so a failed read changes nothing.
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& phase : *phases) {
    auto tasks = db::task::list_tasks(conn, phase.id);
    if (!tasks) return fail(tasks.error());
    files.emplace_back("phases/" + helpers::phase_file_name(phase.phase_order, phase.name),
                       phase_markdown(phase, *tasks));
  }
  auto own = project_folder(project_id);
  if (!own) return fail(own.error());
  const fs::path folder = base / helpers::kMirrorFolder / *own / "phases";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(QuorvaneError::io(fmt::format("cannot create {}: {}", folder.string(), ec.message()), ec.value()));
  for (const auto& [name, content] : files) {
    if (auto written = write_mirror_file(base, project_id, name, content); !written) return written;
  }
  return {};
}

Status export_decisions(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  auto decisions = db::decision::list_decisions(conn, project_id);
  if (!decisions) return fail(decisions.error());
  std::string out = "# Decision Log\n\n";
  if (decisions->empty()) out += "_No decisions recorded yet._\n";
  for (const auto& decision : *decisions) {
    out += fmt::format("## {}\n\n- **Rationale**: {}\n", decision.decision, decision.rationale);
    if (!decision.alternatives_considered.empty()) {
      out += fmt::format("- **Alternatives considered**: {}\n", decision.alternatives_considered);
    }
    out += fmt::format("- **Made by**: {}\n", decision.made_by);
    if (decision.agent_name) out += fmt::format("- **Agent**: {}\n", *decision.agent_name);
    out += fmt::format("- **Date**: {}\n\n", decision.created_at);
  }
  return write_mirror_file(base, project_id, "decisions.md", out);
}

Status export_hooks(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  auto hooks = db::hook::list_hooks(conn, project_id);
  if (!hooks) return fail(hooks.error());
  std::string out = "# Hooks\n\n";
  if (hooks->empty()) out += "_No hooks defined._\n";
  std::set<std::string> triggers;
  for (const auto& hook : *hooks) triggers.insert(hook.trigger_event);
  for (const auto& trigger : triggers) {
    out += fmt::format("## {}\n\n| Name | Action | Priority | Active |\n|------|--------|----------|--------|\n", trigger);
    for (const auto& hook : *hooks) {
      if (hook.trigger_event != trigger) continue;
      out += fmt::format("| {} | {} | {} | {} |\n", hook.name, hook.action, hook.priority, hook.active);
    }
    out += "\n";
  }
  return write_mirror_file(base, project_id, "hooks.md", out);
}

Status export_context_nodes(db::Connection& conn, const fs::path& base, std::string_view project_id) {
  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  std::string out = "# Context Nodes\n\n";
  if (nodes->empty()) out += "_No context nodes defined._\n";
  for (std::string_view level : {"project", "domain", "feature"}) {
    bool heading = false;
    for (const auto& node : *nodes) {
      if (node.scope_level != level) continue;
      if (!heading) out += fmt::format("## {}\n\n", level);
      heading = true;
      out += fmt::format("### {} [{}]{}\n\n", node.name, node.type, node.active ? "" : " (inactive)");
      if (!node.scope_name.empty()) out += fmt::format("**Scope name**: {}\n\n", node.scope_name);
      out += fmt::format("{}\n\n", node.content);
    }
  }
  return write_mirror_file(base, project_id, "context-nodes.md", out);
}

}  // namespace quorvane::export_::markdown
