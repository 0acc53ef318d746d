#include "db/snapshot_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/auto_snapshot.h"
#include "db/rollback.h"
#include "db/snapshot_fixture.h"

namespace quorvane::db::snapshot_store {
namespace {

using nlohmann::json;

class SnapshotStoreTest : public testing::SnapshotDbTest {
 protected:
  // `nodes` more nodes in p1 (planted first), each with ~300 bytes of content, so
  // the document spans many parts.
  void plant_large_state(int nodes) {
    ASSERT_TRUE(main_db.exec("BEGIN"));
    for (int i = 0; i < nodes; ++i) {
      ASSERT_TRUE(main_db.execute(
          "INSERT INTO context_node (id, project_id, name, type, scope_level, content, created_at, updated_at) "
          "VALUES (?1, 'p1', ?2, 'rule', 'project', ?3, ?4, ?4)",
          fmt::format("bulk{:05}", i), fmt::format("Rule {}", i), std::string(300, 'a' + i % 26),
          fmt::format("2024-02-01T00:00:{:02}.{:03}Z", i / 1000, i % 1000)));
    }
    ASSERT_TRUE(main_db.exec("COMMIT"));
  }
  Result<std::string> assembled(const std::string& row) {
    return assemble(row, [this](const std::vector<std::string>& hashes) { return read_parts(version_db, hashes); });
  }
  int64_t parts() { return count(version_db, "SELECT COUNT(*) FROM spec_snapshot_part"); }
  int64_t part_bytes() { return count(version_db, "SELECT COALESCE(SUM(length(body)), 0) FROM spec_snapshot_part"); }
  std::optional<int64_t> milestone() {
    auto id = auto_snapshot::create_milestone_snapshot(main_db, version_db, "m");
    EXPECT_TRUE(id) << id.error();
    return id ? std::optional<int64_t>(*id) : std::nullopt;
  }
};

TEST_F(SnapshotStoreTest, PartsPutTheDocumentBackByteForByte) {
  // The same database as it grows: empty, the small state, then enough for many parts.
  auto check = [this](const char* label, bool many_parts) {
    SCOPED_TRACE(label);
    auto document = auto_snapshot::collect_project_state(main_db);
    ASSERT_TRUE(document) << document.error();
    auto row = auto_snapshot::collect_parts(main_db, [this](std::vector<Part>& batch) {
      return keep_parts(version_db, batch);
    });
    ASSERT_TRUE(row) << row.error();
    auto back = assembled(*row);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *document);
    EXPECT_LT(row->size(), 4096u);  // the row holds a list of lists, not the document
    // Read a piece at a time, the same text, no piece larger than a part and its punctuation.
    auto pieces = DocumentPieces::open(*row, [this](const std::vector<std::string>& hashes) {
      return read_parts(version_db, hashes);
    });
    ASSERT_TRUE(pieces) << pieces.error();
    std::string joined;
    std::size_t largest = 0, count = 0;
    for (auto piece = pieces->next(); piece && !piece->empty(); piece = pieces->next()) {
      joined += *piece;
      largest = std::max(largest, piece->size());
      ++count;
    }
    EXPECT_EQ(joined, *document);
    EXPECT_LE(largest, kPartMaxBytes + 256);
    if (many_parts) {
      EXPECT_GT(count, 20u);
    }
    if (many_parts) {
      EXPECT_GT(parts(), 20);
    }
    // A snapshot stored this way reads back whole through the ordinary reads.
    auto id = version::create_parts_snapshot(version_db, *row, "manual", std::nullopt);
    ASSERT_TRUE(id) << id.error();
    auto stored = version::get_snapshot(version_db, *id);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->project_state, *document);
    EXPECT_EQ(snapshots().front().project_state, *document);
  };
  check("empty database", false);
  plant_planning_state();
  check("small state", false);
  plant_large_state(2000);
  check("many parts", true);
}

