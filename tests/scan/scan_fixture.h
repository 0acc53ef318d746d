// Small repository trees on disk for the scanner's tests, and lookups in a scan's items.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan/scan_records.h"
#include "support/temp_dir.h"

namespace quorvane::testing::scan_fixture {

namespace fs = std::filesystem;
using scan::Items;
using scan::ScannedItem;

// Writes `content` at root/relative, creating the folders on the way.
inline fs::path put(const fs::path& root, const std::string& relative, std::string_view content = "x") {
  // The relative path must not start with a slash, because std::filesystem would then discard root
  // and write elsewhere.
  fs::path path = root / relative;
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  return path;
}

inline fs::path mkdir(const fs::path& root, const std::string& relative) {
  fs::create_directories(root / relative);
  return root / relative;
}

// An empty category selects every item. Scan order and duplicates are kept, so tests can check
// both.
inline std::vector<std::string> paths_of(const Items& items, std::string_view category = {}) {
  std::vector<std::string> paths;
  for (const auto& item : items) {
    if (category.empty() || item.category == category) paths.push_back(item.source_path);
  }
  return paths;
}

// Returns the first match, or null. The pointer refers into items, so the list must outlive it and
// stay unchanged; do not pass a temporary.
inline const ScannedItem* find_item(const Items& items, std::string_view source_path, std::string_view category = {}) {
  for (const auto& item : items) {
    if (item.source_path == source_path && (category.empty() || item.category == category)) return &item;
  }
  return nullptr;
}

// Throws if the content is not JSON, which fails the calling test.
inline nlohmann::json content_of(const ScannedItem& item) { return nlohmann::json::parse(item.content); }

}  // namespace quorvane::testing::scan_fixture
