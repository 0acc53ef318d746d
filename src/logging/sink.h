// Sinks safe to call from several threads at once (logging/log.h serialises the others).
//
// set_concurrent_sink installs such a sink as set_sink does, and returns the previous one. It
// is called from the emitting threads without any lock of ours, so threads that log side by
// side never queue on each other, and an event already in flight may still reach it after it
// has been replaced; a sink installed with set_sink is never called once replaced.
#pragma once

#include "logging/log.h"

namespace quorvane::logging {

Sink set_concurrent_sink(Sink sink, Level most_verbose = Level::Trace);

}  // namespace quorvane::logging
