#include "enforcement/derivation.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "core/strict_json.h"
#include "core/utf8_lossy.h"
#include "db/context_node.h"
#include "db/decision.h"
#include "db/fs_snapshot.h"
#include "db/phase.h"
#include "db/project.h"
#include "db/project_import.h"
#include "logging/log.h"
#include "change_tracking/fs_walk.h"
#include "change_tracking/ignore_set.h"

namespace quorvane::enforcement::derivation {

namespace {

constexpr std::array<std::string_view, 5> kTargetKinds = {"constraint", "non_goal", "phase", "decision", "spec_doc"};
constexpr std::array<std::string_view, 5> kPayloadMembers = {"pattern", "severity", "path_globs", "forbids",
                                                             "governs_globs"};

// Stored text as the document carries it: JSON strings must be valid UTF-8.
std::string sendable(std::string_view text) { return core::utf8::utf8_lossy(text); }

const std::string* string_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  return fmt::format("{}", fmt::join(lines, separator));
}

void collect_dependencies(const nlohmann::json& entry, std::string_view member, std::vector<std::string>& out) {
  auto found = entry.find(member);
  if (found == entry.end() || !found->is_object()) return;
  for (const auto& [name, version] : found->items()) {
    if (version.is_string()) out.push_back(fmt::format("{}@{}", name, version.get<std::string>()));
  }
}

// Active spec and standard nodes whose content was not withheld: spec first, each group in
// creation order, at most kMaxSpecDocs.
std::vector<db::context_node::ContextNode> chosen_spec_docs(std::vector<db::context_node::ContextNode> nodes) {
  std::erase_if(nodes, [](const db::context_node::ContextNode& node) {
    return !node.active || (node.type != "spec" && node.type != "standard") || node.content.starts_with(kWithheldPrefix);
  });
  std::stable_sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) {
    return (a.type == "spec" ? 0 : 1) < (b.type == "spec" ? 0 : 1);
  });
  if (nodes.size() > kMaxSpecDocs) nodes.resize(kMaxSpecDocs);
  return nodes;
}

// The known file paths, sorted by their bytes, one per line; null without a repository. A
// project never activated has no snapshot yet: its tree is read from the repository itself.
Result<nlohmann::json> directory_tree(db::Connection& conn, std::string_view project_id) {
  auto repo = db::project_import::get_repo_connection_by_project(conn, project_id);
  if (!repo) return fail(repo.error());
  if (!*repo) return nlohmann::json(nullptr);
  auto snapshot = db::fs_snapshot::load_snapshot(conn, project_id);
  if (!snapshot) return fail(snapshot.error());
  if (snapshot->empty()) {
    const std::filesystem::path root((*repo)->path);
    auto walked = change_tracking::fs_walk::walk_snapshot(root, change_tracking::ignore_set::build_ignore_set(root));
    if (walked) {
      *snapshot = std::move(*walked);
    } else {
      logging::warn("enforcement derivation: repository tree unreadable", {{"project_id", std::string(project_id)},
                                                                           {"error", walked.error().display()}});
    }
  }
  std::vector<std::string> paths;
  paths.reserve(snapshot->size());
  for (const auto& [path, entry] : *snapshot) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  std::string tree = sendable(joined(paths, "\n"));
  if (core::utf8::count_code_points(tree) > kDirectoryTreeChars) {
    tree = fmt::format("{}\n... (truncated)", truncate_chars(tree, kDirectoryTreeChars));
  }
  return nlohmann::json(std::move(tree));
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
  return std::string(core::utf8::first_code_points(text, max));
}

nlohmann::json parse_indexed_entries(std::string_view json_text, std::string_view item_member) {
  nlohmann::json entries = nlohmann::json::array();
  auto parsed = core::strict_json::parse_untrusted(json_text);
  if (!parsed || !parsed->is_array()) return entries;
  uint64_t index = 0;
  for (const auto& element : *parsed) {
    std::string text;
    if (element.is_string()) {
      text = element.get<std::string>();
    } else if (const std::string* member = string_member(element, item_member)) {
      text = *member;
    }
    entries.push_back({{"index", index++}, {"text", std::move(text)}});
  }
  return entries;
}

std::optional<std::string> summarize_manifest_entry(const nlohmann::json& entry) {
  const std::string* source = string_member(entry, "source");
  if (!source) return std::nullopt;
  std::vector<std::string> items;
  collect_dependencies(entry, "dependencies", items);
  collect_dependencies(entry, "devDependencies", items);
  if (!items.empty()) {
    std::string suffix;
    if (items.size() > kManifestLineItems) {
      suffix = fmt::format(" (+{} more)", items.size() - kManifestLineItems);
      items.resize(kManifestLineItems);
    }
    return fmt::format("{}: {}{}", *source, joined(items, ", "), suffix);
  }
  if (const std::string* language = string_member(entry, "language")) return fmt::format("{} ({})", *source, *language);
  return *source;
}

