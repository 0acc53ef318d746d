// The file-mapping glob rule on the hook path: one file tested against a project's patterns.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "text/glob_rule.h"

namespace {

std::vector<std::string> patterns(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0: out.push_back(fmt::format("src/module{}/**", i)); break;
      case 1: out.push_back(fmt::format("**/feature{}/*.ts", i)); break;
      case 2: out.push_back(fmt::format("packages/*/src/file{}*.rs", i)); break;
      default: out.push_back(fmt::format("docs/**/guide{}.md", i)); break;
    }
  }
  return out;
}

// 1,000 mappings against one deep path, as resolve_file_to_nodes does per hook call.
void BM_GlobRuleThousandPatterns(benchmark::State& state) {
  const auto globs = patterns(1000);
  const std::string path = "packages/core/src/deep/nested/feature17/component/index.ts";
  for (auto _ : state) {
    int matched = 0;
    for (const auto& g : globs) matched += quorvane::text::glob_rule::glob_matches(g, path);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_GlobRuleThousandPatterns);

// Several "**" and "*" on a long path: bounded by the product of the lengths.
void BM_GlobRuleWildcardHeavy(benchmark::State& state) {
  std::string path;
  for (int i = 0; i < 60; ++i) path += "aaaa/";
  path += "x.rs";
  for (auto _ : state) {
    benchmark::DoNotOptimize(quorvane::text::glob_rule::glob_matches("**/a*a*a/**/a*a/**/*b*.rs", path));
  }
}
BENCHMARK(BM_GlobRuleWildcardHeavy);

}  // namespace
