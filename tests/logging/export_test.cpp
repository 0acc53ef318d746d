/*
 * Builds diagnostic bundles from a temporary log folder and reads them back with libzip to check
 * names, contents, modes and dates. The fixture points XDG_DATA_HOME at its own folder, and the
 * bundle code finds the logs through that variable, so a test writes its files first and builds
 * afterwards. A bundle holds the log files in directory order and then system_info.json. One log
 * file that cannot be opened or read fails the whole bundle, with an error that names the file.
 */
#include "logging/export.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fcntl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "logging/init.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane::logging::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing::ScopedEnv;
using testing::TempDir;

struct Entry {
  std::string name;
  std::string content;
  zip_uint16_t method = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
};

// The archive's entries in stored order, read back with libzip.
std::vector<Entry> read_archive(const std::vector<std::uint8_t>& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 keeps ownership of the buffer with the caller, so the bytes must outlive the archive
  // opened on them.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so a damaged archive fails here
  // instead of yielding odd entries.
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    // Opening takes over the source only when it succeeds; after a failure it is still ours to
    // free.
    if (source) zip_source_free(source);
    ADD_FAILURE() << "not a readable archive";
    return {};
  }
  std::vector<Entry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    Entry entry;
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    // Copied into a string because the name libzip returns belongs to the archive, which is closed
    // before the entries are used.
    entry.name = stat.name;
    entry.method = stat.comp_method;
    zip_file_get_external_attributes(archive, i, 0, &entry.opsys, &entry.attributes);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    entry.content.resize(stat.size);
    EXPECT_EQ(zip_fread(file, entry.content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    out.push_back(std::move(entry));
  }
  zip_close(archive);
  return out;
}

std::vector<std::string> names(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

// The order in which the directory lists its log files, the order the bundle must keep.
std::vector<std::string> listed_log_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // The name must start with the prefix, so old-quorvane.log is left out, and a folder named
    // quorvane.log.old fails the regular file test.
    if (entry.is_regular_file() && name.starts_with("quorvane.log")) out.push_back(name);
  }
  // Left unsorted on purpose: directory order is unspecified, so the expected order has to come
  // from the same folder, unchanged since the bundle was built.
  return out;
}

class DiagnosticBundleTest : public ::testing::Test {
 protected:
  fs::path logs() const { return data.path() / "quorvane" / "logs"; }
  // Creates the folder on demand, so a test that has not called this yet starts without a log
  // folder.
  void write(const std::string& name, const std::string& content) {
    fs::create_directories(logs());
    std::ofstream(logs() / name) << content;
  }

  TempDir data;
  // Must stay below data: members are initialised in declaration order and this one reads its
  // path. Destruction runs in reverse, so the folder outlives the variable that points to it.
  ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
};

TEST_F(DiagnosticBundleTest, HoldsTheLogFilesThenSystemInfo) {
  write("quorvane.log.2026-05-01", "{\"a\":1}\n");
  write("quorvane.log.2026-05-02", std::string(100000, 'x'));
  write("quorvane.log", "undated\n");
  write("notes.txt", "not a log");
  write("old-quorvane.log", "not a log either");
  fs::create_directory(logs() / "quorvane.log.old");
  const auto now = sys_days{2026y / May / 2} + 10h + 15min + 31s;

  auto bundle = build_diagnostic_bundle(now);
  ASSERT_TRUE(bundle) << bundle.error();
  auto entries = read_archive(*bundle);

  auto expected = listed_log_files(logs());
  expected.push_back("system_info.json");
  EXPECT_EQ(names(entries), expected);
  // Three log files plus system_info.json; the fixed count keeps the test from passing if both
  // listings missed a file.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.method, ZIP_CM_DEFLATE) << entry.name;
    EXPECT_EQ(entry.opsys, ZIP_OPSYS_UNIX) << entry.name;
    // For Unix entries the upper 16 bits hold the file mode, here a regular file that its owner
    // alone can read and write.
    EXPECT_EQ(entry.attributes >> 16, static_cast<zip_uint32_t>(S_IFREG | 0600)) << entry.name;
    if (entry.name != "system_info.json") {
      std::ifstream in(logs() / entry.name);
      EXPECT_EQ(entry.content, std::string(std::istreambuf_iterator<char>(in), {})) << entry.name;
    }
  }
  // The text is compared exactly: keys in alphabetical order, two-space indent, a bare number for
  // the timestamp and no final line break.
  EXPECT_EQ(entries.back().content, "{\n"
                                    "  \"app_version\": \"0.1.43\",\n"
                                    "  \"arch\": \"" + std::string(target_arch()) + "\",\n"
                                    "  \"log_dir\": \"" + logs().string() + "\",\n"
                                    "  \"os\": \"linux\",\n"
                                    "  \"timestamp\": " + std::to_string(unix_timestamp(now)) + "\n"
                                    "}");
}