// Several sink batches of records: every part the row names reaches the sink before finish()
// answers, each under the hash of its text, and the parts are cut exactly where they always
// were (the row's hash is pinned: snapshots already stored share their parts with new ones).
TEST(PartWriterTest, ManyBatchesKeepEveryPartAndTheCutsOfEarlierReleases) {
  std::map<std::string, std::string> kept;
  int batches = 0;
  PartWriter writer([&](std::vector<Part>& parts) {
    ++batches;
    for (auto& part : parts) {
      EXPECT_EQ(part.hash, part_hash(part.body));
      kept[part.hash] = part.body;
    }
    return Status{};
  });
  std::string expected = "{";
  for (int member = 0; member < kMemberCount; ++member) {
    if (member > 0) expected += ",";
    expected += fmt::format("\"{}\":[", kMembers[member]);
    const int records = member == 5 ? 12000 : member == 7 ? 9000 : 3;
    for (int i = 0; i < records; ++i) {
      const std::string id = fmt::format("r{}-{:06}", member, i);
      const std::string record =
          fmt::format(R"({{"id":"{}","content":"{}"}})", id, std::string(200 + (i * 37) % 400, 'a' + i % 26));
      ASSERT_TRUE(writer.add(member, id, record));
      if (i > 0) expected += ",";
      expected += record;
    }
    expected += "]";
  }
  expected += "}";
  auto row = writer.finish();
  ASSERT_TRUE(row) << row.error();
  EXPECT_GT(batches, 4);
  auto back = assemble(*row, [&](const std::vector<std::string>& hashes) -> Result<std::vector<std::string>> {
    std::vector<std::string> bodies;
    for (const auto& hash : hashes) {
      auto found = kept.find(hash);
      if (found == kept.end()) return fail(QuorvaneError::database("missing " + hash));
      bodies.push_back(found->second);
    }
    return bodies;
  });
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, expected);
  EXPECT_EQ(part_hash(*row), "6fbb449ef97930af0fd7732b80711f49f0d24948858a88c3b0e5945c51de1701");
}

TEST_F(SnapshotStoreTest, AChangeCostsItsPartsAndNoChangeCostsNothing) {
  plant_planning_state();
  plant_large_state(3000);
  ASSERT_TRUE(milestone());
  const int64_t first_parts = parts(), first_bytes = part_bytes();
  ASSERT_GT(auto_snapshot::collect_project_state(main_db)->size(), 900'000u);

  // One node changed in the middle: a few parts, not the document again.
  ASSERT_TRUE(main_db.exec("UPDATE context_node SET content = 'rewritten' WHERE id = 'bulk01500'"));
  ASSERT_TRUE(milestone());
  EXPECT_LE(parts() - first_parts, 6);
  EXPECT_LT(part_bytes() - first_bytes, first_bytes / 10);
  EXPECT_LT(count(version_db, "SELECT MAX(length(project_state)) FROM spec_snapshot"), 4096);

  // An automatic snapshot of an unchanged state stores nothing at all; after a change it does.
  // The events are stamped after the milestone: logged now, some could share its millisecond and
  // not count, and the checks below would pass or fail without collecting anything.
  log_events(50, "2999-01-01T00:00:00.000Z");
  const int64_t kept = parts(), rows = count(version_db, "SELECT COUNT(*) FROM spec_snapshot");
  auto unchanged = auto_snapshot::check_event_count_snapshot(main_db, version_db);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, std::nullopt);
  EXPECT_EQ(parts(), kept);
  EXPECT_EQ(count(version_db, "SELECT COUNT(*) FROM spec_snapshot"), rows);

  ASSERT_TRUE(main_db.exec("DELETE FROM context_node WHERE id = 'bulk00007'"));
  auto changed = auto_snapshot::check_event_count_snapshot(main_db, version_db);
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_TRUE(*changed);
  auto stored = version::get_snapshot(version_db, **changed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->project_state, *auto_snapshot::collect_project_state(main_db));
}

TEST_F(SnapshotStoreTest, AMissingPartOrABadListFailsTheRead) {
  plant_planning_state();
  plant_large_state(200);
  auto id = milestone();
  ASSERT_TRUE(id);
  auto row = version::get_stored_snapshot(version_db, *id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(assembled("not a list"));
  // Read a piece at a time, a part that cannot be fetched fails the piece that needs it.
  int calls = 0;
  auto pieces = DocumentPieces::open(row->project_state, [&](const std::vector<std::string>& hashes)
                                                             -> Result<std::vector<std::string>> {
    if (++calls > 1) return fail(QuorvaneError::database("part missing"));  // after the lists
    return read_parts(version_db, hashes);
  });
  ASSERT_TRUE(pieces) << pieces.error();
  auto piece = pieces->next();
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().kind(), ErrorKind::Database);
  ASSERT_TRUE(version_db.exec("DELETE FROM spec_snapshot_part WHERE id = (SELECT MAX(id) FROM spec_snapshot_part)"));
  auto broken = version::get_snapshot(version_db, *id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ErrorKind::Database);
  EXPECT_FALSE(DocumentPieces::open("not a list", [this](const std::vector<std::string>& hashes) {
    return read_parts(version_db, hashes);
  }));
}

