// The second pass of an import: pricing a scan's knowledge gaps and having the selected ones
// analysed by the language model into further findings.
//
// estimate_pass2, GET /import/estimate?scan_id → 200 Pass2Estimate: every gap of the scan,
// selected or not, processed or not, at a fixed token count by category (doc 2000, architecture
// 4000, relationship 3500, any other 3000; compared exactly) and 9 US dollars per million
// tokens. No outside call.
// run_pass2, POST /import/pass2: RunPass2Request (and the caller's bearer) → 200 Pass2Response.
// A scan of another project answers 400; a project without a repository connection 404 "no
// repo_connection for project: {id}"; a scan without a selected gap 400 "no gaps selected for
// Pass 2 analysis"; no gateway client 503 "LLM service not configured" (in that order). Then,
// one gap after another, never holding the database lock across a call: the gap's input from
// the repository (pass2_dispatch), one gateway call (the caller's bearer, else the static
// token), the answer parsed into findings stored as pending pass-2 items with their classified
// scope, and the gap marked processed — each gap in its own transaction. Processed gaps are
// skipped, so a repeated run resumes after a failure: 500 "gateway invoke failed: {}" or
// "parse response failed: {}" ends the run with the earlier gaps kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "app/state.h"

namespace quorvane::api::handlers::pass2_handlers {

inline constexpr double kUsdPerMillionTokens = 9.0;
inline constexpr std::string_view kNoGapsSelected = "no gaps selected for Pass 2 analysis";

struct EstimateQuery {
  std::string scan_id;
  template <typename R>
  void read(R& r) {
    r.required("scan_id", scan_id);
  }
};

struct RunPass2Request {
  static constexpr std::string_view kRecordName = "RunPass2Request";
  std::string project_id;
  std::string scan_id;
  template <typename R>
  void read(R& r) {
    r.required("project_id", project_id);
    r.required("scan_id", scan_id);
  }
};

struct GapEstimate {
  std::string gap_id;
  std::string category;
  std::string description;
  int64_t tokens = 0;
  double estimated_cost_usd = 0;
};

struct Pass2Estimate {
  int64_t total_tokens = 0;
  double estimated_cost_usd = 0;
  std::vector<GapEstimate> gap_estimates;
};
nlohmann::ordered_json to_json(const Pass2Estimate& estimate);

struct Pass2Response {
  uint64_t items_created = 0;
  int64_t tokens_used = 0;
};
nlohmann::ordered_json to_json(const Pass2Response& response);

int64_t estimated_tokens(std::string_view category);
double cost_usd(int64_t tokens);

Response estimate_pass2(const app::StateHandle& state, Request& request);
Response run_pass2(const app::StateHandle& state, Request& request);

}  // namespace quorvane::api::handlers::pass2_handlers
