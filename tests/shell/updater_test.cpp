/*
 * Checks the self-update path in parts and then as a whole: a release manifest becomes a
 * FoundUpdate, its details are shaped into JSON, and its archive is downloaded, checked against a
 * signature and installed. The first tests are mostly tables of inputs with exact expected texts,
 * because the JSON messages and error wording are part of what is being fixed. The last two tests
 * run a real Updater against a ReleaseServer set up with a manifest or archive replies. Failure
 * and "nothing to install" are separate outcomes: a failed call carries an error, while a
 * successful check with no update holds an empty optional. The tests share no state, as each
 * builds its own objects.
 */
#include "shell/updater.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "support/release_server.h"
#include "support/temp_dir.h"

namespace quorvane::shell::updater {
namespace {

using namespace std::chrono;

// The offset is stored without being applied, so callers pass the UTC time even for a date shown
// elsewhere: 14:30:05+02:00 is written here as 12h + 30min + 5s with an offset of 120.
ReleaseDate at(sys_days day, seconds time_of_day, uint32_t nanosecond = 0, int offset_minutes = 0) {
  return ReleaseDate{day + time_of_day, nanosecond, offset_minutes};
}

// The fixed versions reappear in the expected JSON of the metadata test, so changing them here
// means changing those strings. The address and signature are set but must stay out of that JSON.
FoundUpdate found(std::optional<std::string> notes, std::optional<ReleaseDate> date) {
  return FoundUpdate{"0.2.0", "0.1.43", std::move(notes), date, "https://updates.example/q.tar.gz", "sig"};
}

TEST(UpdaterTest, MetadataJsonKeepsItsKeyOrderAndNulls) {
  struct Case {
    std::optional<std::string> notes;
    std::optional<ReleaseDate> date;
    const char* json;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"version":"0.2.0","currentVersion":"0.1.43","notes":null,"date":null})"},
      {"Fixes", at(2026y / 5 / 1, 12h + 30min + 5s),
       R"({"version":"0.2.0","currentVersion":"0.1.43","notes":"Fixes","date":"2026-05-01T12:30:05Z"})"},
      // A date that cannot be written is null.
      {std::nullopt, at(sys_days(10000y / 1 / 1), 0s),
       R"({"version":"0.2.0","currentVersion":"0.1.43","notes":null,"date":null})"},
  };
  for (const auto& c : cases) {
    // The ordered type keeps the order in which keys were inserted. A plain nlohmann::json would
    // sort them and put currentVersion before version, and the text comparison below would fail.
    nlohmann::ordered_json json = shape_metadata(found(c.notes, c.date));
    EXPECT_EQ(json.dump(), c.json);
  }
}

TEST(UpdaterTest, DatesAreWrittenAsRfc3339) {
  // Fractions lose their trailing zeros, so 500'000'000 ns becomes .5, and a zero fraction leaves
  // no dot at all. A negative offset can move the date back: 01:00 UTC less 330 minutes is 19:30
  // on the day before. The nullopt rows show that the year limit applies to the shifted date, and
  // that an offset of a full day is refused.
  const std::pair<ReleaseDate, std::optional<std::string>> cases[] = {
      {at(2026y / 1 / 2, 3h + 4min + 5s), "2026-01-02T03:04:05Z"},
      {at(2026y / 1 / 2, 3h + 4min + 5s, 500'000'000), "2026-01-02T03:04:05.5Z"},
      {at(2026y / 1 / 2, 3h + 4min + 5s, 123'456'789), "2026-01-02T03:04:05.123456789Z"},
      // The instant is UTC; the text shows it at its own offset.
      {at(2026y / 1 / 2, 23h + 30min, 0, 120), "2026-01-03T01:30:00+02:00"},
      {at(2026y / 1 / 2, 1h, 0, -330), "2026-01-01T19:30:00-05:30"},
      {at(9999y / 12 / 31, 23h + 59min + 59s), "9999-12-31T23:59:59Z"},
      {at(9999y / 12 / 31, 23h, 0, 120), std::nullopt},  // year 10000 at its offset
      {at(sys_days(year(-1) / 12 / 31), 0s), std::nullopt},
      {at(2026y / 1 / 2, 0s, 0, 24 * 60), std::nullopt},
  };
  for (const auto& [date, expected] : cases) EXPECT_EQ(format_rfc3339(date), expected);
}

