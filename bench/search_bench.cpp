// Full-text search over 100,000 indexed rows, and the rebuild of one 5,000-row project.
//
// Builds (or reuses) a main database of 20 projects, each with 50 phases, 1,000 tasks and 3,949
// context nodes of generated Markdown between 0.5 and 20 KB (log-uniform), all indexed. Then
// runs sets of queries (1, 3 and 8 content words, and degenerate texts) through
// db::search::search and search_scoped, and the very same statements through the bare SQLite C
// API as their floors, and prints p50/p99 of each, with the statement before matching rows were
// capped (every matching row ranked) beside them. Finally it times reindex_project of one
// project, which runs under the main-database lock: with its texts unchanged, with every text
// changed, and with all of its rows missing. Opening a database written by an older release
// times its migration too.
//
// Usage: search_bench [--projects N] [database path] [reindex]   (default /tmp/quorvane-search-bench.db;
// reused when it already holds the full set, delete it to rebuild; "reindex" skips the queries;
// --projects 2 builds 10,000 rows, for a run at a tenth of the size)
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/schema.h"
#include "db/search.h"
#include "db/sqlite.h"

namespace {

using quorvane::db::Connection;
using Clock = std::chrono::steady_clock;

int g_projects = 20;
constexpr int kPhasesPerProject = 50;
constexpr int kTasksPerPhase = 20;
constexpr int kNodesPerProject = 3949;  // with the project, its phases and tasks: 5,000 rows
constexpr int kQueriesPerSet = 100;
constexpr int kDegenerateQueries = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A vocabulary of pronounceable words whose use follows Zipf's law, as prose does.
class Words {
 public:
  explicit Words(std::mt19937& rng) : rng_(rng) {
    const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "tr", "st", "pl"};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    const char* codas[] = {"", "n", "r", "s", "t", "l", "nd", "ck"};
    std::uniform_int_distribution<int> syllables(1, 3);
    while (words_.size() < 20000) {
      std::string word;
      for (int s = syllables(rng_); s > 0; --s) {
        word += onsets[rng_() % std::size(onsets)];
        word += vowels[rng_() % std::size(vowels)];
        word += codas[rng_() % std::size(codas)];
      }
      words_.push_back(word);
    }
    std::vector<double> weights;
    for (std::size_t i = 0; i < words_.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    zipf_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }
  const std::string& next() { return words_[zipf_(rng_)]; }
  const std::string& rank(std::size_t i) const { return words_[i]; }

