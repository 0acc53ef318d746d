// A stand-in for the enforcement subsystem's steps after an import: records what reaches each
// step, and fails the input's building on demand.
#pragma once

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "workflows/import_enforcement.h"

namespace quorvane::testing {

// Three chained lambdas pass a marker text from the built input through the parser into one
// string, which fulfils a promise that a test can wait on. A stored value ending in "|texts" thus
// shows that the parser got the texts made with the input.
struct RecordingEnforcementSteps {
  RecordingEnforcementSteps() {
    using db::enforcement_proposal::NewProposal;
    using quorvane::enforcement::derivation::DerivationInput;
    using quorvane::enforcement::derivation::DerivationTexts;
    steps.build_input = [this](db::Connection&, std::string_view project_id) -> Result<DerivationInput> {
      if (fail_build) return fail_other("project not found: x");
      DerivationInput input{nlohmann::json{{"project", std::string(project_id)}}, {}};
      input.texts.insert("marker", "ref", "texts");
      return input;
    };
    steps.parse_response = [](const nlohmann::json& result,
                              const DerivationTexts& texts) -> Result<std::vector<NewProposal>> {
      // A result without the key takes the error path, so nothing is stored unless the caller goes
      // on regardless.
      if (!result.contains("proposals")) return fail_other("derivation response missing proposals array");
      NewProposal proposal;
      // The raw JSON is kept, so {"proposals":[1]} gives "[1]".
      proposal.target_kind = result["proposals"].dump();
      proposal.item_text = texts.get("marker", "ref");
      return std::vector<NewProposal>{proposal};
    };
    // What was stored, as "project|source|target_kind|item_text".
    steps.replace_pending = [this](db::Connection&, std::string_view project_id, std::string_view source,
                                   const std::vector<NewProposal>& proposals) -> Result<uint64_t> {
      // A promise takes one value: a second call on the same fixture throws std::future_error, and
      // an empty list throws from at(0).
      stored.set_value(std::string(project_id) + "|" + std::string(source) + "|" + proposals.at(0).target_kind + "|" +
                       proposals.at(0).item_text);
      return 1;
    };
  }
  // The lambdas capture this, so a copy's steps would still write to the original.
  RecordingEnforcementSteps(const RecordingEnforcementSteps&) = delete;
  RecordingEnforcementSteps& operator=(const RecordingEnforcementSteps&) = delete;

  workflows::import_enforcement::EnforcementSteps steps;
  // Read at each call, so it can be set after construction.
  bool fail_build = false;
  std::promise<std::string> stored;
};

}  // namespace quorvane::testing
