// The updater: what the update commands exchange with the user interface, and the stand-in
// updater service that finds, downloads, verifies and installs a release.
//
// FoundUpdate, UpdateMetadata, DownloadEvent, DownloadProgress and PendingUpdate are the shapes
// the update commands exchange. Updater finds a release newer than the running one in the
// configured manifest (none configured: never), downloads it and installs it only when its
// Ed25519 signature verifies against the configured key: nothing unverified is ever installed.
// How it does this, and why: NOTES.md beside this file ("Updater").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace quorvane::shell::updater {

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

// Turns the updater's download callbacks into progress messages: "Started" before the first
// chunk only, then one "Progress" per chunk with the running count; "Finished" at the end.
// A download without any chunk sends only "Finished".
class DownloadProgress {
 public:
  using Send = std::function<void(const DownloadEvent&)>;
  explicit DownloadProgress(Send send) : send_(std::move(send)) {}

  void chunk(uint64_t length, std::optional<uint64_t> content_length);
  void finished();

 private:
  Send send_;
  bool started_ = false;
  uint64_t downloaded_ = 0;
};

// -1, 0 or 1 as `a` is older than, the same as or newer than `b` by semantic-version rules
// (a leading "v" is allowed, build metadata is ignored, a pre-release is older than its
// release); none when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Parses an RFC 3339 time ("2026-05-01T12:30:05.5+02:00"); none when it is not one.
std::optional<ReleaseDate> parse_rfc3339(std::string_view text);

// The release the manifest offers for `target`, when newer than `current_version`; none when
// the running version is current. Fails on a manifest that is not JSON of the shape above.
Result<std::optional<FoundUpdate>> parse_release_manifest(std::string_view text, std::string_view current_version,
                                                          std::string_view target);

// Checks `signature` (the text described above) over `data` with `public_key`. Fails with
// "invalid update public key: {}", "invalid update signature: {}" or "signature verification
// failed".
Status verify_signature(std::string_view public_key, std::string_view signature, std::string_view data);

// "linux-" followed by the machine's architecture, e.g. "linux-x86_64".
std::string current_target();

struct UpdaterSettings {
  // The release manifest's address; none or empty: the updater never checks.
  std::optional<std::string> endpoint;
  std::string public_key;
  std::string current_version;
  std::string target = current_target();
  // Where a verified archive is placed.
  std::filesystem::path install_dir;
  std::chrono::milliseconds timeout{60'000};
};

class Updater {
 public:
  using OnChunk = std::function<void(uint64_t length, std::optional<uint64_t> content_length)>;
  using OnFinished = std::function<void()>;

  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  bool configured() const;

  // The newer release, or none (also when no address is configured). Fails with "update
  // check failed: {}" when the manifest cannot be fetched and "invalid update manifest: {}"
  // when it cannot be read.
  Result<std::optional<FoundUpdate>> check() const;

  // Downloads the release's archive, reporting each chunk and the end of the download, then
  // verifies and installs it. Answers the installed file. Fails with "update download failed:
  // {}", a verification text above, or "update install failed: {}".
  Result<std::filesystem::path> download_and_install(const FoundUpdate& update, const OnChunk& on_chunk,
                                                     const OnFinished& on_finished) const;

 private:
  UpdaterSettings settings_;
};

}  // namespace quorvane::shell::updater