TEST(UpdaterTest, DownloadEventsAreCompactTaggedMessages) {
  // 18446744073709551615 is the largest uint64_t and must come out digit for digit, which a detour
  // through double would not manage. An unknown length is an explicit null, whereas Finished has
  // no data key at all.
  const std::pair<DownloadEvent, const char*> cases[] = {
      {Started{std::nullopt}, R"({"event":"Started","data":{"contentLength":null}})"},
      {Started{18446744073709551615ull}, R"({"event":"Started","data":{"contentLength":18446744073709551615}})"},
      {Progress{4096, 8192}, R"({"event":"Progress","data":{"chunkLength":4096,"downloaded":8192}})"},
      {Finished{}, R"({"event":"Finished"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(to_message(event), text);
}

TEST(UpdaterTest, PendingSlotIsReplacedByEachCheckAndTakenOnce) {
  // Taking empties the slot, so one found update can start at most one install. A new slot is
  // empty too, which makes taking before any check harmless.
  PendingUpdate slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.replace(found("n", std::nullopt));
  EXPECT_EQ(slot.take(), found("n", std::nullopt));
  EXPECT_EQ(slot.take(), std::nullopt) << "a second install finds nothing";

  slot.replace(found("n", std::nullopt));
  slot.replace(std::nullopt);  // a check that found nothing empties the slot
  EXPECT_EQ(slot.take(), std::nullopt);
}

// Comparing the message texts instead of the events lets a failed expectation print readable JSON.
std::vector<std::string> messages(const std::vector<DownloadEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) out.push_back(to_message(event));
  return out;
}

TEST(UpdaterTest, ProgressStartsOnceAndCountsEveryChunk) {
  struct Case {
    const char* name;
    std::vector<uint64_t> chunks;
    std::optional<uint64_t> announced;
    std::vector<std::string> expected;
  };
  // The downloaded figure is the running sum including the current chunk: 10, then 10 + 20 = 30,
  // then 30 + 30 = 60. The last case has an announced length but no chunk, and still expects no
  // Started.
  const Case cases[] = {
      {"three chunks of an announced 60 bytes",
       {10, 20, 30},
       60,
       {R"({"event":"Started","data":{"contentLength":60}})",
        R"({"event":"Progress","data":{"chunkLength":10,"downloaded":10}})",
        R"({"event":"Progress","data":{"chunkLength":20,"downloaded":30}})",
        R"({"event":"Progress","data":{"chunkLength":30,"downloaded":60}})", R"({"event":"Finished"})"}},
      {"no announced length",
       {5},
       std::nullopt,
       {R"({"event":"Started","data":{"contentLength":null}})",
        R"({"event":"Progress","data":{"chunkLength":5,"downloaded":5}})", R"({"event":"Finished"})"}},
      {"no chunk at all", {}, 60, {R"({"event":"Finished"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DownloadEvent> sent;
    // The callback holds a reference to sent, so sent has to be declared before progress and
    // outlive it.
    DownloadProgress progress([&sent](const DownloadEvent& event) { sent.push_back(event); });
    // The announced length is passed with each chunk, yet Started is sent just for the first one.
    // With no chunks nothing triggers it, and finished() alone does not make up for it.
    for (uint64_t chunk : c.chunks) progress.chunk(chunk, c.announced);
    progress.finished();
    EXPECT_EQ(messages(sent), c.expected);
  }
}

TEST(UpdaterTest, VersionsCompareBySemanticRules) {
  struct Case {
    const char* a;
    const char* b;
    // 1 when a is newer, -1 when it is older, 0 when they rank equal, and nullopt when the two
    // cannot be compared because one is not a valid version.
    std::optional<int> order;
  };
  // A leading v is accepted and build metadata after + does not affect the order. A pre-release
  // ranks below its release, its numeric parts compare as numbers (alpha.2 before alpha.10), and
  // with equal beginnings the shorter list ranks lower. Build metadata is still checked for
  // illegal characters although it is ignored in the ordering.
  const Case cases[] = {
      {"0.2.0", "0.1.43", 1},
      {"0.1.43", "0.1.43", 0},
      {"v0.1.44", "0.1.43", 1},
      {"0.1.9", "0.1.10", -1},  // numbers, not text
      {"1.0.0-beta", "1.0.0", -1},
      {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0+build.7", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt},
      {"01.0.0", "1.0.0", std::nullopt},
      {"1.0.0-a/b", "1.0.0", std::nullopt},  // only letters, digits and hyphens in identifiers
      {"1.0.0+../x", "1.0.0", std::nullopt},
      {"", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterTest, ReleaseDatesAreReadFromRfc3339) {
  EXPECT_EQ(parse_rfc3339("2026-05-01T12:30:05Z"), at(2026y / 5 / 1, 12h + 30min + 5s));
  // The parsed instant is moved to UTC, 14:30:05 less two hours, while the offset of 120 minutes
  // is kept beside it so that the date can be written back in its original form. The fraction .25
  // becomes 250'000'000 ns.
  EXPECT_EQ(parse_rfc3339("2026-05-01T14:30:05.25+02:00"), at(2026y / 5 / 1, 12h + 30min + 5s, 250'000'000, 120));
  // In order: a day that does not exist, a space in place of the T, no offset, plain words, and an
  // offset without its colon.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-05-01 12:30:05Z", "2026-05-01T12:30:05", "yesterday",
                          "2026-05-01T12:30:05+0200"}) {
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  }
  // What is read is written back the same way.
  auto date = parse_rfc3339("2026-05-01T14:30:05.25+02:00");
  ASSERT_TRUE(date);
  EXPECT_EQ(format_rfc3339(*date), "2026-05-01T14:30:05.25+02:00");
}

// Builds a manifest with a single platform entry. Only the version and the platform name vary, so
// a test can make either one wrong while the rest stays valid.
std::string manifest_text(const std::string& version, const std::string& target = "linux-x86_64") {
  nlohmann::json manifest = {{"version", version},
                             {"notes", "Fixes"},
                             {"pub_date", "2026-05-01T12:30:05Z"},
                             {"platforms", {{target, {{"url", "https://r.example/q.tar.gz"}, {"signature", "c2ln"}}}}}};
  return manifest.dump();
}

TEST(UpdaterTest, ManifestOffersOnlyANewerReleaseForThisPlatform) {
  // The leading v is dropped on the way in: v0.2.0 in the manifest is expected as plain 0.2.0
  // below.
  auto newer = parse_release_manifest(manifest_text("v0.2.0"), "0.1.43", "linux-x86_64");
  ASSERT_TRUE(newer) << newer.error();
  // The result has two layers. The outer one says whether the manifest could be read, the inner
  // one whether it offers an update, and both must hold before **newer is used.
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->version, "0.2.0");
  EXPECT_EQ((*newer)->current_version, "0.1.43");
  EXPECT_EQ((*newer)->notes, "Fixes");
  EXPECT_EQ((*newer)->download_url, "https://r.example/q.tar.gz");
  EXPECT_EQ((*newer)->signature, "c2ln");
  EXPECT_EQ(shape_metadata(**newer).date, "2026-05-01T12:30:05Z");

  // An equal or older release is no error: the parse succeeds and the inner optional is empty.
  for (const char* current : {"0.2.0", "0.3.0"}) {
    auto same = parse_release_manifest(manifest_text("0.2.0"), current, "linux-x86_64");
    ASSERT_TRUE(same) << same.error();
    EXPECT_FALSE(same->has_value()) << current;
  }

  // The fourth manifest is well formed but lists another platform, which is reported as an error
  // and not as "no update". The last one has the right platform entry, so the parse gets as far as
  // the missing url.
  const std::pair<std::string, const char*> bad[] = {
      {"[]", "invalid update manifest: not a JSON object"},
      {R"({"notes":"x"})", "invalid update manifest: missing version"},
      {manifest_text("next"), "invalid update manifest: version next is not a semantic version"},
      {manifest_text("0.2.0", "linux-aarch64"), "invalid update manifest: no release for platform linux-x86_64"},
      {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"signature":"c2ln"}}})", "invalid update manifest: missing url"},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = parse_release_manifest(text, "0.1.43", "linux-x86_64");
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message(), error);
  }
}