  // Markdown of about `bytes` bytes: headings, paragraphs, lists and code spans.
  std::string markdown(std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      switch (rng_() % 6) {
        case 0: out += "## " + next() + " " + next() + "\n\n"; break;
        case 1: out += "- " + next() + " `" + next() + "_" + next() + "()` " + next() + "\n"; break;
        default:
          for (int w = 0; w < 40; ++w) out += next() + (w % 12 == 11 ? ". " : " ");
          out += "\n\n";
      }
    }
    return out;
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<std::size_t> zipf_;
};

std::size_t content_size(std::mt19937& rng) {
  std::uniform_real_distribution<double> exponent(std::log(512.0), std::log(20480.0));
  return static_cast<std::size_t>(std::exp(exponent(rng)));
}

void check(const quorvane::Status& status, const char* what) {
  if (!status) {
    fmt::print(stderr, "{}: {}\n", what, status.error().display());
    std::exit(1);
  }
}

int64_t scalar(Connection& conn, const char* sql) {
  auto value = conn.query_int64(sql);
  if (!value) return -1;
  return *value;
}

// Writes one project's records (not yet indexed) in one transaction.
void write_project(Connection& conn, Words& words, std::mt19937& rng, int p) {
  auto tx = quorvane::db::Transaction::begin(conn);
  if (!tx) std::exit(1);
  const std::string project_id = fmt::format("{:032x}", 0x10000000 + p);
  check(conn.execute("INSERT INTO project (id, name, goal_statement, description) VALUES (?1, ?2, ?3, ?4)", project_id,
                     fmt::format("project {}", p), words.markdown(600), words.markdown(content_size(rng))),
        "project");
  int task_number = 0;
  for (int ph = 0; ph < kPhasesPerProject; ++ph) {
    const std::string phase_id = fmt::format("{:032x}", (p + 1) * 1000000 + ph);
    check(conn.execute("INSERT INTO phase (id, project_id, name, phase_order, description) VALUES (?1, ?2, ?3, ?4, ?5)",
                       phase_id, project_id, words.next() + " phase", ph, words.markdown(content_size(rng))),
          "phase");
    for (int t = 0; t < kTasksPerPhase; ++t, ++task_number) {
      check(conn.execute("INSERT INTO task (id, phase_id, name, spec) VALUES (?1, ?2, ?3, ?4)",
                         fmt::format("{:032x}", (p + 1) * 1000000 + 100000 + task_number), phase_id,
                         words.next() + " task", words.markdown(content_size(rng))),
            "task");
    }
  }
  for (int n = 0; n < kNodesPerProject; ++n) {
    check(conn.execute("INSERT INTO context_node (id, project_id, name, type, scope_level, content) "
                       "VALUES (?1, ?2, ?3, 'rule', 'project', ?4)",
                       fmt::format("{:032x}", (p + 1) * 1000000 + 500000 + n), project_id, words.next() + " rule",
                       words.markdown(content_size(rng))),
          "node");
  }
  check(tx->commit(), "commit");
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
  return {at(0.50), at(0.99)};
}

// The statement db::search::search and search_scoped run (db::search::kRankedSql), through the
// bare C API: prepare, bind, read every column of every row, finalize. With the MATCH expression
// each of them binds, it is the floor of each.
constexpr const char* kFloorSql = quorvane::db::search::kRankedSql;
// The statement before the cap: FTS5 ranks every matching row (bm25 of each) before the LIMIT.
constexpr const char* kUncappedSql =
    "SELECT entity_type, entity_id, name, snippet(specs_fts, 3, '', '', '\u2026', 64) FROM specs_fts "
    "WHERE specs_fts MATCH ?1 AND rank MATCH 'bm25(1.0, 1.0, 1.0, 1.0, 0.0)' ORDER BY rank LIMIT ?2";

std::size_t raw_search(sqlite3* db, const char* sql, const std::string& match) {
  if (match.empty()) return 0;
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(stmt, 2, quorvane::db::search::kSearchLimit);
  if (sqlite3_bind_parameter_count(stmt) >= 5) {
    sqlite3_bind_null(stmt, 3);
    sqlite3_bind_int(stmt, 4, 0);
    sqlite3_bind_int64(stmt, 5, quorvane::db::search::kSearchCandidates);
  }
  std::size_t bytes = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
  }
  sqlite3_finalize(stmt);
  return bytes;
}

