// The daily rolling log file.
//
// add() gathers finished lines; write() appends what was gathered to "<prefix>.<UTC date>" in the
// directory with one call per day. The date is the event's own, so events either side of UTC
// midnight land in two files. A file left from earlier the same day is continued. Files are 0600,
// also one continued from earlier with a wider mode. A day whose file cannot be opened loses its
// lines, with one line on standard error. Not thread-safe: the log writer's thread
// (logging/writer.h) is its only user.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::logging {

class DailyFile {
 public:
  DailyFile(std::filesystem::path dir, std::string prefix);
  // Writes what is gathered, then closes the file.
  ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Gathers one line (without its line break) of an event that happened at `time`. A line of
  // another day than the gathered ones first writes those.
  void add(std::chrono::system_clock::time_point time, std::string_view line);
  // Appends the gathered lines to their day's file.
  void write();

 private:
  void open_for(std::chrono::system_clock::time_point time, std::int64_t day);

  std::filesystem::path dir_;
  std::string prefix_;
  std::string pending_;
  std::int64_t pending_day_ = 0;
  int fd_ = -1;
  std::int64_t open_day_ = 0;
  bool day_failed_ = false;
};

}  // namespace quorvane::logging