TEST(UpdaterTest, SignaturesAreCheckedAgainstTheConfiguredKey) {
  testing::SigningKey key;
  testing::SigningKey other_key;
  // An explicit key id makes this signer differ from key by its id as well. other_key is built
  // without one and shares the id of key, so its signatures pass the id check and are refused by
  // the cryptographic one.
  testing::SigningKey other_id("\x09\x09\x09\x09\x09\x09\x09\x09");
  const std::string archive = "release archive bytes";
  struct Case {
    const char* name;
    std::string public_key;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verified
  };
  // The error text tells the two kinds of refusal apart. A signature or key that cannot be used,
  // or one with a foreign id, is called invalid, while a well-formed signature that does not match
  // the archive gives "signature verification failed".
  const Case cases[] = {
      {"signed archive", key.public_key(), key.sign(archive), archive, nullptr},
      {"prehashed signature", key.public_key(), key.sign(archive, true), archive, nullptr},
      {"with trusted comment", key.public_key(), key.sign(archive, false, "timestamp:1 file:q.tar.gz"), archive, nullptr},
      {"altered archive", key.public_key(), key.sign(archive), archive + "!", "signature verification failed"},
      {"another key with the same id", key.public_key(), other_key.sign(archive), archive,
       "signature verification failed"},
      {"another key id", key.public_key(), other_id.sign(archive), archive,
       "invalid update signature: signed with another key"},
      {"not base64", key.public_key(), "***", archive, "invalid update signature: not base64"},
      {"broken key", "AAAA", key.sign(archive), archive,
       "invalid update public key: expected a comment line and a key line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_signature(c.public_key, c.signature, c.data);
    if (c.error) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().message(), c.error);
    } else {
      EXPECT_TRUE(verified) << verified.error();
    }
  }

  // A trusted comment changed after signing is refused.
  std::string signature_text = "untrusted comment: x\n";
  {
    auto decoded = [](const std::string& b64) {
      std::string out(b64.size(), '\0');
      // EVP_DecodeBlock counts the bytes standing for = padding in its return value, so the output
      // can end in up to two NUL bytes. The loop below strips them, which is fine because the
      // decoded content is text. Three bytes come out for four characters, so a buffer as long as
      // the input is large enough.
      int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
      out.resize(static_cast<std::size_t>(n));
      while (!out.empty() && out.back() == '\0') out.pop_back();
      return out;
    };
    std::string text = decoded(key.sign(archive, false, "file:a"));
    auto at = text.find("file:a");
    ASSERT_NE(at, std::string::npos);
    // The replacement has the same length, so a single letter changes and the archive and its own
    // signature stay intact. The refusal therefore has to come from the check that covers the
    // trusted comment.
    text.replace(at, 6, "file:b");
    auto tampered = verify_signature(key.public_key(), testing::base64(text), archive);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "signature verification failed");
  }
}

