#include "context_engine/topology/extractors/db_fk.h"

#include <algorithm>
#include <unordered_set>

namespace quorvane::context_engine::topology::extractors::db_fk {

using namespace extractor;

bool DbFkExtractor::accepts(std::string_view path) const {
  return path.ends_with(".rs") &&
         (path.find("schema") != std::string_view::npos || path.find("migration") != std::string_view::npos);
}

ExtractorOutput DbFkExtractor::extract(std::span<const FileInput> files) const {
  const auto table_re = compile_pattern(
      R"(CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*\(((?s:.)*?)\)\s*;)");
  const auto reference_re = compile_pattern(R"(REFERENCES\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()");
  ExtractorOutput out;
  std::unordered_set<std::string> seen;
  for (const auto& file : files) {
    if (file.content.find("CREATE") == std::string_view::npos) continue;
    std::size_t counted_to = 0;
    int64_t line = 1;
    for_each_match(*table_re, file.content, [&](std::span<const std::string_view> groups, std::size_t start) {
      line += std::count(file.content.begin() + static_cast<std::ptrdiff_t>(counted_to),
                         file.content.begin() + static_cast<std::ptrdiff_t>(start), '\n');
      counted_to = start;
      const std::string table(groups[0]);
      if (seen.insert(table).second) {
        out.nodes.push_back(NodeCandidate{"table", table, std::nullopt, std::string(file.path), line, "{}"});
      }
      for_each_match(*reference_re, groups[1], [&](std::span<const std::string_view> refs, std::size_t) {
        const std::string target(refs[0]);
        if (seen.insert(target).second) {
          out.nodes.push_back(
              NodeCandidate{"table", target, std::nullopt, std::string(file.path), line, R"({"discovered_via":"fk"})"});
        }
        out.edges.push_back(edge(ref("table", table), ref("table", target), "references_table", file.path, line));
      });
    });
  }
  return out;
}

}  // namespace quorvane::context_engine::topology::extractors::db_fk
