// A project's file mappings compiled into one matcher, cached per project, and the governing
// nodes of a file read through it.
//
// MappingMatcher answers, for a path, the ids of the nodes whose mappings match it by the
// file-mapping glob rule (db::file_mapping::glob_matches), each once, in the order of their
// oldest matching mapping. The patterns are translated to RE2 expressions (Latin-1, so bytes
// match bytes as the rule does) and tested together in one RE2::Set pass; a pattern RE2 will
// not take, and every pattern when the set cannot be built or runs out of memory on a path, is
// tested by the glob rule itself, so a match is never lost.
//
// matcher_for(conn, project) reads the project's mapping stamp (db::file_mapping_version) and
// answers the cached matcher when it was built at that stamp; otherwise it reads the mappings
// together with their stamp in one statement, builds and caches. Without a stamp nothing is
// cached. The cache is process-wide and thread-safe; matchers are shared read-only.
//
// governing_nodes(conn, project, path) answers what db::file_mapping::resolve_file_to_nodes
// answers (inactive nodes included; a mapped node that cannot be read fails the call), with the
// nodes read in batches. Both read on the caller's locked connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/context_node.h"
#include "db/sqlite.h"

namespace quorvane::context_engine::mapping_matcher {

struct Mapping {
  std::string glob_pattern;
  std::string context_node_id;
};

// The RE2 expression (Latin-1, to be matched whole) of a pattern under the glob rule, for a
// path whose backslashes are turned into "/" and which is followed by one "/".
std::string mapping_glob_regex(std::string_view pattern);

class MappingMatcher {
 public:
  // Mappings oldest first.
  static std::shared_ptr<const MappingMatcher> build(std::vector<Mapping> mappings);

  std::vector<std::string> node_ids_for(std::string_view path) const;
  std::size_t size() const { return mappings_.size(); }

  MappingMatcher(const MappingMatcher&) = delete;
  MappingMatcher& operator=(const MappingMatcher&) = delete;
  ~MappingMatcher();

 private:
  struct Compiled;  // the RE2 set, kept out of this header
  MappingMatcher();
  std::vector<Mapping> mappings_;
  std::vector<std::size_t> unset_;  // patterns the set does not hold, tested one by one
  std::unique_ptr<Compiled> compiled_;
};

Result<std::shared_ptr<const MappingMatcher>> matcher_for(db::Connection& conn, std::string_view project_id);

Result<std::vector<db::context_node::ContextNode>> governing_nodes(db::Connection& conn, std::string_view project_id,
                                                                   std::string_view path);

}  // namespace quorvane::context_engine::mapping_matcher
