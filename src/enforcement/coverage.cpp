#include "enforcement/coverage.h"

#include "core/strict_json.h"
#include "text/unicode_text.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/file_mapping.h"
#include "db/phase.h"
#include "db/project.h"

namespace quorvane::enforcement::coverage {

namespace {

std::vector<std::string> string_elements(const nlohmann::json& array) {
  std::vector<std::string> out;
  for (const auto& element : array) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The array of a JSON text, or null when the text does not parse or holds something else.
nlohmann::json parsed_array(std::string_view text) {
  auto parsed = core::strict_json::parse_untrusted(text);
  if (!parsed || !parsed->is_array()) return nullptr;
  return std::move(*parsed);
}

const nlohmann::json* member_of(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

bool has_pattern(const nlohmann::json& element) {
  const nlohmann::json* pattern = member_of(element, "pattern");
  return pattern && pattern->is_string() && !pattern->get_ref<const std::string&>().empty();
}

bool has_path_globs(const nlohmann::json& element) {
  const nlohmann::json* globs = member_of(element, "path_globs");
  return globs && !parse_glob_strings(*globs).empty();
}

template <typename Test>
void count_elements(std::string_view text, Test enforceable, uint64_t& total, uint64_t& with_data) {
  nlohmann::json array = parsed_array(text);
  if (!array.is_array()) return;
  total = array.size();
  for (const auto& element : array) {
    if (enforceable(element)) ++with_data;
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const EnforcementCoverage& c) {
  out = nlohmann::ordered_json::object();
  out["constraints_total"] = c.constraints_total;
  out["constraints_enforceable"] = c.constraints_enforceable;
  out["non_goals_total"] = c.non_goals_total;
  out["non_goals_enforceable"] = c.non_goals_enforceable;
  out["decisions_total"] = c.decisions_total;
  out["decisions_enforceable"] = c.decisions_enforceable;
  out["phases_total"] = c.phases_total;
  out["phases_enforceable"] = c.phases_enforceable;
  out["spec_docs_total"] = c.spec_docs_total;
  out["spec_docs_enforceable"] = c.spec_docs_enforceable;
}

std::vector<std::string> parse_glob_strings(const nlohmann::json& value) {
  if (value.is_array()) return string_elements(value);
  std::vector<std::string> out;
  if (!value.is_string()) return out;
  std::string_view rest = value.get_ref<const std::string&>();
  while (true) {
    std::size_t comma = rest.find(',');
    std::string_view piece = text::unicode_text::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> parse_forbids(const nlohmann::json& decision) {
  const nlohmann::json* forbids = member_of(decision, "forbids");
  if (!forbids) return {};
  if (forbids->is_array()) return string_elements(*forbids);
  if (forbids->is_string()) {
    nlohmann::json array = parsed_array(forbids->get_ref<const std::string&>());
    if (array.is_array()) return string_elements(array);
  }
  return {};
}

Result<EnforcementCoverage> enforcement_coverage(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());
  EnforcementCoverage c;
  count_elements(project->constraints, has_pattern, c.constraints_total, c.constraints_enforceable);
  count_elements(project->non_goals, has_path_globs, c.non_goals_total, c.non_goals_enforceable);

  auto decisions = db::decision::list_decisions(conn, project_id);
  if (!decisions) return fail(decisions.error());
  c.decisions_total = decisions->size();
  for (const auto& decision : *decisions) {
    if (!parse_forbids(nlohmann::json{{"forbids", decision.forbids}}).empty()) ++c.decisions_enforceable;
  }

  auto phases = db::phase::list_phases(conn, project_id);
  if (!phases) return fail(phases.error());
  c.phases_total = phases->size();
  for (const auto& phase : *phases) {
    if (!string_elements(parsed_array(phase.path_globs)).empty()) ++c.phases_enforceable;
  }

  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  for (const auto& node : *nodes) {
    if (!node.active || (node.type != "spec" && node.type != "standard")) continue;
    ++c.spec_docs_total;
    auto mapped = db::file_mapping::node_has_mapping(conn, project_id, node.id);
    if (!mapped) return fail(mapped.error());
    if (*mapped) ++c.spec_docs_enforceable;
  }
  return c;
}

}  // namespace quorvane::enforcement::coverage