// The version database as the first release wrote it: documents stored whole, no parts.
constexpr const char* kVersionOneSchema = R"sql(
CREATE TABLE spec_snapshot (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  project_state TEXT NOT NULL,
  trigger TEXT NOT NULL CHECK (trigger IN ('manual', 'auto', 'milestone')),
  label TEXT
);
CREATE TABLE spec_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
  entity_type TEXT NOT NULL, entity_id TEXT NOT NULL, event_type TEXT NOT NULL, field_changed TEXT,
  old_value TEXT, new_value TEXT, actor TEXT NOT NULL, actor_detail TEXT NOT NULL DEFAULT '',
  snapshot_id INTEGER REFERENCES spec_snapshot(id)
);
PRAGMA user_version = 1;
)sql";

TEST_F(SnapshotStoreTest, ASnapshotWrittenWholeByTheFirstReleaseStillRestores) {
  plant_planning_state();
  const std::string old_document = *auto_snapshot::collect_project_state(main_db);
  {
    auto old = Connection::open_read_write((dir / "old.version.db").string());
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(kVersionOneSchema));
    ASSERT_TRUE(old->execute("INSERT INTO spec_snapshot (project_state, trigger, label) VALUES (?1, 'auto', ?2)",
                             old_document, std::string(auto_snapshot::kAutoSnapshotLabel)));
    ASSERT_TRUE(version_schema::initialize_version_db(*old));
    version_db = std::move(*old);
  }
  EXPECT_EQ(count(version_db, "PRAGMA user_version"), 3);
  EXPECT_EQ(count(version_db, "SELECT layout FROM spec_snapshot WHERE id = 1"), kLayoutDocument);
  auto read = version::get_snapshot(version_db, 1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->project_state, old_document);

  // The state moves on, a new snapshot is kept as parts beside the old one, and the old one
  // still puts the state back.
  ASSERT_TRUE(main_db.exec("DELETE FROM context_node WHERE id = 'n2'; UPDATE project SET name = 'Renamed' WHERE id = 'p2'"));
  auto newer = auto_snapshot::create_milestone_snapshot(main_db, version_db, "m");
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(count(version_db, fmt::format("SELECT layout FROM spec_snapshot WHERE id = {}", *newer)), kLayoutParts);
  auto restored = rollback::restore_from_snapshot(main_db, version_db, 1);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*auto_snapshot::collect_project_state(main_db), old_document);
  // And the new one puts the later state back.
  ASSERT_TRUE(rollback::restore_from_snapshot(main_db, version_db, *newer));
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM context_node WHERE id = 'n2'"), 0);
  EXPECT_EQ(*main_db.query_optional_text("SELECT name FROM project WHERE id = 'p2'"), "Renamed");
}


// Text of its own for each record, about as compressible as real notes.
std::string prose(int salt, std::size_t length) {
  static constexpr const char* kWords[] = {"tokens", "rotate", "daily", "and", "every", "route", "answers", "json",
                                           "when", "the", "cache", "is", "stale", "retry", "once", "then", "fail",
                                           "loudly", "with", "a", "clear", "reason", "for", "user"};
  std::string text;
  uint32_t state = 2463534242u + static_cast<uint32_t>(salt) * 7919u;
  while (text.size() < length) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    text += kWords[state % std::size(kWords)];
    text += state % 7 == 0 ? fmt::format(" {}. ", state % 1000) : " ";
  }
  text.resize(length);
  return text;
}

struct StoredPart {
  const char* label;
  int64_t encoding;
  // The bytes stored for the body, made from its compressed form.
  std::string (*stored)(const std::string& body, const std::string& packed);
  bool reads_back;
};

