/*
 * Turns a finding's category and file path into a scope, and stores findings with that scope
 * attached. The category is checked first and may settle the answer without touching the database.
 * Otherwise the path is cut into folder names, and these are looked up one by one from the deepest
 * upwards until the taxonomy knows one. create_classified_item runs this before its insert, so a
 * failed lookup stores nothing.
 */
#include "ingest/scope_classifier.h"

#include <array>
#include <vector>

#include "core/ascii.h"
#include "db/taxonomy.h"

namespace quorvane::ingest::scope_classifier {

namespace {

constexpr std::array<std::string_view, 11> kProjectCategories = {
    "tech_stack", "doc",          "config",   "ci",       "environment",   "structure",
    "architecture", "relationship", "file_mapping", "orphaned", "directory_tree"};

// Folder names that say nothing about a domain; "src-tauri" is where desktop web-view
// projects keep their native code.
constexpr std::array<std::string_view, 15> kGenericFolders = {
    "ui",     "src",    "app",      "lib",      "pkg",      "test",         "dist",     "tests",
    "build",  "target", "crates",   "packages", "internal", "node_modules", "src-tauri"};

std::string ascii_lower_scope(std::string_view text) { return core::ascii::lower(text); }

template <std::size_t N>
bool contains_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (auto candidate : words) {
    if (candidate == word) return true;
  }
  return false;
}

// For "src/Billing API/ui/form.ts" the pieces are src, Billing API, ui and form.ts; the last is
// dropped as the file name, src and ui as generic, and "Billing API" is kept. Pieces keep their
// own case here, because the caller lowers them for the lookup.
std::vector<std::string> folder_pieces(std::string_view source_path) {
  std::vector<std::string> pieces;
  std::string current;
  for (char c : source_path) {
    if (c == '/' || c == '\\') {
      if (!current.empty()) pieces.push_back(std::move(current));
      // The move leaves current in an unspecified state, so it must be cleared before the next
      // piece is gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  // A path of a single piece keeps it, so a bare name is still looked up.
  if (pieces.size() > 1) pieces.pop_back();
  std::vector<std::string> kept;
  for (auto& piece : pieces) {
    if (!contains_word(kGenericFolders, ascii_lower_scope(piece))) kept.push_back(std::move(piece));
  }
  return kept;
}

}  // namespace

std::string slug(std::string_view piece) {
  std::string out;
  bool pending_dash = false;
  for (char c : piece) {
    const bool digit = c >= '0' && c <= '9';
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (digit || letter) {
      // The dash is written only once a further letter or digit arrives, which rules out a
      // trailing one; the empty check rules out a leading one. " Billing -- API " gives
      // "billing-api". Bytes outside ASCII count as separators too.
      if (pending_dash && !out.empty()) out += '-';
      pending_dash = false;
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      pending_dash = true;
    }
  }
  return out;
}

Result<Scope> classify(std::string_view category, std::string_view source_path, db::Connection& conn,
                       std::string_view project_id) {
  if (contains_word(kProjectCategories, category)) return Scope{"project", ""};
  const auto pieces = folder_pieces(source_path);
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    const std::string token = ascii_lower_scope(*it);
    auto domain = db::taxonomy::lookup_domain_for_token(conn, token, project_id);
    if (!domain) return fail(domain.error());
    if (!*domain) continue;
    // A folder "billing" that resolves to the domain "Billing" gives the domain itself, while a
    // folder "payments" that resolves to "Billing" gives the feature "payments".
    if (ascii_lower_scope(**domain) == token) return Scope{"domain", **domain};
    return Scope{"feature", slug(*it)};
  }
  return Scope{"project", ""};
}

Result<db::project_import::IngestionItem> create_classified_item(db::Connection& conn,
                                                                 db::project_import::NewIngestionItem item,
                                                                 std::string_view change_type) {
  auto scope = classify(item.category, item.source_path, conn, item.project_id);
  if (!scope) return fail(scope.error());
  item.scope_level = scope->level;
  item.scope_name = scope->name;
  if (change_type.empty()) return db::project_import::create_ingestion_item(conn, item);
  return db::project_import::create_ingestion_item_with_change_type(conn, item, change_type);
}

}  // namespace quorvane::ingest::scope_classifier
