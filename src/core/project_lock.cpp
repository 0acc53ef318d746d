#include "core/project_lock.h"

#include <map>
#include <memory>
#include <string>

namespace quorvane::core::project_lock {

std::unique_lock<std::mutex> lock(std::string_view project_id) {
  static std::mutex registry_mutex;
  // Projects are few and their ids stable: an entry stays for the life of the process.
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* project_mutex;
  {
    std::lock_guard guard(registry_mutex);
    auto found = locks.find(project_id);
    if (found == locks.end()) found = locks.emplace(std::string(project_id), std::make_unique<std::mutex>()).first;
    project_mutex = found->second.get();
  }
  return std::unique_lock(*project_mutex);
}

}  // namespace quorvane::core::project_lock
