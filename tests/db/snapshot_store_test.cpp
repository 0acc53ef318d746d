#include "db/snapshot_store.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  ASSERT_GT(first_bytes, 900'000);

  // One node changed in the middle: a few parts, not the document again.
  ASSERT_TRUE(main_db.exec("UPDATE context_node SET content = 'rewritten' WHERE id = 'bulk01500'"));
  ASSERT_TRUE(milestone());
  EXPECT_LE(parts() - first_parts, 6);
  EXPECT_LT(part_bytes() - first_bytes, first_bytes / 10);
  EXPECT_LT(count(version_db, "SELECT MAX(length(project_state)) FROM spec_snapshot"), 4096);

  // An automatic snapshot of an unchanged state stores nothing at all; after a change it does.
  log_events(50);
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
  EXPECT_EQ(count(version_db, "PRAGMA user_version"), 2);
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

}  // namespace
}  // namespace quorvane::db::snapshot_store
