// The vocabulary of synonyms (main-database table `taxonomy_entry`) and its two questions:
// which words mean the same as a word (expand_token), and which domain a word points to
// (lookup_domain_for_token).
//
// A row ties one synonym to a canonical term, may name a domain, and is global (no project) or
// belongs to one project; within one scope a (canonical, synonym) pair occurs once. Terms are
// compared byte for byte and stored as given (no trimming, no case change). Functions run on the
// caller's locked connection and open no transaction. Lists are sorted by canonical term, then
// synonym; without a project id they hold the global rows only, with one the project's rows as
// well. Create stores source "user" unless one of "system", "user", "inferred" is named (else
// invalid "invalid source '{}': must be system, user, or inferred"); an unknown project is
// "project not found: {}", a pair that its scope already holds the conflict "taxonomy entry
// already exists: {canonical}/{synonym}". Update keeps every absent field (a domain cannot go
// back to NULL). A missing row is "taxonomy_entry not found: {}".
//
// Expansion reads the active global rows plus the active rows of the project: every synonym of
// every concept that carries the token as a synonym, the project's words first, each once; no
// match is an empty list (not the token). The domain lookup answers the domain of an active
// row carrying the token, a project row before a global one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::taxonomy {

// requires: main lock; main read for the reads.

struct TaxonomyEntry {
  std::string id;
  std::optional<std::string> project_id;
  std::string canonical;
  std::string synonym;
  std::optional<std::string> domain;
  std::string source;  // "system", "user" or "inferred"
  bool active = true;
  std::string created_at;

  bool operator==(const TaxonomyEntry&) const = default;
};

// The eight members in field order; project_id and domain null when absent.
void to_json(nlohmann::ordered_json& out, const TaxonomyEntry& entry);

// Maps the columns id, project_id, canonical, synonym, domain, source, active, created_at.
Result<TaxonomyEntry> row_to_taxonomy_entry(const Statement& row);

Result<std::vector<TaxonomyEntry>> list_taxonomy(Connection& conn, const std::optional<std::string>& project_id,
                                                 const std::optional<std::string>& domain);
Result<std::optional<TaxonomyEntry>> get_taxonomy_entry(Connection& conn, std::string_view id);
Result<TaxonomyEntry> create_taxonomy_entry(Connection& conn, const std::optional<std::string>& project_id,
                                            std::string_view canonical, std::string_view synonym,
                                            const std::optional<std::string>& domain,
                                            const std::optional<std::string>& source);
Result<TaxonomyEntry> update_taxonomy_entry(Connection& conn, std::string_view id,
                                            const std::optional<std::string>& canonical,
                                            const std::optional<std::string>& synonym,
                                            const std::optional<std::string>& domain, std::optional<bool> active);
Status delete_taxonomy_entry(Connection& conn, std::string_view id);

Result<std::vector<std::string>> expand_token(Connection& conn, std::string_view token, std::string_view project_id);
// The active vocabulary one project sees (its rows and the global ones), read in one query, so
// that many tokens are expanded without a query each: expand answers exactly what
// expand_token answers on the database as it was read.
class Vocabulary {
 public:
  static Result<Vocabulary> read(Connection& conn, std::string_view project_id);
  std::vector<std::string> expand(std::string_view token) const;

 private:
  struct Row {
    int64_t rowid = 0;
    int scope_group = 1;  // 0 for the project's rows, 1 for global ones
    std::string synonym;
  };
  std::vector<Row> rows_;
  // canonical term -> positions in rows_; synonym -> the canonical terms carrying it
  std::unordered_map<std::string, std::vector<std::size_t>> by_canonical_;
  std::unordered_map<std::string, std::vector<std::string>> canonicals_of_;
};

Result<std::optional<std::string>> lookup_domain_for_token(Connection& conn, std::string_view token,
                                                           std::string_view project_id);

}  // namespace quorvane::db::taxonomy
