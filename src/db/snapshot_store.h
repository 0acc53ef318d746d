// Snapshot documents kept as shared parts, so a snapshot costs the version database what
// changed since the last one rather than the whole planning state again.
//
// PartWriter cuts a ProjectState document into parts that depend on the records, not on their
// positions, each kept once under its SHA-256 (keep_parts); assemble() puts a document back byte
// for byte (a missing part or a malformed list is a Database error).
// How it does this, and why: NOTES.md beside this file ("Snapshot parts").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sqlite.h"

namespace quorvane::db::snapshot_store {

// spec_snapshot.layout: the row's project_state is the document itself (every row written
// before parts existed, and every document stored through the snapshot endpoint), or the list
// of its parts.
inline constexpr int64_t kLayoutDocument = 0;
inline constexpr int64_t kLayoutParts = 1;

inline constexpr std::size_t kPartMinBytes = 12 * 1024;
inline constexpr std::size_t kPartMaxBytes = 256 * 1024;
// The writer hands parts to its sink once this much has gathered.
inline constexpr std::size_t kSinkBatchBytes = 1 << 20;

// The ProjectState document's members, in document order.
inline constexpr std::string_view kMembers[] = {"projects",      "phases",        "tasks",
                                                 "decisions",     "hooks",         "context_nodes",
                                                 "context_edges", "file_mappings"};
inline constexpr int kMemberCount = 8;

// spec_snapshot_part.encoding: how a part's stored bytes hold its body. Every part kept before
// parts were compressed is plain; a part is compressed only when that saves bytes.
inline constexpr int64_t kEncodingPlain = 0;
inline constexpr int64_t kEncodingCompressed = 1;

struct Part {
  std::string hash;  // SHA-256 of body, 64 lowercase hex digits
  std::string body;
  // The body compressed (kEncodingCompressed), when that is smaller; empty: kept plain.
  std::string packed;

  std::string_view stored() const { return packed.empty() ? std::string_view(body) : std::string_view(packed); }
  int64_t encoding() const { return packed.empty() ? kEncodingPlain : kEncodingCompressed; }
};

std::string part_hash(std::string_view body);

// Compresses part bodies, reusing its working memory from one body to the next. One thread at a
// time.
class PartPacker {
 public:
  PartPacker();
  ~PartPacker();
  PartPacker(const PartPacker&) = delete;
  PartPacker& operator=(const PartPacker&) = delete;
  // The body compressed, or the empty text when compressing would not save bytes.
  std::string pack(std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The body a part's stored bytes hold: a Database error when they are not a whole compressed
// body (corrupt, truncated) or the encoding is unknown.
Result<std::string> unpack(int64_t encoding, std::string_view stored);

using PartSink = std::function<Status(std::vector<Part>& parts)>;

class PartWriter {
 public:
  // kEntriesOnly: the writer cuts, hashes and hands record parts but lists none of them: it
  // keeps their list entries for finish_entries(). Members start with empty parts, so a later
  // stretch of members (from its first member on) cut by such a writer on a thread of its own
  // gives the same parts and, through add_entries, the same list and row as one writer would.
  enum class Listing { kListed, kEntriesOnly };
  explicit PartWriter(PartSink sink, Listing listing = Listing::kListed)
      : sink_(std::move(sink)), listing_(listing) {}
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  ~PartWriter();

  // The next record of the document: members in order, records in their member's order.
  // `key` is what decides cuts (the record's id).
  Status add(int member, std::string_view key, std::string_view record_json);

  // kEntriesOnly: cuts the last part, hands every remaining one to the sink and answers the
  // list entries of every part in order.
  Result<std::vector<std::string>> finish_entries();
  // Lists the entries of a later stretch of members, after this writer's last add(): its own
  // parts are cut and listed first. No add() may follow.
  Status add_entries(std::vector<std::string> entries);

  // Cuts the last parts, hands every remaining one to the sink and answers the row's text.
  Result<std::string> finish();

 private:
  struct Cutter {
    std::string body;
    std::size_t records = 0;
  };
  struct Batch {
    std::vector<Part> parts;
    std::vector<int> members;  // each record part's member
  };
  Status cut_record_part();
  Status add_entry(std::string entry);
  Status cut_list_part();
  // Waits for the batch being hashed, lists its parts, and hands it to the sink.
  Status finish_hashing();
  // Starts hashing the batch filled so far.
  Status start_hashing();
  // Cuts the last record part and hands every record part to the sink, their entries listed.
  Status hand_over_records();

  PartSink sink_;
  Listing listing_;
  std::vector<std::string> entries_;  // kEntriesOnly: every part's entry so far
  int member_ = -1;
  Cutter records_;
  Cutter list_;
  std::string row_;
  Batch filling_;
  std::size_t filling_bytes_ = 0;
  Batch hashing_;
  std::future<void> hashed_;
  std::vector<Part> list_parts_;  // cut list parts not handed to the sink yet
};

// The positions of the parts not kept yet (most parts of a snapshot are kept already).
// requires: version read.
Result<std::vector<std::size_t>> parts_not_kept(Connection& version_db, std::span<const Part> parts);

// Compresses the named parts (as PartPacker::pack: only those it makes smaller). A part already
// kept need not be compressed: keep_parts stores nothing for it.
void pack_parts(PartPacker& packer, std::span<Part> parts, const std::vector<std::size_t>& which);

// Stores the parts not kept yet, each as its stored() bytes. The caller holds the version database (and its transaction,
// when it wants one).
// requires: version lock, inside its transaction.
Status keep_parts(Connection& version_db, std::span<const Part> parts);

// The bodies of the named parts, in order.
using PartFetch = std::function<Result<std::vector<std::string>>(const std::vector<std::string>& hashes)>;
// requires: version read.
Result<std::vector<std::string>> read_parts(Connection& version_db, const std::vector<std::string>& hashes);

Result<std::string> assemble(std::string_view row_text, const PartFetch& fetch);

// The document assemble() answers, a piece at a time, so a reader never holds it whole: next()
// answers the next piece (a part with the punctuation before it), fetching the parts' bodies a
// batch at a time, and the empty text once the document has ended. open() reads the row's lists;
// a missing part or a malformed list is a Database error, from open() or the next() that meets it.
class DocumentPieces {
 public:
  static Result<DocumentPieces> open(std::string_view row_text, PartFetch fetch);
  Result<std::string> next();

 private:
  explicit DocumentPieces(PartFetch fetch) : fetch_(std::move(fetch)) {}
  void open_up_to(int member, std::string& out);

  struct Entry {
    int member;
    std::string hash;
  };
  PartFetch fetch_;
  std::vector<Entry> entries_;
  std::size_t next_entry_ = 0;
  std::vector<std::string> batch_;  // the bodies of the parts from next_entry_ on
  std::size_t batch_at_ = 0;
  int open_member_ = -1;
  bool first_in_member_ = true;
  bool begun_ = false;
  bool ended_ = false;
};

}  // namespace quorvane::db::snapshot_store
