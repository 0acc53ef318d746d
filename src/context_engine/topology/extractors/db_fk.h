// A CREATE TABLE statement in a Rust schema or migration file gives a "table" node; each REFERENCES
// target inside it another (first sighting: attrs {"discovered_via":"fk"}) and a "references_table"
// edge.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context_engine/topology/extractor.h"

namespace quorvane::context_engine::topology::extractors::db_fk {

class DbFkExtractor final : public extractor::Extractor {
 public:
  std::string_view name() const override { return "db_fk"; }
  bool accepts(std::string_view path) const override;
  extractor::ExtractorOutput extract(std::span<const extractor::FileInput> files) const override;
};

}  // namespace quorvane::context_engine::topology::extractors::db_fk
