// The large data set of the scale benchmarks, written straight into a main database: one
// project with 20 project-level nodes, N/100 domains and feature nodes for the rest, each with
// 1.5 KB of content, M file mappings (per feature a directory pattern, a test-file pattern, an
// exact file, and every 50th mapping one without a literal prefix) and N/2 "depends_on" edges,
// in one transaction. The same generator as scale_bench's, for benchmarks that start the
// application on a seeded home.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "db/sqlite.h"

namespace quorvane::bench::scale_seed {

inline constexpr int kProjectNodes = 20;
inline int g_nodes = 5000;
inline int g_mappings = 10000;

inline int domains() { return std::max(1, g_nodes / 100); }
inline int features() { return g_nodes - kProjectNodes - domains(); }
inline std::string feature_scope(int j) { return fmt::format("d{}-f{}", j % domains(), j); }
inline std::string feature_id(int j) { return fmt::format("nf{:06}", j); }

// The globs of node j of folder K in the dense shape, where many rules govern each folder: one
// in five governs src/dK/** and one in five tests/dK/** (each with one of the folder's files),
// the others two of the folder's `files` files.
inline std::vector<std::string> dense_patterns(std::size_t k, std::size_t j, std::size_t files) {
  if (j % 5 == 0) return {fmt::format("src/d{}/**", k), fmt::format("src/d{}/f0.ts", k)};
  if (j % 5 == 1) return {fmt::format("tests/d{}/**", k), fmt::format("src/d{}/f1.ts", k)};
  return {fmt::format("src/d{}/f{}.ts", k, j % files), fmt::format("src/d{}/f{}.ts", k, (j + 3) % files)};
}

inline void seed(db::Connection& conn, const std::string& project_id) {
  auto must = [](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "seeding failed: %s\n", what);
      std::exit(1);
    }
  };
  must(static_cast<bool>(conn.exec("BEGIN")), "begin");
  std::string content;
  while (content.size() < 1500) content += "Every change here goes through review and keeps its tests green. ";
  auto node = conn.prepare(
      "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  must(static_cast<bool>(node), "prepare node");
  auto add_node = [&](const std::string& id, const std::string& name, const char* type, const char* level,
                      const std::string& scope) {
    node->reset();
    must(static_cast<bool>(node->bind_all(id, project_id, name, type, level, scope, content + name)), "bind node");
    must(static_cast<bool>(node->run()), "node");
  };
  for (int i = 0; i < kProjectNodes; ++i) {
    add_node(fmt::format("np{:03}", i), fmt::format("Project rule {}", i), i % 2 ? "standard" : "rule", "project", "");
  }
  for (int d = 0; d < domains(); ++d) {
    add_node(fmt::format("nd{:05}", d), fmt::format("Domain {}", d), "rule", "domain", fmt::format("d{}", d));
  }
  for (int j = 0; j < features(); ++j) {
    const char* type = j % 3 == 0 ? "rule" : j % 3 == 1 ? "spec" : "standard";
    add_node(feature_id(j), fmt::format("Feature {}", j), type, "feature", feature_scope(j));
  }
  auto mapping = conn.prepare(
      "INSERT INTO file_mapping (id, project_id, glob_pattern, context_node_id) VALUES (?1, ?2, ?3, ?4)");
  must(static_cast<bool>(mapping), "prepare mapping");
  for (int m = 0; m < g_mappings; ++m) {
    const int j = m % features();
    const int round = m / features();
    const std::string scope = feature_scope(j);
    std::string glob;
    if (m % 50 == 49) {
      glob = fmt::format("**/{}/gen{}/*.proto", scope, round);
    } else {
      switch (round % 4) {
        case 0: glob = fmt::format("src/{}/**", scope); break;
        case 1: glob = fmt::format("tests/{}/*.rs", scope); break;
        case 2: glob = fmt::format("src/{}/main.rs", scope); break;
        default: glob = fmt::format("docs/{}/r{}/**/*.md", scope, round); break;
      }
    }
    mapping->reset();
    must(static_cast<bool>(mapping->bind_all(fmt::format("m{:07}", m), project_id, glob, feature_id(j))),
         "bind mapping");
    must(static_cast<bool>(mapping->run()), "mapping");
  }
  auto edge = conn.prepare(
      "INSERT INTO context_edge (id, source_node_id, target_node_id, relationship) VALUES (?1, ?2, ?3, 'depends_on')");
  must(static_cast<bool>(edge), "prepare edge");
  for (int e = 0; e < g_nodes / 2; ++e) {
    const int from = (e * 7) % features(), to = (e * 13 + 5) % features();
    if (from == to) continue;
    edge->reset();
    must(static_cast<bool>(edge->bind_all(fmt::format("e{:06}", e), feature_id(from), feature_id(to))), "bind edge");
    must(static_cast<bool>(edge->run()), "edge");
  }
  must(static_cast<bool>(conn.exec("COMMIT")), "commit");
}

}  // namespace quorvane::bench::scale_seed