std::string summarize_tech_stack(std::string_view tech_stack) {
  auto read = core::strict_json::parse_untrusted(tech_stack);
  const nlohmann::json parsed = read ? std::move(*read) : nlohmann::json();
  std::vector<std::string> lines;
  if (parsed.is_array()) {
    for (const auto& entry : parsed) {
      if (auto line = summarize_manifest_entry(entry)) lines.push_back(std::move(*line));
    }
  } else if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {  // std::map: ascending key order
      const std::string* choice = string_member(value, "choice");
      if (!choice) continue;
      const std::string* version = string_member(value, "version");
      lines.push_back(version ? fmt::format("{}: {}@{}", key, *choice, *version) : fmt::format("{}: {}", key, *choice));
    }
  }
  return truncate_chars(joined(lines, "\n"), kTechStackSummaryChars);
}

Result<DerivationInput> build_input(db::Connection& conn, std::string_view project_id) {
  auto project = db::project::get_project(conn, project_id);
  if (!project) return fail(project.error());

  DerivationInput input;
  nlohmann::json& doc = input.document;
  doc["project_goal"] = sendable(project->goal_statement);
  doc["tech_stack_summary"] = summarize_tech_stack(project->tech_stack);
  doc["constraints"] = parse_indexed_entries(project->constraints, "constraint");
  doc["non_goals"] = parse_indexed_entries(project->non_goals, "non_goal");
  input.texts.add_indexed("constraint", "constraints", doc["constraints"]);
  input.texts.add_indexed("non_goal", "non_goals", doc["non_goals"]);

  auto decisions = db::decision::list_decisions(conn, project_id);
  if (!decisions) return fail(decisions.error());
  nlohmann::json decision_rows = nlohmann::json::array();
  for (const auto& decision : *decisions) {
    input.texts.insert("decision", decision.id, decision.decision);
    decision_rows.push_back({{"id", sendable(decision.id)},
                             {"text", sendable(decision.decision)},
                             {"rationale", sendable(decision.rationale)}});
  }
  doc["decisions"] = std::move(decision_rows);

  auto phases = db::phase::list_phases(conn, project_id);
  if (!phases) return fail(phases.error());
  nlohmann::json phase_rows = nlohmann::json::array();
  for (const auto& phase : *phases) {
    input.texts.insert("phase", phase.id, phase.name);
    phase_rows.push_back({{"id", sendable(phase.id)},
                          {"name", sendable(phase.name)},
                          {"description", sendable(phase.description)},
                          {"boundary", sendable(phase.boundary)}});
  }
  doc["phases"] = std::move(phase_rows);

  auto nodes = db::context_node::list_context_nodes(conn, project_id);
  if (!nodes) return fail(nodes.error());
  nlohmann::json spec_rows = nlohmann::json::array();
  for (const auto& node : chosen_spec_docs(std::move(*nodes))) {
    input.texts.insert("spec_doc", node.id, node.name);
    spec_rows.push_back({{"node_id", sendable(node.id)},
                         {"name", sendable(node.name)},
                         {"excerpt", truncate_chars(sendable(node.content), kExcerptChars)}});
  }
  doc["spec_docs"] = std::move(spec_rows);

  auto tree = directory_tree(conn, project_id);
  if (!tree) return fail(tree.error());
  doc["directory_tree"] = std::move(*tree);
  return input;
}

Result<std::vector<NewProposal>> parse_derivation_response(const nlohmann::json& result, const DerivationTexts& texts) {
  const nlohmann::json* proposals = nullptr;
  if (result.is_object()) {
    auto found = result.find("proposals");
    if (found != result.end() && found->is_array()) proposals = &*found;
  }
  if (!proposals) return fail_other("derivation response missing proposals array");

  std::vector<NewProposal> out;
  for (const auto& element : *proposals) {
    const std::string* kind_member = string_member(element, "target_kind");
    std::string kind = kind_member ? *kind_member : std::string();
    if (std::find(kTargetKinds.begin(), kTargetKinds.end(), kind) == kTargetKinds.end()) {
      logging::warn("enforcement derivation: skipping proposal with unknown target_kind",
                    {{"target_kind", core::utf8::utf8_lossy(kind)}});
      continue;
    }
    NewProposal proposal;
    proposal.target_kind = std::move(kind);
    if (const std::string* ref = string_member(element, "target_ref")) proposal.target_ref = *ref;
    if (!texts.contains(proposal.target_kind, proposal.target_ref)) {
      logging::warn("enforcement derivation: dropping proposal whose target_ref names no item shown",
                    {{"target_kind", proposal.target_kind}, {"target_ref", core::utf8::utf8_lossy(proposal.target_ref)}});
      continue;
    }
    proposal.item_text = texts.get(proposal.target_kind, proposal.target_ref);
    auto enforceable = element.find("enforceable");
    proposal.enforceable = enforceable != element.end() && enforceable->is_boolean() && enforceable->get<bool>();
    if (const std::string* reason = string_member(element, "reason")) proposal.reason = *reason;

    nlohmann::json payload = nlohmann::json::object();
    for (std::string_view member : kPayloadMembers) {
      auto found = element.find(member);
      if (found != element.end() && !found->is_null()) payload[std::string(member)] = *found;
    }
    try {
      proposal.payload = payload.dump();
    } catch (const nlohmann::json::exception& error) {
      return fail(QuorvaneError::serialization(error.what()));
    }
    out.push_back(std::move(proposal));
  }
  return out;
}

}  // namespace quorvane::enforcement::derivation
