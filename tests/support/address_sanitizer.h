// Whether this process runs under AddressSanitizer. Decided at run time: the sanitizer build links
// the tests compiled once, without the sanitizer (the application's code they call is
// instrumented), so the compiler's __SANITIZE_ADDRESS__ no longer says how the process runs.
#pragma once

#include <dlfcn.h>

namespace quorvane::testing {

// The sanitizer's runtime, present in a process only when one of its parts was built with it.
inline bool under_address_sanitizer() { return dlsym(RTLD_DEFAULT, "__asan_init") != nullptr; }

}  // namespace quorvane::testing
