// The follow-up steps the in-process benchmarks run with: the constraint nodes' sync runs as the
// application runs it (it is what makes a project update long); the others do nothing, since the
// manifest and the agents' files would be written into the home folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "workflows/followups.h"

namespace quorvane::bench {

inline std::shared_ptr<const workflows::followups::Steps> quiet_followups_but_spec_sync() {
  workflows::followups::Steps steps;
  steps.index_entity = steps.remove_index = [](db::Connection&, std::string_view, std::string_view) {
    return Status{};
  };
  steps.export_markdown = [](db::Connection&, const std::filesystem::path&, workflows::followups::MirrorFiles,
                             std::string_view) { return Status{}; };
  steps.rebuild_session_digest = [](db::Connection&, const std::filesystem::path&, std::string_view) {};
  steps.sync_manifest = [](const app::StateHandle&) { return Status{}; };
  steps.resync_agents = [](const app::StateHandle&, uint16_t, bool) { return workflows::followups::ResyncSummary{}; };
  return std::make_shared<const workflows::followups::Steps>(std::move(steps));
}

}  // namespace quorvane::bench
