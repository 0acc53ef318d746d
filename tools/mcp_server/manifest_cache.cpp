#include "mcp_server/manifest_cache.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include "core/text_file.h"
#include "logging/log.h"

namespace quorvane::mcp_server {

namespace {

bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<manifest::Manifest> ManifestCache::current() {
  std::lock_guard lock(mutex_);
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    if (seen_) logging::warn("discovery manifest is gone; no project token is accepted until it returns");
    seen_.reset();
    manifest_.reset();
    return std::nullopt;
  }
  Identity identity{info.st_dev, info.st_ino, info.st_size,
                    static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  if (seen_ && *seen_ == identity) return manifest_;
  seen_ = identity;
  manifest_.reset();
  auto text = core::text_file::read_text(path_);
  if (!text) {
    logging::warn("discovery manifest could not be read", {{"error", text.error().display()}});
    seen_.reset();
    return std::nullopt;
  }
  auto parsed = manifest::parse(*text);
  if (!parsed) {
    logging::warn("discovery manifest is unreadable", {{"error", parsed.error()}});
    return std::nullopt;
  }
  manifest_ = std::move(*parsed);
  logging::info("discovery manifest loaded",
                {{"projects", manifest_->projects.size()}, {"app_port", manifest_->app.port}});
  return manifest_;
}

std::optional<ProjectAccess> ManifestCache::find(std::string_view token) {
  auto manifest = current();
  if (!manifest) return std::nullopt;
  std::optional<ProjectAccess> found;
  // Every entry is compared, so the time taken does not tell which one matched.
  for (const auto& project : manifest->projects) {
    if (same_token(project.token, token) && !found) {
      found = ProjectAccess{project.id, project.token, manifest->app.port};
    }
  }
  return found;
}

}  // namespace quorvane::mcp_server