// Binary mode keeps the bytes exact for the comparison with the archive. A file that cannot be
// opened reads as an empty string, so a missing file shows up as a mismatch and not as an
// exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(UpdaterTest, WithoutAnAddressNothingIsChecked) {
  // With no manifest address the updater counts as not configured, and check() then succeeds with
  // an empty optional, the same answer as when no newer release exists.
  Updater updater(UpdaterSettings{std::nullopt, "", "0.1.43", "linux-x86_64", {}, std::chrono::seconds(5)});
  EXPECT_FALSE(updater.configured());
  auto checked = updater.check();
  ASSERT_TRUE(checked);
  EXPECT_FALSE(checked->has_value());
}

TEST(UpdaterTest, ChecksDownloadsVerifiesAndInstallsFromTheReleaseServer) {
  testing::ReleaseServer server;
  testing::SigningKey key;
  testing::TempDir dir;
  const std::string archive(60, 'a');
  nlohmann::json manifest = {
      {"version", "0.2.0"},
      {"platforms", {{"linux-x86_64", {{"url", server.url("/q.tar.gz")}, {"signature", key.sign(archive)}}}}}};
  server.set("/latest.json", {200, {manifest.dump()}, true, std::chrono::milliseconds(0)});
  // The pieces are 10, 20 and 30 bytes long, substr(30) being the remainder of the 60. The
  // callback is expected to see these same sizes, so the split here and the expected list below
  // must change together.
  server.set("/q.tar.gz", {200, {archive.substr(0, 10), archive.substr(10, 20), archive.substr(30)}, true,
                           std::chrono::milliseconds(250)});
  Updater updater(UpdaterSettings{server.url("/latest.json"), key.public_key(), "0.1.43", "linux-x86_64",
                                  dir / "updates", std::chrono::seconds(10)});

  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());

  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks;
  bool finished = false;
  // The first * unwraps the result and the second the optional, both asserted above. The callbacks
  // write to locals by reference, and those are read only after the call has returned.
  auto installed = updater.download_and_install(
      **found, [&](uint64_t length, std::optional<uint64_t> total) { chunks.emplace_back(length, total); },
      [&] { finished = true; });
  ASSERT_TRUE(installed) << installed.error();
  // The file name is built from the version in the manifest, and the file lies in the configured
  // updates directory, which this test does not create itself.
  EXPECT_EQ(*installed, dir / "updates" / "quorvane-0.2.0.update");
  EXPECT_EQ(read_file(*installed), archive);
  EXPECT_TRUE(finished);
  // The callback gets the length of each chunk, not a running total; the sums in Progress messages
  // are the work of DownloadProgress.
  const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> expected = {{10, 60}, {20, 60}, {30, 60}};
  EXPECT_EQ(chunks, expected);
}

