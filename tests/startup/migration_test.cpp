/*
 * Checks the marker file that records which version last completed the migration. The
 * parameterized cases write a marker and ask whether migration is still needed, and the other
 * tests follow the round from default path through marking to asking again. Any doubt about the
 * marker, be it missing, unreadable or not valid text, counts as needed, so the migration runs
 * again instead of being skipped.
 */
#include "startup/migration.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace quorvane::startup::migration {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::TempDir;

constexpr std::string_view kVersion = "0.1.43";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct MarkerCase {
  const char* label;
  std::optional<std::string> content;  // nullopt: no file
  bool needed;
};

// gtest prints a case by its label (the test names carry it too).
void PrintTo(const MarkerCase& c, std::ostream* out) { *out << c.label; }

class MigrationNeededTest : public ::testing::TestWithParam<MarkerCase> {};

// A missing file is a case of its own, distinct from an empty one: without content nothing is
// created at the marker path.
TEST_P(MigrationNeededTest, OnlyTheRunningVersionCountsAsDone) {
  const MarkerCase& c = GetParam();
  TempDir dir;
  fs::path marker = dir / "migrated_mcp_http";
  if (c.content) std::ofstream(marker, std::ios::binary) << *c.content;
  EXPECT_EQ(migration_needed(marker, kVersion), c.needed);
}

// Whitespace is trimmed at both ends only, Unicode spaces included, and the rest must match
// exactly. So "0.1.43\n" is done, while "0.1. 43" and "0.1.43-beta" are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationNeededTest,
    ::testing::Values(MarkerCase{"same", "0.1.43", false}, MarkerCase{"trailing_newline", "0.1.43\n", false},
                      MarkerCase{"surrounding_spaces", "  0.1.43 \t\r\n", false},
                      MarkerCase{"unicode_spaces", "\u00a0\u30000.1.43\u2028", false},
                      MarkerCase{"older", "0.1.42", true}, MarkerCase{"suffix", "0.1.43-beta", true},
                      MarkerCase{"inner_space", "0.1. 43", true}, MarkerCase{"empty", "", true},
                      MarkerCase{"missing", std::nullopt, true}, MarkerCase{"not_utf8", "0.1.43\xff", true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MigrationMarkerTest, UnreadableMarkerIsNeededAndItsWriteFails) {
  TempDir dir;
  fs::path marker = dir / "migrated_mcp_http";
  // A folder in the marker's place can be neither read as a file nor replaced by one, which makes
  // both directions fail without touching permissions.
  fs::create_directories(marker);
  EXPECT_TRUE(migration_needed(marker, kVersion));
  auto written = mark_migrated(marker, kVersion);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), ErrorKind::Io);
  // The failed write must also clear away its temporary file.
  EXPECT_FALSE(fs::exists(dir / "migrated_mcp_http.tmp"));
}

TEST(MigrationMarkerTest, DefaultPathCreatesNothingAndMarkingMakesTheFolderPrivate) {
  IsolatedHome isolated;
  auto marker = default_marker_path();
  ASSERT_EQ(marker, isolated.home / ".quorvane" / "migrated_mcp_http");
  // Asking for the path must not create the folder; that is left to mark_migrated, which gives it
  // mode 0700.
  EXPECT_FALSE(fs::exists(marker->parent_path()));
  EXPECT_TRUE(migration_needed(*marker, kVersion));

  ASSERT_TRUE(mark_migrated(*marker, kVersion));
  EXPECT_EQ(read_file(*marker), "0.1.43");
  EXPECT_FALSE(migration_needed(*marker, kVersion));
  // The marker just written is done for its own version only, so a later version migrates again.
  EXPECT_TRUE(migration_needed(*marker, "0.1.44"));
  struct stat info {};
  ASSERT_EQ(::stat(marker->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Rewritten whole with another version.
  ASSERT_TRUE(mark_migrated(*marker, "0.1.44"));
  EXPECT_EQ(read_file(*marker), "0.1.44");
}

}  // namespace
}  // namespace quorvane::startup::migration
