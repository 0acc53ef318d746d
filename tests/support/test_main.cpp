// Every test process runs with a temporary HOME and XDG directories, never the user's own, and
// without a graphical session.
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
  quorvane::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / ".config").c_str(), 1);
  setenv("XDG_STATE_HOME", (home.path() / ".local/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  std::filesystem::create_directories(home.path() / "run");
  // Nothing a test starts reaches the user's desktop (a browser, a dialog).
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // As in the application: a write to a pipe or socket whose reader has gone (a hook command
  // that ends without reading its input) is an error to handle, not the end of the process.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