TEST(UpdaterTest, NothingUnverifiedOrUnreachableIsInstalled) {
  testing::ReleaseServer server;
  testing::SigningKey key;
  testing::TempDir dir;
  server.set("/forged", {200, {"forged archive"}, false, std::chrono::milliseconds(0)});
  server.set("/missing", {404, {"no"}, true, std::chrono::milliseconds(0)});
  Updater updater(UpdaterSettings{server.url("/latest.json"), key.public_key(), "0.1.43", "linux-x86_64",
                                  dir / "updates", std::chrono::seconds(10)});

  // The signature comes from the configured key but covers other bytes, so neither the key id nor
  // the format gives it away. The downloaded content has to be checked to refuse it.
  FoundUpdate forged{"0.2.0", "0.1.43", std::nullopt, std::nullopt, server.url("/forged"), key.sign("other bytes")};
  // Starts with a value so that nullopt afterwards proves the callback ran and was given no
  // length; an empty start could not be told from a callback that never ran.
  std::optional<uint64_t> announced = 1;
  auto refused = updater.download_and_install(
      forged, [&](uint64_t, std::optional<uint64_t> total) { announced = total; }, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "signature verification failed");
  EXPECT_EQ(announced, std::nullopt) << "no length announced";
  // The refusal comes after the bytes have arrived, so it matters that nothing is left under the
  // name an installed update would have.
  EXPECT_FALSE(std::filesystem::exists(dir / "updates" / "quorvane-0.2.0.update"));

  // An HTTP error status and a local file address must both end as download failures. The 404 body
  // must not be taken for an archive, nor may a file: address be used to read from disk.
  for (const std::string& url : {server.url("/missing"), std::string("file:///etc/passwd")}) {
    FoundUpdate update{"0.2.0", "0.1.43", std::nullopt, std::nullopt, url, key.sign("")};
    auto failed = updater.download_and_install(update, nullptr, nullptr);
    ASSERT_FALSE(failed) << url;
    EXPECT_TRUE(failed.error().message().starts_with("update download failed: ")) << failed.error();
  }

  auto unreachable = updater.check();  // the server has no manifest: 404
  ASSERT_FALSE(unreachable);
  // A failed check is an error and not an empty optional, so callers can tell it from being up to
  // date. Just the prefix is compared, leaving the detail after it free to vary.
  EXPECT_TRUE(unreachable.error().message().starts_with("update check failed: ")) << unreachable.error();
}

}  // namespace
}  // namespace quorvane::shell::updater
