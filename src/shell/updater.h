// What the update commands exchange with the user interface.
//
// FoundUpdate is the updater service's record of an available release (what installing it
// needs); shape_metadata turns it into UpdateMetadata, whose JSON form is {"version",
// "currentVersion", "notes", "date"} in that order, with null for absent notes or a date that
// cannot be written as RFC 3339 (UTC written with "Z"). DownloadEvent is one progress message:
// {"event":"Started","data":{"contentLength":n|null}}, {"event":"Progress","data":
// {"chunkLength":n,"downloaded":n}} or {"event":"Finished"}, written compact. PendingUpdate is
// the slot that carries a found update from the check to the installation. Nothing here goes
// to the network; without a configured release manifest no update is ever found.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace quorvane::updater {

// An instant (whole seconds plus nanoseconds, UTC) with the offset it was given in.
struct ReleaseDate {
  std::chrono::sys_seconds instant;
  uint32_t nanosecond = 0;
  int offset_minutes = 0;

  bool operator==(const ReleaseDate&) const = default;
};

struct FoundUpdate {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<ReleaseDate> date;
  std::string download_url;
  std::string signature;

  bool operator==(const FoundUpdate&) const = default;
};

struct UpdateMetadata {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;

  bool operator==(const UpdateMetadata&) const = default;
};

// The RFC 3339 text of `date`, or nothing when its year is outside 0000-9999 or its offset is
// a day or more.
std::optional<std::string> format_rfc3339(const ReleaseDate& date);

UpdateMetadata shape_metadata(const FoundUpdate& update);

void to_json(nlohmann::ordered_json& out, const UpdateMetadata& metadata);

struct Started {
  std::optional<uint64_t> content_length;
};
struct Progress {
  uint64_t chunk_length = 0;
  uint64_t downloaded = 0;
};
struct Finished {};

using DownloadEvent = std::variant<Started, Progress, Finished>;

void to_json(nlohmann::ordered_json& out, const DownloadEvent& event);
// The compact JSON text sent on the progress channel.
std::string to_message(const DownloadEvent& event);

class PendingUpdate {
 public:
  // The result of a completed check: the found update, or nothing when up to date.
  void replace(std::optional<FoundUpdate> update);
  // Takes the update out, leaving the slot empty.
  std::optional<FoundUpdate> take();

 private:
  std::mutex mutex_;
  std::optional<FoundUpdate> update_;
};

}  // namespace quorvane::updater