TEST_F(DiagnosticBundleTest, MissingOrLogFreeFolderGivesOnlySystemInfo) {
  auto from_missing = build_diagnostic_bundle();
  ASSERT_TRUE(from_missing) << from_missing.error();
  // Nothing was written before the build, so the build itself created the folder.
  EXPECT_TRUE(fs::is_directory(logs()));
  EXPECT_EQ(names(read_archive(*from_missing)), std::vector<std::string>{"system_info.json"});

  write("notes.txt", "hello");
  auto from_notes = build_diagnostic_bundle();
  ASSERT_TRUE(from_notes) << from_notes.error();
  EXPECT_EQ(names(read_archive(*from_notes)), std::vector<std::string>{"system_info.json"});
}

TEST_F(DiagnosticBundleTest, EntriesAreDatedInUtc) {
  write("quorvane.log.2026-05-02", "line\n");
  // Fourteen hours east of UTC the local date is already 3 May.
  ScopedEnv tz("TZ", "XYZ-14");
  // Makes the C library take up the new TZ value, so that a conversion to local time would show
  // the wrong day.
  tzset();
  const auto now = sys_days{2026y / May / 2} + 23h + 7min + 45s;
  auto bundle = build_diagnostic_bundle(now);
  tzset();
  ASSERT_TRUE(bundle) << bundle.error();

  // The first local file header: time at offset 10, date at offset 12, little-endian.
  ASSERT_GT(bundle->size(), 14u);
  auto u16 = [&](std::size_t at) { return (*bundle)[at] | ((*bundle)[at + 1] << 8); };
  // The zip time field packs hours, minutes and two-second steps, so 45 seconds is stored as 22.
  EXPECT_EQ(u16(10), (23 << 11) | (7 << 5) | (45 / 2));
  // Years count from 1980, so 2026 is stored as 46. A local date would end in day 3 and fail here.
  EXPECT_EQ(u16(12), ((2026 - 1980) << 9) | (5 << 5) | 2);
}

TEST_F(DiagnosticBundleTest, AnUnreadableLogFileFailsTheWholeBundle) {
  write("quorvane.log.2026-05-01", "fine\n");
  // Reading a process's own memory from offset 0 fails with an I/O error, even for root.
  fs::create_symlink("/proc/self/mem", logs() / "quorvane.log.2026-05-02");

  auto bundle = build_diagnostic_bundle();

  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().display(), "read quorvane.log.2026-05-02: Input/output error");
}

TEST_F(DiagnosticBundleTest, AFileThatCannotBeOpenedFailsTheWholeBundle) {
  write("quorvane.log.2026-05-01", "locked\n");
  fs::permissions(logs() / "quorvane.log.2026-05-01", fs::perms::none);
  // Probes whether the mode bits really block this process before the test relies on them.
  if (int fd = ::open((logs() / "quorvane.log.2026-05-01").c_str(), O_RDONLY); fd >= 0) {
    // Permissions do not stop root; a sysctl that only allows writing does.
    ::close(fd);
    fs::remove(logs() / "quorvane.log.2026-05-01");
    fs::create_symlink("/proc/sys/vm/drop_caches", logs() / "quorvane.log.2026-05-01");
    int probe = ::open((logs() / "quorvane.log.2026-05-01").c_str(), O_RDONLY);
    if (probe >= 0) {
      ::close(probe);
      GTEST_SKIP() << "no file here refuses to be opened";
    }
  }

  auto bundle = build_diagnostic_bundle();

  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().display(), "open quorvane.log.2026-05-01: Permission denied");
}

TEST_F(DiagnosticBundleTest, UnresolvableLogFolderIsReported) {
  // A regular file takes the place of the data folder, so no log folder can be created beneath it.
  std::ofstream(data / "blocker") << "x";
  ScopedEnv blocked("XDG_DATA_HOME", (data / "blocker").string());

  auto bundle = build_diagnostic_bundle();

  ASSERT_FALSE(bundle);
  EXPECT_EQ(bundle.error().display(), "could not resolve log directory");
}

TEST(UnixTimestampTest, CountsWholeSecondsAndZeroBeforeTheEpoch) {
  EXPECT_EQ(unix_timestamp(system_clock::time_point{} + 1700000000s + 999ms), 1700000000u);
  // A time before the epoch gives 0 instead of wrapping round to a huge unsigned number.
  EXPECT_EQ(unix_timestamp(system_clock::time_point{} - 1s), 0u);
  // This date is also earlier than 1980, where zip dates begin, and the bundle must still build.
  auto before_epoch = build_diagnostic_bundle(system_clock::time_point{} - days(365));
  ASSERT_TRUE(before_epoch) << before_epoch.error();
  EXPECT_NE(read_archive(*before_epoch).back().content.find("\"timestamp\": 0\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::logging::export_
