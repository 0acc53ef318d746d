// The tray, the main window and the one-time notice that closing the window keeps the
// application running.
//
// show_main_window un-minimises, shows and focuses the window labelled "main" (each step's
// failure ignored; nothing without the window). on_close_requested is the close-to-hide rule:
// once quitting (the flag is set) the close proceeds; otherwise the window is hidden, the close
// refused and maybe_notify_first_close called, which shows "Quorvane is still running" on the
// installation's first close only and records that in app-prefs.json. build_tray builds the
// tray with the items "show" and "quit"; quit sets the quit flag (when there is one) before
// asking the shell to exit with status 0, so the close that the exit causes is not turned into
// a hide. A null flag means the application state is not there yet.
#pragma once

#include <atomic>

#include "core/error.h"
#include "shell/shell.h"

namespace quorvane::shell::lifecycle {

void show_main_window(shell::Shell& shell);

void maybe_notify_first_close(shell::Shell& shell);

shell::CloseAction on_close_requested(shell::Shell& shell, const std::atomic<bool>* quit_requested);

// Fails with the shell's error when the tray cannot be built.
Status build_tray(shell::Shell& shell, std::atomic<bool>* quit_requested);

}  // namespace quorvane::shell::lifecycle
