// A fully assembled application state over fresh databases in a temporary directory, for
// handler tests. The registry is optional, as in the application.
#pragma once

#include <memory>

#include "app/state.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

struct TestState {
  explicit TestState(bool with_registry = true);

  TempDir dir;
  api::StateHandle state;
  api::state::StateReceivers receivers;
};

}  // namespace quorvane::testing
