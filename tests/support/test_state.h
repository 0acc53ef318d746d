// A fully assembled application state over fresh databases in a temporary directory, for
// handler tests. The registry is optional, as in the application.
#pragma once

#include <memory>
#include <string>

#include "app/state.h"
#include "support/temp_dir.h"
#include "workflows/followups.h"

namespace quorvane::testing {

// The follow-up steps of writes that other subsystems own, each doing nothing: a TestState starts
// with them, so a test writes no manifest, agents' files, mirror, digest, search row or spec node
// it did not ask for. A test that wants the real steps sets `state->followup_steps` to none.
workflows::followups::Steps quiet_followups();

struct TestState {
  // The hook routes admit `hook_secret` (64 'b' unless given).
  explicit TestState(bool with_registry = true, std::string hook_secret = std::string(64, 'b'));

  // Replaces the state's follow-up steps (start from quiet_followups() to keep the others quiet).
  void set_followups(workflows::followups::Steps steps);

  TempDir dir;
  app::StateHandle state;
  app::state::StateReceivers receivers;
};

}  // namespace quorvane::testing
