// A project's declared tech stack turned into the pinned dependencies the tech-stack detector
// compares.
//
// normalize reads either form of the declaration. Object form: members in byte order of their
// names, each a category whose "choice" (a string) names the dependency and whose "version" (a
// string) pins it, spec reference "tech_stack.{category}"; a category without a string choice
// is skipped "no `choice` field", one without a string version "`{choice}` has no pinned
// version". Array form: each element a manifest summary whose "dependencies" then
// "devDependencies" objects map names to version strings (byte order of names), spec reference
// "tech_stack[{i}].{object}.{name}"; an element yielding none is skipped "manifest summary
// carries no dependency versions" as "tech_stack[{i}]". An element the user wrote ("manual":
// true with a string "name") is pinned by its string "version" as "tech_stack[{i}]", or skipped
// "`{name}` has no pinned version". The object form an earlier import stored keeps its entries
// under "detected": they read as the array form, spec references "tech_stack.detected[{i}]...".
// Any other value declares nothing.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::drift::tech_stack_spec {

struct SpecDep {
  std::string key;  // the lower-cased name
  std::string name;
  std::string version;
  std::string spec_ref;
};

struct NormalizedSpec {
  std::vector<SpecDep> deps;
  std::vector<std::pair<std::string, std::string>> skipped;  // (spec reference, reason)
};

NormalizedSpec normalize(const nlohmann::json& tech_stack);

}  // namespace quorvane::drift::tech_stack_spec
