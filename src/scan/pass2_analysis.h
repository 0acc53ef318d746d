// The four language-model analyses of an import's second pass: the gateway input each sends and
// the findings its answer gives.
//
// A builder returns the feature key, the input object (the given texts plus an `output_schema`
// template of the answer expected) and no context; it cannot fail. A parser reads only the
// members it names: text members must be JSON strings, a confidence is a JSON number (else 0.5,
// never clamped), copied members (public_api, dependencies, key_points) go into the content as
// they are (absent: an empty array). A parser answers the whole list or its error (Other) —
// "spec response missing purpose", "doc response missing summary", "missing edges array",
// "edge missing from", "edge missing to", "missing components array", "component missing name" —
// never part of a list. Every object written (inputs and item contents) is compact with its
// members in byte order of their names. Nothing here reads a file or holds state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace quorvane::scan::pass2_analysis {

inline constexpr std::string_view kDocFeature = "pass2_doc_summarization";
inline constexpr std::string_view kSpecFeature = "pass2_spec_extraction";
inline constexpr std::string_view kArchitectureFeature = "pass2_architecture_inference";
inline constexpr std::string_view kRelationshipFeature = "pass2_relationship_mapping";

struct Pass2Input {
  std::string feature;
  nlohmann::json input;
  std::optional<nlohmann::json> context;
};

struct Pass2ResultItem {
  std::string category;
  std::string source_path;
  std::string title;
  std::string content;  // compact JSON object text
  double confidence = 0.5;

  bool operator==(const Pass2ResultItem&) const = default;
};

// A file path (or module name) and the text read from it.
using FileText = std::pair<std::string, std::string>;

Pass2Input build_doc_summarization_input(std::string_view file_path, std::string_view content);
Pass2Input build_spec_extraction_input(std::string_view module_name, const std::vector<FileText>& files);
Pass2Input build_architecture_inference_input(const std::vector<std::string>& directories,
                                              const std::vector<FileText>& files);
Pass2Input build_relationship_mapping_input(const std::vector<FileText>& modules);

// One item; category the classification when it is exactly spec, config or architecture, else
// doc; the content keeps the classification as answered.
Result<std::vector<Pass2ResultItem>> parse_doc_summarization_response(const nlohmann::json& answer,
                                                                      std::string_view file_path);
Result<std::vector<Pass2ResultItem>> parse_spec_extraction_response(const nlohmann::json& answer,
                                                                    std::string_view module_name);
// The component items first, then one item per relationship (confidence always 0.5).
Result<std::vector<Pass2ResultItem>> parse_architecture_inference_response(const nlohmann::json& answer);
Result<std::vector<Pass2ResultItem>> parse_relationship_mapping_response(const nlohmann::json& answer);

}  // namespace quorvane::scan::pass2_analysis
