#include "db/snapshot_store.h"

#include <openssl/sha.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace quorvane::db::snapshot_store {

namespace {

// List parts are lists of 65-byte entries; they are cut smaller than record parts.
constexpr std::size_t kPartListMinBytes = 4 * 1024;
constexpr std::size_t kPartHashLength = 64;
// How many parts assemble() asks for at a time.
constexpr std::size_t kPartFetchBatch = 64;

// FNV-1a: cheap and stable from build to build, which is all a cut needs.
uint64_t part_cut_hash(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool part_cuts_here(std::size_t bytes, std::size_t min_bytes, std::string_view key) {
  return bytes >= kPartMaxBytes || (bytes >= min_bytes && (part_cut_hash(key) & 7) == 0);
}

QuorvaneError malformed_parts(std::string what) {
  return QuorvaneError::database(fmt::format("snapshot parts: {}", what));
}

bool is_part_hash(std::string_view text) {
  if (text.size() != kPartHashLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string_view> part_lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string part_hash(std::string_view body) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * SHA256_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

Status PartWriter::add(int member, std::string_view key, std::string_view record_json) {
  if (member < 0 || member >= kMemberCount || member < member_) return fail(malformed_parts("members out of order"));
  if (member != member_ && records_.records > 0) {
    if (auto s = cut_record_part(); !s) return s;
  }
  member_ = member;
  if (records_.records > 0) records_.body += ',';
  records_.body.append(record_json);
  ++records_.records;
  if (part_cuts_here(records_.body.size(), kPartMinBytes, key)) return cut_record_part();
  return {};
}

Status PartWriter::cut_record_part() {
  filling_bytes_ += records_.body.size();
  filling_.parts.push_back(Part{std::string(), std::move(records_.body)});
  filling_.members.push_back(member_);
  records_ = {};
  records_.body.reserve(2 * kPartMinBytes);
  if (filling_bytes_ < kSinkBatchBytes) return {};
  return start_hashing();
}

Status PartWriter::start_hashing() {
  if (auto s = finish_hashing(); !s) return s;
  hashing_ = std::move(filling_);
  filling_ = {};
  filling_bytes_ = 0;
  if (hashing_.parts.empty()) return {};
  auto hash_all = [parts = &hashing_.parts] {
    for (auto& part : *parts) part.hash = part_hash(part.body);
  };
  try {
    hashed_ = std::async(std::launch::async, hash_all);
  } catch (const std::system_error&) {
    // No thread to spare: the batch is hashed here.
    hash_all();
    std::promise<void> done;
    done.set_value();
    hashed_ = done.get_future();
  }
  return {};
}

Status PartWriter::finish_hashing() {
  if (!hashed_.valid()) return {};
  hashed_.get();
  Batch batch = std::move(hashing_);
  hashing_ = {};
  for (std::size_t i = 0; i < batch.parts.size(); ++i) {
    if (auto s = add_entry(fmt::format("{}{}", batch.members[i], batch.parts[i].hash)); !s) return s;
  }
  for (auto& part : list_parts_) batch.parts.push_back(std::move(part));
  list_parts_.clear();
  return sink_(batch.parts);
}

Status PartWriter::add_entry(std::string entry) {
  if (listing_ == Listing::kEntriesOnly) {
    entries_.push_back(std::move(entry));
    return {};
  }
  if (list_.records > 0) list_.body += '\n';
  list_.body += entry;
  ++list_.records;
  if (part_cuts_here(list_.body.size(), kPartListMinBytes, entry)) return cut_list_part();
  return {};
}

Status PartWriter::cut_list_part() {
  Part part{part_hash(list_.body), std::move(list_.body)};
  list_ = {};
  if (!row_.empty()) row_ += '\n';
  row_ += part.hash;
  list_parts_.push_back(std::move(part));
  return {};
}

Status PartWriter::hand_over_records() {
  if (records_.records > 0) {
    if (auto s = cut_record_part(); !s) return s;
  }
  if (auto s = start_hashing(); !s) return s;
  return finish_hashing();
}

PartWriter::~PartWriter() {
  if (hashed_.valid()) hashed_.wait();
}

Result<std::vector<std::string>> PartWriter::finish_entries() {
  if (listing_ != Listing::kEntriesOnly) return fail(malformed_parts("a listing writer has no entries to give"));
  if (auto s = hand_over_records(); !s) return fail(s.error());
  return std::exchange(entries_, {});
}

Status PartWriter::add_entries(std::vector<std::string> entries) {
  if (entries.empty()) return {};
  // As at any change of member, this writer's last record part ends here, and its parts are
  // listed before the later ones.
  if (auto s = hand_over_records(); !s) return s;
  member_ = kMemberCount;
  for (auto& entry : entries) {
    if (auto s = add_entry(std::move(entry)); !s) return s;
  }
  return {};
}

Result<std::string> PartWriter::finish() {
  if (auto s = hand_over_records(); !s) return fail(s.error());
  if (list_.records > 0) {
    if (auto s = cut_list_part(); !s) return fail(s.error());
  }
  if (!list_parts_.empty()) {
    std::vector<Part> last = std::move(list_parts_);
    list_parts_.clear();
    if (auto s = sink_(last); !s) return fail(s.error());
  }
  return std::move(row_);
}

Status keep_parts(Connection& version_db, std::span<const Part> parts) {
  // Most parts of a snapshot are kept already: they are looked up by hash, and only the new ones
  // bind their body (an insert that is then ignored would copy every body twice for nothing).
  auto kept = version_db.prepare("SELECT 1 FROM spec_snapshot_part WHERE hash = ?1");
  if (!kept) return fail(kept.error());
  auto insert = version_db.prepare("INSERT OR IGNORE INTO spec_snapshot_part (hash, body) VALUES (?1, ?2)");
  if (!insert) return fail(insert.error());
  for (const auto& part : parts) {
    kept->reset();
    if (auto bound = kept->bind(1, part.hash); !bound) return bound;
    auto found = kept->step();
    if (!found) return fail(found.error());
    if (*found) continue;
    insert->reset();
    if (auto bound = insert->bind(1, part.hash); !bound) return bound;
    // The body outlives the statement's run: SQLite reads it in place.
    if (sqlite3_bind_text64(insert->get(), 2, part.body.data(), part.body.size(), SQLITE_STATIC, SQLITE_UTF8) !=
        SQLITE_OK) {
      return fail(malformed_parts(fmt::format("cannot bind a part of {} bytes", part.body.size())));
    }
    if (auto ran = insert->run(); !ran) return ran;
  }
  return {};
}

Result<std::vector<std::string>> read_parts(Connection& version_db, const std::vector<std::string>& hashes) {
  auto select = version_db.prepare("SELECT body FROM spec_snapshot_part WHERE hash = ?1");
  if (!select) return fail(select.error());
  std::vector<std::string> bodies;
  bodies.reserve(hashes.size());
  for (const auto& hash : hashes) {
    select->reset();
    if (auto bound = select->bind(1, hash); !bound) return fail(bound.error());
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(malformed_parts(fmt::format("part {} is missing", hash)));
    auto body = select->text(0);
    if (!body) return fail(body.error());
    bodies.push_back(std::move(*body));
  }
  return bodies;
}

Result<DocumentPieces> DocumentPieces::open(std::string_view row_text, PartFetch fetch) {
  std::vector<std::string> list_hashes;
  for (auto line : part_lines_of(row_text)) {
    if (!is_part_hash(line)) return fail(malformed_parts("a list names no part"));
    list_hashes.emplace_back(line);
  }
  auto lists = fetch(list_hashes);
  if (!lists) return fail(lists.error());
  if (lists->size() != list_hashes.size()) return fail(malformed_parts("a list part is missing"));

  DocumentPieces pieces(std::move(fetch));
  for (const auto& list : *lists) {
    for (auto line : part_lines_of(list)) {
      if (line.size() != kPartHashLength + 1 || line[0] < '0' || line[0] >= '0' + kMemberCount ||
          !is_part_hash(line.substr(1))) {
        return fail(malformed_parts("a list entry is malformed"));
      }
      const int member = line[0] - '0';
      if (!pieces.entries_.empty() && member < pieces.entries_.back().member) {
        return fail(malformed_parts("members out of order"));
      }
      pieces.entries_.push_back({member, std::string(line.substr(1))});
    }
  }
  return pieces;
}

void DocumentPieces::open_up_to(int member, std::string& out) {
  while (open_member_ < member) {
    if (open_member_ >= 0) out += "],";
    ++open_member_;
    out += fmt::format("\"{}\":[", kMembers[open_member_]);
    first_in_member_ = true;
  }
}

Result<std::string> DocumentPieces::next() {
  std::string out;
  if (!begun_) {
    begun_ = true;
    out = "{";
  }
  while (next_entry_ < entries_.size()) {
    if (batch_at_ == batch_.size()) {
      // The next parts' bodies, a batch at a time: the document is never held whole.
      batch_.clear();
      batch_at_ = 0;
      const std::size_t end = std::min(entries_.size(), next_entry_ + kPartFetchBatch);
      std::vector<std::string> hashes;
      for (std::size_t i = next_entry_; i < end; ++i) hashes.push_back(entries_[i].hash);
      auto bodies = fetch_(hashes);
      if (!bodies) return fail(bodies.error());
      if (bodies->size() != hashes.size()) return fail(malformed_parts("a part is missing"));
      batch_ = std::move(*bodies);
    }
    open_up_to(entries_[next_entry_].member, out);
    if (!first_in_member_) out += ',';
    std::string& body = batch_[batch_at_++];
    first_in_member_ = false;
    ++next_entry_;
    if (out.empty()) {
      out = std::move(body);
    } else {
      out += body;
    }
    body = {};
    if (!out.empty()) return out;
  }
  if (!ended_) {
    ended_ = true;
    open_up_to(kMemberCount - 1, out);
    out += "]}";
  }
  return out;
}

Result<std::string> assemble(std::string_view row_text, const PartFetch& fetch) {
  auto pieces = DocumentPieces::open(row_text, fetch);
  if (!pieces) return fail(pieces.error());
  std::string out;
  while (true) {
    auto piece = pieces->next();
    if (!piece) return fail(piece.error());
    if (piece->empty()) return out;
    out += *piece;
  }
}

}  // namespace quorvane::db::snapshot_store