struct QuerySet {
  std::string name;
  std::vector<std::string> queries;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--projects" && i + 1 < argc) g_projects = std::max(2, std::atoi(argv[++i]));
    else args.push_back(argv[i]);
  }
  const std::string path = !args.empty() ? args[0] : "/tmp/quorvane-search-bench.db";
  std::mt19937 rng(20261213);
  Words words(rng);

  auto opened = Connection::open_read_write(path);
  if (!opened) return 1;
  Connection conn = std::move(*opened);
  const auto open_start = Clock::now();
  check(quorvane::db::schema::initialize_db(conn), "initialize");
  fmt::print("opened (schema and migrations) in {:.0f} ms\n", ms_since(open_start));
  check(conn.exec("PRAGMA synchronous = NORMAL"), "pragma");

  const int64_t expected_rows = static_cast<int64_t>(g_projects) * 5000;
  if (scalar(conn, "SELECT COUNT(*) FROM specs_fts") != expected_rows) {
    fmt::print("building {} rows in {} (once; reused by later runs)\n", expected_rows, path);
    check(conn.exec("DELETE FROM project"), "clear");
    auto start = Clock::now();
    for (int p = 0; p < g_projects; ++p) {
      write_project(conn, words, rng, p);
      auto tx = quorvane::db::Transaction::begin(conn);
      const auto index_start = Clock::now();
      check(quorvane::db::search::reindex_project(conn, fmt::format("{:032x}", 0x10000000 + p)), "reindex");
      check(tx->commit(), "commit");
      fmt::print("  project {:2}: 5,000 rows indexed in {:.0f} ms\n", p, ms_since(index_start));
      std::fflush(stdout);
    }
    fmt::print("built in {:.1f} s\n", ms_since(start) / 1000);
  }
  fmt::print("rows indexed: {}, database: {:.0f} MB, mean content: {:.1f} KB\n", scalar(conn, "SELECT COUNT(*) FROM specs_fts"),
             static_cast<double>(std::filesystem::file_size(path)) / 1e6,
             static_cast<double>(scalar(conn, "SELECT CAST(AVG(length(content)) AS INTEGER) FROM specs_fts")) / 1024);

  // Content words (below the 100 most frequent, which behave like "the" and "of" in prose)
  // drawn uniformly; then the degenerate texts: the most frequent words, which nearly every row
  // holds, and operator and punctuation soup.
  std::uniform_int_distribution<std::size_t> content_rank(100, 19999);
  auto phrase = [&](int n) {
    std::string q;
    for (int i = 0; i < n; ++i) q += (i ? " " : "") + words.rank(content_rank(rng));
    return q;
  };
  std::vector<QuerySet> sets = {{"1 word", {}}, {"3 words", {}}, {"8 words", {}}, {"stop word", {}},
                                {"8 stop words", {}}, {"operators", {}}};
  for (int i = 0; i < kQueriesPerSet; ++i) {
    sets[0].queries.push_back(phrase(1));
    sets[1].queries.push_back(phrase(3));
    sets[2].queries.push_back(phrase(8));
  }
  for (int i = 0; i < kDegenerateQueries; ++i) {
    sets[3].queries.push_back(words.rank(static_cast<std::size_t>(i % 10)));
    std::string eight;
    for (int w = 0; w < 8; ++w) eight += (w ? " " : "") + words.rank(static_cast<std::size_t>((i + w) % 10));
    sets[4].queries.push_back(eight);
  }
  const std::vector<std::string> operators = {"\"", "a\"b OR NEAR", "***", "NEAR(x y)", "content:" + words.rank(300),
                                              "   ", std::string("\0x", 2), "(" + words.rank(200) + " OR"};
  for (int i = 0; i < kQueriesPerSet; ++i) sets[5].queries.push_back(operators[static_cast<std::size_t>(i) % operators.size()]);

  const bool queries = !(args.size() > 1 && args[1] == "reindex");
  const std::string scope = fmt::format("{:032x}", 0x10000000 + std::min(7, g_projects - 1));
  fmt::print("\n{:<12} {:>17} {:>17} {:>17} {:>17} {:>17} {:>17}\n", "query set", "search", "sqlite floor",
             "search_scoped", "sqlite floor", "uncapped", "scoped uncapped");
  fmt::print("(ms, p50 / p99; {} queries a set, {} for the stop-word sets)\n", kQueriesPerSet, kDegenerateQueries);
  std::fflush(stdout);
  for (const auto& set : sets) {
    if (!queries) break;
    std::vector<double> ours, scoped, floor, scoped_floor, uncapped, scoped_uncapped;
    // The six runs of a query take turns going first, so none always meets the pages the
    // others have just read.
    for (std::size_t i = 0; i < set.queries.size(); ++i) {
      const std::string& q = set.queries[i];
      const std::string match = quorvane::db::search::sanitize_fts_query(q);
      const std::function<void()> runs[] = {
          [&] {
            auto hits = quorvane::db::search::search(conn, q);
            if (!hits) fmt::print(stderr, "search failed: {}\n", hits.error().display());
          },
          [&] {
            if (!match.empty()) (void)raw_search(conn.get(), kFloorSql, quorvane::db::search::text_match(match));
          },
          [&] {
            auto hits = quorvane::db::search::search_scoped(conn, scope, q);
            if (!hits) fmt::print(stderr, "scoped search failed: {}\n", hits.error().display());
          },
          [&] {
            if (!match.empty()) (void)raw_search(conn.get(), kFloorSql, quorvane::db::search::scoped_match(scope, match));
          },
          [&] {
            if (!match.empty()) (void)raw_search(conn.get(), kUncappedSql, quorvane::db::search::text_match(match));
          },
          [&] {
            if (!match.empty()) (void)raw_search(conn.get(), kUncappedSql, quorvane::db::search::scoped_match(scope, match));
          },
      };
      std::vector<double>* samples[] = {&ours, &floor, &scoped, &scoped_floor, &uncapped, &scoped_uncapped};
      for (std::size_t k = 0; k < 6; ++k) {
        const std::size_t run = (i + k) % 6;
        const auto start = Clock::now();
        runs[run]();
        samples[run]->push_back(ms_since(start));
      }
    }
    auto a = percentiles(ours), b = percentiles(floor), c = percentiles(scoped), d = percentiles(scoped_floor);
    auto e = percentiles(uncapped), f = percentiles(scoped_uncapped);
    fmt::print("{:<12} {:>7.2f} / {:>7.2f} {:>7.2f} / {:>7.2f} {:>7.2f} / {:>7.2f} {:>7.2f} / {:>7.2f} {:>7.2f} / {:>7.2f} "
               "{:>7.2f} / {:>7.2f}\n",
               set.name, a.p50, a.p99, b.p50, b.p99, c.p50, c.p99, d.p50, d.p99, e.p50, e.p99, f.p50, f.p99);
    std::fflush(stdout);
  }

  // The rebuild of one 5,000-row project, under the main lock as the back-fill runs it.
  const std::string target = fmt::format("{:032x}", 0x10000000 + std::min(3, g_projects - 1));
  auto timed_reindex = [&](const char* label) {
    auto start = Clock::now();
    auto tx = quorvane::db::Transaction::begin(conn);
    check(quorvane::db::search::reindex_project(conn, target), "reindex");
    check(tx->commit(), "commit");
    fmt::print("reindex_project, 5,000 rows, {:<28} {:8.0f} ms (main lock held throughout)\n", label, ms_since(start));
  };
  fmt::print("\n");
  timed_reindex("texts unchanged:");
  check(conn.execute("UPDATE context_node SET content = content || ' changed' WHERE project_id = ?1", target), "touch");
  check(conn.execute("UPDATE task SET spec = spec || ' changed' WHERE phase_id IN (SELECT id FROM phase WHERE project_id = ?1)",
                     target),
        "touch");
  check(conn.execute("UPDATE phase SET description = description || ' changed' WHERE project_id = ?1", target), "touch");
  timed_reindex("every text changed:");
  const std::string key_match = "project_key : \"" + quorvane::db::search::project_key(target) + "\"";
  check(conn.execute("DELETE FROM specs_fts WHERE specs_fts MATCH ?1", key_match), "drop rows");
  timed_reindex("all 5,000 rows missing:");

  // The floors: the same 5,000 rows written by bare statements, one INSERT ... SELECT per table,
  // first over the stored rows (deleted through the project's key in the same transaction),
  // then into an index without them.
  const std::string key = quorvane::db::search::project_key(target);
  auto bare_insert = [&] {
    check(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) SELECT 'project', "
                       "id, name, description || ' ' || goal_statement || ' ' || tech_stack || ' ' || constraints || "
                       "' ' || non_goals, ?2 FROM project WHERE id = ?1",
                       target, key),
          "floor");
    check(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) SELECT 'phase', id, "
                       "name, description || ' ' || acceptance_criteria || ' ' || boundary || ' ' || deliverables || "
                       "' ' || dependencies, ?2 FROM phase WHERE project_id = ?1",
                       target, key),
          "floor");
    check(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) SELECT 'task', t.id, "
                       "t.name, t.spec || ' ' || t.constraints || ' ' || t.acceptance_criteria || ' ' || "
                       "t.context_dependencies, ?2 FROM task t JOIN phase p ON p.id = t.phase_id WHERE p.project_id = ?1",
                       target, key),
          "floor");
    check(conn.execute("INSERT INTO specs_fts (entity_type, entity_id, name, content, project_key) SELECT "
                       "'context_node', id, name, content, ?2 FROM context_node WHERE project_id = ?1",
                       target, key),
          "floor");
  };
  {
    auto start = Clock::now();
    auto tx = quorvane::db::Transaction::begin(conn);
    check(conn.execute("DELETE FROM specs_fts WHERE specs_fts MATCH ?1", key_match), "floor");
    bare_insert();
    check(tx->commit(), "commit");
    fmt::print("floor: bare DELETE of the 5,000 rows, then INSERT ... SELECT {:8.0f} ms\n", ms_since(start));
  }
  check(conn.execute("DELETE FROM specs_fts WHERE specs_fts MATCH ?1", key_match), "drop rows");
  {
    auto start = Clock::now();
    auto tx = quorvane::db::Transaction::begin(conn);
    bare_insert();
    check(tx->commit(), "commit");
    fmt::print("floor: the same 5,000 rows by four bare INSERT ... SELECT      {:8.0f} ms\n", ms_since(start));
  }
  return 0;
}
