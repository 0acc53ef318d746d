// The application state's name and its shared handle, for headers that pass the state along
// without reaching into it (the request types, services, desktop commands). The state itself is
// in app/state.h.
#pragma once

#include <memory>

namespace quorvane::app {

namespace state {
struct AppState;
}
using state::AppState;
using StateHandle = std::shared_ptr<AppState>;

}  // namespace quorvane::app
