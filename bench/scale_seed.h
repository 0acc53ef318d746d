// The large data set of the scale benchmarks, written straight into a main database: one
// project with 20 project-level nodes, N/100 domains and feature nodes for the rest, each with
// 1.5 KB of content, M file mappings (per feature a directory pattern, a test-file pattern, an
// exact file, and every 50th mapping one without a literal prefix) and N/2 "depends_on" edges,
// in one transaction. The same generator as scale_bench's, for benchmarks that start the
// application on a seeded home.
#pragma once

#include <algorithm>
#include <cstdint>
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
// Off: every node's content is one sentence repeated (what the other benches have always
// measured). On: each node's content is text of its own, varied words and code-like lines of
// the same length, which compresses about as well as real rules and notes do; a benchmark whose
// figures depend on how the stored bytes compress turns it on.
inline bool g_varied_content = false;

// Text of `length` bytes for node `salt`: sentences drawn from a vocabulary of a few hundred
// words, every few sentences a line of code-like text with its own names and numbers. The same
// salt gives the same text.
inline std::string varied_text(std::size_t length, uint64_t salt) {
  static constexpr const char* kWords[] = {
      "the", "a", "every", "each", "no", "this", "that", "its", "our", "their", "and", "or", "but", "when", "before",
      "after", "unless", "until", "while", "because", "so", "if", "then", "only", "never", "always", "must", "should",
      "may", "can", "keeps", "checks", "writes", "reads", "returns", "sends", "stores", "drops", "retries", "logs",
      "validates", "rejects", "accepts", "parses", "renders", "caches", "locks", "waits", "runs", "builds", "tests",
      "merges", "reviews", "ships", "migrates", "rolls", "back", "forward", "up", "down", "into", "from", "with",
      "without", "across", "through", "over", "under", "between", "within", "per", "by", "for", "to", "of", "in",
      "on", "at", "as", "request", "response", "handler", "service", "client", "server", "session", "token", "user",
      "account", "order", "invoice", "payment", "refund", "cart", "item", "price", "discount", "tax", "currency",
      "report", "query", "index", "table", "column", "row", "schema", "migration", "transaction", "lock", "queue",
      "worker", "job", "retry", "timeout", "deadline", "budget", "limit", "quota", "error", "failure", "warning",
      "message", "event", "stream", "buffer", "file", "folder", "path", "config", "setting", "flag", "feature",
      "module", "package", "library", "function", "method", "class", "type", "field", "value", "key", "map", "list",
      "set", "cache", "store", "model", "view", "page", "form", "button", "label", "input", "output", "test",
      "fixture", "mock", "stub", "case", "suite", "build", "release", "version", "branch", "commit", "review",
      "owner", "team", "reviewer", "author", "docs", "comment", "note", "rule", "standard", "spec", "contract",
      "interface", "boundary", "layer", "domain", "state", "status", "result", "reason", "name", "id", "date", "time",
      "zone", "locale", "format", "encoding", "header", "body", "payload", "signature", "secret", "permission",
      "role", "scope", "audit", "trail", "metric", "counter", "gauge", "histogram", "alert", "dashboard", "latency",
      "throughput", "memory", "disk", "network", "thread", "pool", "connection", "socket", "port", "host", "address",
      "new", "old", "stale", "fresh", "empty", "full", "partial", "whole", "small", "large", "slow", "fast", "safe",
      "unsafe", "public", "private", "internal", "external", "optional", "required", "default", "explicit",
      "implicit", "same", "different", "first", "last", "next", "previous", "current", "pending", "done", "open",
      "closed", "valid", "invalid", "known", "unknown", "shared", "local", "remote", "idempotent", "atomic",
      "ordered", "sorted", "unique", "nullable", "immutable", "async", "blocking", "exactly", "once", "twice"};
  static constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  static constexpr const char* kCalls[] = {"check", "load", "save", "find", "apply", "emit", "parse", "render"};
  uint64_t state = salt * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
  auto next = [&state](uint64_t n) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state % n;
  };
  // Common words come up far more often than rare ones, as in any text.
  auto word = [&] { return kWords[std::min(next(kWordCount), next(kWordCount))]; };
  std::string text;
  while (text.size() < length) {
    if (next(4) == 0) {
      text += fmt::format("  {}_{}({}.{}, {}); // {} {}\n", kCalls[next(8)], word(), word(), word(), next(10000), word(),
                          word());
      continue;
    }
    std::string sentence = word();
    sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    for (uint64_t n = 6 + next(14); n > 0; --n) {
      sentence += next(9) == 0 ? ", " : " ";
      sentence += word();
    }
    text += sentence + ". ";
  }
  text.resize(length);
  return text;
}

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
  uint64_t nodes_added = 0;
  auto node = conn.prepare(
      "INSERT INTO context_node (id, project_id, name, type, scope_level, scope_name, content) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  must(static_cast<bool>(node), "prepare node");
  auto add_node = [&](const std::string& id, const std::string& name, const char* type, const char* level,
                      const std::string& scope) {
    node->reset();
    const std::string text = g_varied_content ? varied_text(content.size(), nodes_added) : content;
    ++nodes_added;
    must(static_cast<bool>(node->bind_all(id, project_id, name, type, level, scope, text + name)), "bind node");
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
