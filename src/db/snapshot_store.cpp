#include "db/snapshot_store.h"

#include <openssl/sha.h>
#include <sqlite3.h>
#include <zstd.h>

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
// The fastest of the compressor's usual levels: parts are compressed while a snapshot is read,
// and a third of the bytes is what matters, not the last few percent.
constexpr int kPackLevel = 1;
// No body SQLite could have stored plain is longer (its default length limit): a compressed
// part claiming more is corrupt, and is refused before anything is allocated for it.
constexpr unsigned long long kUnpackedMaxBytes = 1'000'000'000;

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

struct PartPacker::State {
  ZSTD_CCtx* context = nullptr;
  std::string scratch;
};

PartPacker::PartPacker() : state_(std::make_unique<State>()) {
  state_->context = ZSTD_createCCtx();
  if (state_->context) {
    // A checksum of the body in each compressed part: a damaged part fails to unpack instead of
    // coming back as a different body.
    ZSTD_CCtx_setParameter(state_->context, ZSTD_c_compressionLevel, kPackLevel);
    ZSTD_CCtx_setParameter(state_->context, ZSTD_c_checksumFlag, 1);
  }
}

PartPacker::~PartPacker() { ZSTD_freeCCtx(state_->context); }

std::string PartPacker::pack(std::string_view body) {
  // Without a context (no memory for it) every part is kept plain, which is always readable.
  if (!state_->context || body.empty()) return {};
  const std::size_t bound = ZSTD_compressBound(body.size());
  if (state_->scratch.size() < bound) state_->scratch.resize(bound);
  const std::size_t size =
      ZSTD_compress2(state_->context, state_->scratch.data(), state_->scratch.size(), body.data(), body.size());
  if (ZSTD_isError(size) || size >= body.size()) return {};
  return std::string(state_->scratch.data(), size);
}

Result<std::string> unpack(int64_t encoding, std::string_view stored) {
  if (encoding == kEncodingPlain) return std::string(stored);
  if (encoding != kEncodingCompressed) return fail(malformed_parts(fmt::format("unknown part encoding {}", encoding)));
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > kUnpackedMaxBytes) {
    return fail(malformed_parts("a compressed part is damaged"));
  }
  std::string body(static_cast<std::size_t>(size), '\0');
  const std::size_t got = ZSTD_decompress(body.data(), body.size(), stored.data(), stored.size());
  if (ZSTD_isError(got) || got != body.size()) return fail(malformed_parts("a compressed part is damaged"));
  return body;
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
  filling_.parts.push_back(Part{std::string(), std::move(records_.body), std::string()});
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
  Part part{part_hash(list_.body), std::move(list_.body), std::string()};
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

Result<std::vector<std::size_t>> parts_not_kept(Connection& version_db, std::span<const Part> parts) {
  auto kept = version_db.prepare("SELECT 1 FROM spec_snapshot_part WHERE hash = ?1");
  if (!kept) return fail(kept.error());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    kept->reset();
    if (auto bound = kept->bind(1, parts[i].hash); !bound) return fail(bound.error());
    auto found = kept->step();
    if (!found) return fail(found.error());
    if (!*found) missing.push_back(i);
  }
  return missing;
}

void pack_parts(PartPacker& packer, std::span<Part> parts, const std::vector<std::size_t>& which) {
  for (std::size_t i : which) {
    if (i < parts.size() && parts[i].packed.empty()) parts[i].packed = packer.pack(parts[i].body);
  }
}

Status keep_parts(Connection& version_db, std::span<const Part> parts) {
  // Most parts of a snapshot are kept already: they are looked up by hash, and only the new ones
  // bind their body (an insert that is then ignored would copy every body twice for nothing).
  auto kept = version_db.prepare("SELECT 1 FROM spec_snapshot_part WHERE hash = ?1");
  if (!kept) return fail(kept.error());
  auto insert =
      version_db.prepare("INSERT OR IGNORE INTO spec_snapshot_part (hash, body, encoding) VALUES (?1, ?2, ?3)");
  if (!insert) return fail(insert.error());
  for (const auto& part : parts) {
    kept->reset();
    if (auto bound = kept->bind(1, part.hash); !bound) return bound;
    auto found = kept->step();
    if (!found) return fail(found.error());
    if (*found) continue;
    insert->reset();
    if (auto bound = insert->bind(1, part.hash); !bound) return bound;
    // The bytes outlive the statement's run: SQLite reads them in place. A compressed body is
    // bytes, not text.
    const std::string_view stored = part.stored();
    const int bound = part.packed.empty()
                          ? sqlite3_bind_text64(insert->get(), 2, stored.data(), stored.size(), SQLITE_STATIC, SQLITE_UTF8)
                          : sqlite3_bind_blob64(insert->get(), 2, stored.data(), stored.size(), SQLITE_STATIC);
    if (bound != SQLITE_OK) {
      return fail(malformed_parts(fmt::format("cannot bind a part of {} bytes", stored.size())));
    }
    if (auto encoded = insert->bind(3, part.encoding()); !encoded) return encoded;
    if (auto ran = insert->run(); !ran) return ran;
  }
  return {};
}

Result<std::vector<std::string>> read_parts(Connection& version_db, const std::vector<std::string>& hashes) {
  auto select = version_db.prepare("SELECT body, encoding FROM spec_snapshot_part WHERE hash = ?1");
  if (!select) return fail(select.error());
  std::vector<std::string> bodies;
  bodies.reserve(hashes.size());
  for (const auto& hash : hashes) {
    select->reset();
    if (auto bound = select->bind(1, hash); !bound) return fail(bound.error());
    auto row = select->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(malformed_parts(fmt::format("part {} is missing", hash)));
    const auto* stored = static_cast<const char*>(sqlite3_column_blob(select->get(), 0));
    const int stored_size = sqlite3_column_bytes(select->get(), 0);
    auto body = unpack(sqlite3_column_int64(select->get(), 1),
                       std::string_view(stored ? stored : "", static_cast<std::size_t>(stored_size)));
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
