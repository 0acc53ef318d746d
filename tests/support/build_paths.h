// Where the programs under test and this checkout's sources are, found at run time from the
// test binary's own place (build/tests/quorvane_tests) rather than compiled in: a path compiled
// into the tests would key the compiler cache by the checkout's folder, so a moved or second
// checkout would compile every test again.
#pragma once

#include <filesystem>

namespace quorvane::testing {

// The build folder holding the test binary's folder.
const std::filesystem::path& build_dir();
// The application, the MCP server and the hook command, built at the build folder's top.
std::filesystem::path quorvane_binary();
std::filesystem::path mcp_server_binary();
std::filesystem::path hook_binary();
// The checkout the build folder was configured from (its CMake cache names it).
const std::filesystem::path& source_root();

}  // namespace quorvane::testing
