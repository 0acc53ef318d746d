// A main database with its whole schema in place, as the application's first start leaves it,
// for fixtures whose subject is not the schema's creation.
//
// Creating the schema (every table, index and trigger, each migration step's check, the
// taxonomy seed) is most of a small database test's processor time, and several times that
// under the sanitizers. It is done once per test process, into a file of its own; each fixture
// gets a copy, which db::open or db::schema::initialize_db then find up to date, as the
// application's next start does. The tests of the schema's creation and of the opening itself
// create their files as before.
#pragma once

#include <filesystem>

namespace quorvane::testing {

// Puts a copy of a freshly created main database at `path`, where no file may be yet.
void place_fresh_main_database(const std::filesystem::path& path);

}  // namespace quorvane::testing
