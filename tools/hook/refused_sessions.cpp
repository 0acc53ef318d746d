#include "hook/refused_sessions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "hook/private_file.h"

namespace quorvane::hook_client::refused_sessions {

namespace fs = std::filesystem;

namespace {

// The keys the record holds, oldest first; none when there is no record of ours.
std::vector<std::string> read_keys(const fs::path& record) {
  std::vector<std::string> keys;
  const std::string text = private_file::read(record, kMaxRecordBytes).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) keys.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return keys;
}

// A key that can stand on a line of its own.
bool recordable(std::string_view key) {
  return !key.empty() && key.size() <= 1024 && key.find('\n') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos;
}

void write_keys(const fs::path& record, const std::vector<std::string>& keys) {
  std::string text;
  for (const auto& key : keys) text += key + '\n';
  private_file::write(record, text);
}

}  // namespace

fs::path record_path(const fs::path& home, std::string_view runtime_dir) {
  return private_file::state_path(home, runtime_dir, "quorvane-hook-refused", "hook-refused");
}

bool is_refused(const fs::path& record, std::string_view session_key) {
  if (!recordable(session_key)) return false;
  const auto keys = read_keys(record);
  return std::find(keys.begin(), keys.end(), session_key) != keys.end();
}

void set_refused(const fs::path& record, std::string_view session_key, bool refused) {
  if (record.empty() || !recordable(session_key)) return;
  auto keys = read_keys(record);
  const auto found = std::find(keys.begin(), keys.end(), session_key);
  if ((found != keys.end()) == refused) return;
  if (refused) {
    keys.emplace_back(session_key);
    if (keys.size() > kMaxKept) keys.erase(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(kMaxKept));
  } else {
    keys.erase(found);
  }
  write_keys(record, keys);
}

}  // namespace quorvane::hook_client::refused_sessions
