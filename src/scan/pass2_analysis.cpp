/*
 * Translates between scan texts and a language model's JSON in both directions, by pure functions
 * that share only a few small helpers. Each builder pairs a feature key with the texts and a
 * template of the expected answer; the parser of the same name turns that answer into result
 * items. The template and its parser must therefore agree on member names. Parsers read through
 * member and its typed wrappers, which turn an absent or wrongly typed value into "nothing"; each
 * parser then chooses between a default and an error.
 */
#include "scan/pass2_analysis.h"

#include <fmt/format.h>

namespace quorvane::scan::pass2_analysis {

namespace {

// nlohmann::json keeps object members sorted by name, which is the order every object here
// is written in.
nlohmann::json file_entries(const std::vector<FileText>& files, const char* path_key, const char* text_key) {
  // The caller picks the key names, so one helper serves both files (path and content) and modules
  // (name and summary). An empty list gives an empty array, not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [path, text] : files) out.push_back({{path_key, path}, {text_key, text}});
  return out;
}

// The pointer refers into the given answer and is valid only while that lives unchanged. It is
// null for a missing member or an answer that isn't an object, but a member holding JSON null
// still gives a non-null pointer, so callers check the type too.
const nlohmann::json* member(const nlohmann::json& answer, const char* name) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find(name);
  return it == answer.end() ? nullptr : &*it;
}

// Nothing is converted: a number or a null counts as missing, just like an absent member. An empty
// string counts as present.
std::optional<std::string> text_member(const nlohmann::json& answer, const char* name) {
  const auto* value = member(answer, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A confidence sent as text, such as "0.9", falls back to 0.5, while a numeric 1.7 is passed on as
// it is.
double confidence_of(const nlohmann::json& answer) {
  const auto* value = member(answer, "confidence");
  if (!value || !value->is_number()) return 0.5;
  return value->get<double>();
}

// The type isn't checked, so a member answered as a string is stored as a string; only an absent
// one becomes an empty array.
nlohmann::json copied(const nlohmann::json& answer, const char* name) {
  const auto* value = member(answer, name);
  return value ? *value : nlohmann::json::array();
}

std::string compact(const nlohmann::json& object) { return object.dump(); }

}  // namespace

Pass2Input build_doc_summarization_input(std::string_view file_path, std::string_view content) {
  // The values are descriptions for the model, not data: "string" and "number" name the expected
  // type, and the bars separate the allowed choices. Lists are built with an explicit array call
  // so that nlohmann doesn't have to infer the type from the braces.
  nlohmann::json schema = {{"summary", "string"},
                           {"key_points", nlohmann::json::array({"string"})},
                           {"classification", "architecture | spec | config | doc"},
                           {"confidence", "number"}};
  return {std::string(kDocFeature),
          {{"file_path", file_path}, {"content", content}, {"output_schema", std::move(schema)}},
          std::nullopt};
}

// The module name is sent beside the files, and the caller passes it again to
// parse_spec_extraction_response, which uses that value and not the module_name in the answer.
Pass2Input build_spec_extraction_input(std::string_view module_name, const std::vector<FileText>& files) {
  nlohmann::json schema = {{"module_name", "string"},
                           {"purpose", "string"},
                           {"public_api", nlohmann::json::array({"string"})},
                           {"dependencies", nlohmann::json::array({"string"})},
                           {"confidence", "number"}};
  return {std::string(kSpecFeature),
          {{"module_name", module_name},
           {"module_files", file_entries(files, "path", "content")},
           {"output_schema", std::move(schema)}},
          std::nullopt};
}

Pass2Input build_architecture_inference_input(const std::vector<std::string>& directories,
                                              const std::vector<FileText>& files) {
  // Each list shows a single sample object, which stands for the shape of every element.
  // Relationships ask for no confidence here, and their parser assigns a fixed one.
  nlohmann::json schema = {
      {"components", nlohmann::json::array({{{"name", "string"}, {"role", "string"}, {"confidence", "number"}}})},
      {"relationships", nlohmann::json::array({{{"from", "string"}, {"to", "string"}, {"kind", "string"}}})}};
  return {std::string(kArchitectureFeature),
          {{"directory_structure", directories},
           {"file_snippets", file_entries(files, "path", "content")},
           {"output_schema", std::move(schema)}},
          std::nullopt};
}

// The second text of each pair is a module's summary here and not file content, hence the
// different key names.
Pass2Input build_relationship_mapping_input(const std::vector<FileText>& modules) {
  nlohmann::json schema = {
      {"edges",
       nlohmann::json::array({{{"from", "string"}, {"to", "string"}, {"kind", "string"}, {"confidence", "number"}}})}};
  return {std::string(kRelationshipFeature),
          {{"modules", file_entries(modules, "name", "summary")}, {"output_schema", std::move(schema)}},
          std::nullopt};
}

// Only a missing summary is an error; the other members have fallbacks. An answer classified as
// "readme" gives an item of category "doc" whose content still says "readme".
Result<std::vector<Pass2ResultItem>> parse_doc_summarization_response(const nlohmann::json& answer,
                                                                      std::string_view file_path) {
  auto summary = text_member(answer, "summary");
  if (!summary) return fail_other("doc response missing summary");
  const std::string classification = text_member(answer, "classification").value_or("doc");
  const std::string category =
      (classification == "spec" || classification == "config" || classification == "architecture") ? classification
                                                                                                  : "doc";
  nlohmann::json content = {
      {"summary", *summary}, {"classification", classification}, {"key_points", copied(answer, "key_points")}};
  return std::vector<Pass2ResultItem>{{category, std::string(file_path), fmt::format("Doc: {}", file_path),
                                       compact(content), confidence_of(answer)}};
}

// Purpose is the one required member. The module name fills the source path, as the item describes
// a module and not one file.
Result<std::vector<Pass2ResultItem>> parse_spec_extraction_response(const nlohmann::json& answer,
                                                                    std::string_view module_name) {
  auto purpose = text_member(answer, "purpose");
  if (!purpose) return fail_other("spec response missing purpose");
  nlohmann::json content = {{"module_name", module_name},
                            {"purpose", *purpose},
                            {"public_api", copied(answer, "public_api")},
                            {"dependencies", copied(answer, "dependencies")}};
  return std::vector<Pass2ResultItem>{{"spec", std::string(module_name), fmt::format("Spec: {}", module_name),
                                       compact(content), confidence_of(answer)}};
}

// Components are required and strict, relationships optional and lenient. Items gather in a local
// list, so one component without a name drops those already built and the caller receives only the
// error. An empty components array is accepted.
Result<std::vector<Pass2ResultItem>> parse_architecture_inference_response(const nlohmann::json& answer) {
  const auto* components = member(answer, "components");
  if (!components || !components->is_array()) return fail_other("missing components array");
  std::vector<Pass2ResultItem> items;
  for (const auto& component : *components) {
    auto name = text_member(component, "name");
    if (!name) return fail_other("component missing name");
    const std::string role = text_member(component, "role").value_or("unknown");
    items.push_back({"architecture", *name, fmt::format("Component: {}", *name),
                     compact({{"name", *name}, {"role", role}}), confidence_of(component)});
  }
  const auto* relationships = member(answer, "relationships");
  // A missing or wrongly typed relationships member is passed over, and the component items are
  // still returned.
  if (relationships && relationships->is_array()) {
    for (const auto& relationship : *relationships) {
      // Missing ends become empty text and not an error, so a relationship with only a "to" of
      // "db" has the source path " -> db".
      const std::string from = text_member(relationship, "from").value_or("");
      const std::string to = text_member(relationship, "to").value_or("");
      const std::string kind = text_member(relationship, "kind").value_or("unknown");
      items.push_back({"architecture", fmt::format("{} -> {}", from, to), fmt::format("Relationship: {} -> {}", from, to),
                       compact({{"from", from}, {"to", to}, {"kind", kind}}), 0.5});
    }
  }
  return items;
}

// Unlike the relationships of the architecture answer, an edge must have both ends as strings, and
// one bad edge fails the whole answer. Kind still falls back to "unknown", and each edge carries
// its own confidence. An empty edges array gives an empty list.
Result<std::vector<Pass2ResultItem>> parse_relationship_mapping_response(const nlohmann::json& answer) {
  const auto* edges = member(answer, "edges");
  if (!edges || !edges->is_array()) return fail_other("missing edges array");
  std::vector<Pass2ResultItem> items;
  for (const auto& edge : *edges) {
    auto from = text_member(edge, "from");
    if (!from) return fail_other("edge missing from");
    auto to = text_member(edge, "to");
    if (!to) return fail_other("edge missing to");
    const std::string kind = text_member(edge, "kind").value_or("unknown");
    // The kind appears in the title but not in the source path, so two edges between the same
    // modules share a path and differ by title: "Edge: a -> b (calls)" and "Edge: a -> b
    // (imports)".
    items.push_back({"relationship", fmt::format("{} -> {}", *from, *to),
                     fmt::format("Edge: {} -> {} ({})", *from, *to, kind),
                     compact({{"from", *from}, {"to", *to}, {"kind", kind}}), confidence_of(edge)});
  }
  return items;
}

}  // namespace quorvane::scan::pass2_analysis
