// The diagnostic log bundle that users send to support.
//
// build_diagnostic_bundle() makes one ZIP archive in memory: every regular file of the log
// directory (logging::log_dir) whose UTF-8 name begins with "quorvane.log", under its bare name
// in directory-listing order, then "system_info.json" (app_version, arch, log_dir, os,
// timestamp; pretty-printed, keys sorted). Each entry is DEFLATE level 6, Unix mode 0600 (the logs are the user's alone), dated
// the build instant in UTC. The first failure aborts the whole bundle with its text:
// "could not resolve log directory", "read log dir: {}", "open {}: {}", "read {}: {}",
// "zip start {}: {}", "zip write {}: {}", "zip start system_info: {}",
// "zip write system_info: {}" or "zip finish: {}".
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/error.h"

// `export` is a keyword, hence the trailing underscore.
namespace quorvane::logging::export_ {

Result<std::vector<std::uint8_t>> build_diagnostic_bundle(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_timestamp(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quorvane::logging::export_
