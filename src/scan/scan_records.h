// The records of a first-pass repository scan.
//
// A ScannedItem is one finding: its category, the path of the file it came from relative to the
// scan root ("/" between components; empty for the directory-structure item), a title for the
// reviewer, its content as the text of one compact JSON object (keys in byte order) and a
// confidence between 0 and 1. A ScannedGap is one missing kind of knowledge, with the paths that
// could fill it as the text of a compact JSON array. The field names are the ingestion columns
// they later fill.
#pragma once

#include <string>
#include <vector>

namespace quorvane::scan {

struct ScannedItem {
  std::string category;
  std::string source_path;
  std::string title;
  std::string content;
  double confidence = 0.0;

  bool operator==(const ScannedItem&) const = default;
};

struct ScannedGap {
  std::string category;
  std::string description;
  std::string suggested_sources;

  bool operator==(const ScannedGap&) const = default;
};

struct ScanResult {
  std::vector<ScannedItem> items;
  std::vector<ScannedGap> gaps;
};

using Items = std::vector<ScannedItem>;

}  // namespace quorvane::scan
