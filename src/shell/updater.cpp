#include "shell/updater.h"

#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvane::updater {

std::optional<std::string> format_rfc3339(const ReleaseDate& date) {
  using namespace std::chrono;
  if (std::abs(date.offset_minutes) >= 24 * 60 || date.nanosecond > 999'999'999) return std::nullopt;
  const auto local = date.instant + minutes(date.offset_minutes);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  if (ymd.year() < year(0) || ymd.year() > year(9999)) return std::nullopt;
  const hh_mm_ss<seconds> time{local - day};

  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 time.hours().count(), time.minutes().count(), time.seconds().count());
  if (date.nanosecond != 0) {
    std::string fraction = fmt::format("{:09}", date.nanosecond);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  if (date.offset_minutes == 0) {
    text += "Z";
  } else {
    int offset = std::abs(date.offset_minutes);
    text += fmt::format("{}{:02}:{:02}", date.offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  }
  return text;
}

UpdateMetadata shape_metadata(const FoundUpdate& update) {
  return UpdateMetadata{update.version, update.current_version, update.notes,
                        update.date ? format_rfc3339(*update.date) : std::nullopt};
}

void to_json(nlohmann::ordered_json& out, const UpdateMetadata& metadata) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  out = nlohmann::ordered_json::object();
  out["version"] = metadata.version;
  out["currentVersion"] = metadata.current_version;
  out["notes"] = optional(metadata.notes);
  out["date"] = optional(metadata.date);
}

void to_json(nlohmann::ordered_json& out, const DownloadEvent& event) {
  out = nlohmann::ordered_json::object();
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Started>) {
          out["event"] = "Started";
          nlohmann::ordered_json data = nlohmann::ordered_json::object();
          data["contentLength"] =
              variant.content_length ? nlohmann::ordered_json(*variant.content_length) : nlohmann::ordered_json(nullptr);
          out["data"] = std::move(data);
        } else if constexpr (std::is_same_v<T, Progress>) {
          out["event"] = "Progress";
          nlohmann::ordered_json data = nlohmann::ordered_json::object();
          data["chunkLength"] = variant.chunk_length;
          data["downloaded"] = variant.downloaded;
          out["data"] = std::move(data);
        } else {
          out["event"] = "Finished";
        }
      },
      event);
}

std::string to_message(const DownloadEvent& event) {
  nlohmann::ordered_json json = event;
  return json.dump();
}

void PendingUpdate::replace(std::optional<FoundUpdate> update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

std::optional<FoundUpdate> PendingUpdate::take() {
  std::lock_guard lock(mutex_);
  std::optional<FoundUpdate> out = std::move(update_);
  update_.reset();
  return out;
}

}  // namespace quorvane::updater
