#include "shell/updater.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvane::updater {
namespace {

using namespace std::chrono;

ReleaseDate at(sys_days day, seconds time_of_day, uint32_t nanosecond = 0, int offset_minutes = 0) {
  return ReleaseDate{day + time_of_day, nanosecond, offset_minutes};
}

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
    nlohmann::ordered_json json = shape_metadata(found(c.notes, c.date));
    EXPECT_EQ(json.dump(), c.json);
  }
}

TEST(UpdaterTest, DatesAreWrittenAsRfc3339) {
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
  const std::pair<DownloadEvent, const char*> cases[] = {
      {Started{std::nullopt}, R"({"event":"Started","data":{"contentLength":null}})"},
      {Started{18446744073709551615ull}, R"({"event":"Started","data":{"contentLength":18446744073709551615}})"},
      {Progress{4096, 8192}, R"({"event":"Progress","data":{"chunkLength":4096,"downloaded":8192}})"},
      {Finished{}, R"({"event":"Finished"})"},
  };
  for (const auto& [event, text] : cases) EXPECT_EQ(to_message(event), text);
}

TEST(UpdaterTest, PendingSlotIsReplacedByEachCheckAndTakenOnce) {
  PendingUpdate slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.replace(found("n", std::nullopt));
  EXPECT_EQ(slot.take(), found("n", std::nullopt));
  EXPECT_EQ(slot.take(), std::nullopt) << "a second install finds nothing";

  slot.replace(found("n", std::nullopt));
  slot.replace(std::nullopt);  // a check that found nothing empties the slot
  EXPECT_EQ(slot.take(), std::nullopt);
}

}  // namespace
}  // namespace quorvane::updater
