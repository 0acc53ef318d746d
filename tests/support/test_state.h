// A fully assembled application state over fresh databases in a temporary directory, for
// handler tests. The registry is optional, as in the application.
#pragma once

#include <memory>
#include <string>

#include "app/state.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

struct TestState {
  // The hook routes admit `hook_secret` (64 'b' unless given).
  explicit TestState(bool with_registry = true, std::string hook_secret = std::string(64, 'b'));

  TempDir dir;
  app::StateHandle state;
  app::state::StateReceivers receivers;
};

}  // namespace quorvane::testing