TEST(PartPackerTest, APartIsCompressedOnlyWhenThatSavesBytesAndUnpacksToItsBody) {
  PartPacker packer;
  const struct {
    const char* label;
    std::string body;
    bool compressed;
  } cases[] = {
      {"a few bytes", "ab", false},
      {"nothing", "", false},
      {"text of a part", prose(1, 30'000), true},
      {"one character repeated", std::string(100'000, 'x'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string packed = packer.pack(c.body);
    EXPECT_EQ(!packed.empty(), c.compressed);
    if (packed.empty()) continue;
    EXPECT_LT(packed.size(), c.body.size());
    auto back = unpack(kEncodingCompressed, packed);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.body);
  }
}

// read_parts over parts kept plain (every part written before compression), compressed parts,
// and compressed parts that were damaged: a damaged part is a Database error, never a different
// body.
TEST_F(SnapshotStoreTest, ReadPartsGivesEachBodyBackOrFailsOnADamagedOne) {
  const std::string body = prose(2, 40'000);
  PartPacker packer;
  const std::string packed = packer.pack(body);
  ASSERT_FALSE(packed.empty());
  const StoredPart cases[] = {
      {"plain", kEncodingPlain, [](const std::string& b, const std::string&) { return b; }, true},
      {"compressed", kEncodingCompressed, [](const std::string&, const std::string& p) { return p; }, true},
      {"compressed, cut short", kEncodingCompressed,
       [](const std::string&, const std::string& p) { return p.substr(0, p.size() - 9); }, false},
      {"compressed, last byte dropped", kEncodingCompressed,
       [](const std::string&, const std::string& p) { return p.substr(0, p.size() - 1); }, false},
      {"compressed, a byte changed inside", kEncodingCompressed,
       [](const std::string&, const std::string& p) {
         std::string changed = p;
         changed[changed.size() / 2] ^= 0x20;
         return changed;
       },
       false},
      {"compressed, a byte added", kEncodingCompressed,
       [](const std::string&, const std::string& p) { return p + "x"; }, false},
      {"plain text marked compressed", kEncodingCompressed,
       [](const std::string& b, const std::string&) { return b; }, false},
      {"empty, marked compressed", kEncodingCompressed, [](const std::string&, const std::string&) {
         return std::string();
       },
       false},
      {"an encoding no release wrote", 7, [](const std::string&, const std::string& p) { return p; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(version_db.exec("DELETE FROM spec_snapshot_part"));
    const std::string hash = part_hash(body);
    const std::string stored = c.stored(body, packed);
    if (c.encoding == kEncodingPlain) {
      ASSERT_TRUE(version_db.execute("INSERT INTO spec_snapshot_part (hash, body) VALUES (?1, ?2)", hash, stored));
    } else {
      auto insert = version_db.prepare("INSERT INTO spec_snapshot_part (hash, body, encoding) VALUES (?1, ?2, ?3)");
      ASSERT_TRUE(insert);
      ASSERT_TRUE(insert->bind(1, hash));
      ASSERT_EQ(sqlite3_bind_blob64(insert->get(), 2, stored.data(), stored.size(), SQLITE_TRANSIENT), SQLITE_OK);
      ASSERT_TRUE(insert->bind(3, c.encoding));
      ASSERT_TRUE(insert->run());
    }
    auto read = read_parts(version_db, {hash});
    if (c.reads_back) {
      ASSERT_TRUE(read) << read.error();
      ASSERT_EQ(read->size(), 1u);
      EXPECT_EQ(read->front(), body);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ErrorKind::Database);
    }
  }
}

// keep_parts stores a compressed part as fewer bytes than its body and a part that would not
// shrink as it is; both read back whole.
TEST_F(SnapshotStoreTest, KeptPartsAreStoredCompressedWhenSmallerAndReadBackWhole) {
  PartPacker packer;
  std::vector<Part> parts;
  for (std::string body : {prose(3, 50'000), std::string("{\"id\":\"n1\"}")}) {
    std::string hash = part_hash(body);
    std::string packed = packer.pack(body);
    parts.push_back(Part{std::move(hash), std::move(body), std::move(packed)});
  }
  ASSERT_TRUE(keep_parts(version_db, parts));
  for (const auto& part : parts) {
    SCOPED_TRACE(part.body.substr(0, 20));
    EXPECT_EQ(count(version_db, fmt::format("SELECT encoding FROM spec_snapshot_part WHERE hash = '{}'", part.hash)),
              part.encoding());
    EXPECT_EQ(count(version_db, fmt::format("SELECT length(CAST(body AS BLOB)) FROM spec_snapshot_part WHERE hash = '{}'",
                                            part.hash)),
              static_cast<int64_t>(part.stored().size()));
    auto read = read_parts(version_db, {part.hash});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->front(), part.body);
  }
  EXPECT_EQ(parts[0].encoding(), kEncodingCompressed);
  EXPECT_LT(parts[0].stored().size(), parts[0].body.size() / 2);
  EXPECT_EQ(parts[1].encoding(), kEncodingPlain);
}

// The version database as the release before compressed parts wrote it.
constexpr const char* kVersionTwoParts = R"sql(
CREATE TABLE spec_snapshot_part (
  id INTEGER PRIMARY KEY,
  hash TEXT NOT NULL UNIQUE,
  body TEXT NOT NULL
);
ALTER TABLE spec_snapshot ADD COLUMN layout INTEGER NOT NULL DEFAULT 0;
PRAGMA user_version = 2;
)sql";

TEST_F(SnapshotStoreTest, PartsKeptPlainByTheLastReleaseStillRestoreBesideCompressedOnes) {
  plant_planning_state();
  plant_large_state(600);
  const std::string old_document = *auto_snapshot::collect_project_state(main_db);
  {
    auto old = Connection::open_read_write((dir / "old.version.db").string());
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(kVersionOneSchema));
    ASSERT_TRUE(old->exec(kVersionTwoParts));
    // Kept as that release kept them: every part's text as it is.
    auto row = auto_snapshot::collect_parts(main_db, [&old](std::vector<Part>& batch) -> Status {
      for (const auto& part : batch) {
        if (auto s = old->execute("INSERT OR IGNORE INTO spec_snapshot_part (hash, body) VALUES (?1, ?2)", part.hash,
                                  part.body);
            !s) {
          return s;
        }
      }
      return {};
    });
    ASSERT_TRUE(row) << row.error();
    ASSERT_TRUE(old->execute("INSERT INTO spec_snapshot (project_state, trigger, layout) VALUES (?1, 'manual', 1)", *row));
    ASSERT_TRUE(version_schema::initialize_version_db(*old));
    version_db = std::move(*old);
  }
  EXPECT_EQ(count(version_db, "PRAGMA user_version"), 3);
  EXPECT_GT(parts(), 5);
  EXPECT_EQ(count(version_db, "SELECT COUNT(*) FROM spec_snapshot_part WHERE encoding <> 0"), 0);
  auto read = version::get_snapshot(version_db, 1);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->project_state, old_document);

  // A change, a snapshot taken now (its new parts compressed), and each snapshot puts its own
  // state back byte for byte.
  ASSERT_TRUE(main_db.exec("UPDATE context_node SET content = 'rewritten' WHERE id = 'bulk00300'; "
                           "DELETE FROM context_node WHERE id = 'n2'"));
  const std::string new_document = *auto_snapshot::collect_project_state(main_db);
  auto newer = milestone();
  ASSERT_TRUE(newer);
  EXPECT_GT(count(version_db, "SELECT COUNT(*) FROM spec_snapshot_part WHERE encoding = 1"), 0);
  ASSERT_TRUE(rollback::restore_from_snapshot(main_db, version_db, 1));
  EXPECT_EQ(*auto_snapshot::collect_project_state(main_db), old_document);
  ASSERT_TRUE(rollback::restore_from_snapshot(main_db, version_db, *newer));
  EXPECT_EQ(*auto_snapshot::collect_project_state(main_db), new_document);
}

TEST_F(SnapshotStoreTest, AMigrationThatFailsLeavesTheFileAsItWas) {
  auto old = Connection::open_read_write((dir / "old.version.db").string());
  ASSERT_TRUE(old);
  ASSERT_TRUE(old->exec(kVersionOneSchema));
  // A view where the parts' table belongs: the first step (the rows' layout) succeeds, the
  // parts' new column cannot be added.
  ASSERT_TRUE(old->exec("CREATE VIEW spec_snapshot_part AS SELECT 1 AS id, 'h' AS hash, 'b' AS body"));
  EXPECT_FALSE(version_schema::initialize_version_db(*old));
  EXPECT_EQ(count(*old, "PRAGMA user_version"), 1);
  EXPECT_EQ(count(*old, "SELECT COUNT(*) FROM pragma_table_info('spec_snapshot') WHERE name = 'layout'"), 0);
  EXPECT_TRUE(old->autocommit());
}

}  // namespace
}  // namespace quorvane::db::snapshot_store
