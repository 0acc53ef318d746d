# The test binary of a build that takes its compiled tests from another build folder of this
# checkout (QUORVANE_TEST_OBJECTS_FROM, see CMakeLists.txt beside this file).
set(from "${QUORVANE_TEST_OBJECTS_FROM}")
if(NOT IS_ABSOLUTE "${from}" OR NOT EXISTS "${from}/CMakeCache.txt")
  message(FATAL_ERROR "QUORVANE_TEST_OBJECTS_FROM must name a configured build folder by its full path; "
                      "\"${from}\" is none. Configure that build first, or leave the setting empty to compile the tests here.")
endif()
get_filename_component(from "${from}" REALPATH)
get_filename_component(here "${CMAKE_BINARY_DIR}" REALPATH)
if("${from}" STREQUAL "${here}")
  message(FATAL_ERROR "QUORVANE_TEST_OBJECTS_FROM names this build folder itself; leave it empty to compile the tests here.")
endif()
load_cache("${from}" READ_WITH_PREFIX from_ CMAKE_HOME_DIRECTORY QUORVANE_BUILD_TESTS QUORVANE_TEST_OBJECTS_FROM)
get_filename_component(from_source "${from_CMAKE_HOME_DIRECTORY}" REALPATH)
get_filename_component(here_source "${CMAKE_SOURCE_DIR}" REALPATH)
# Another checkout's tests may differ from this one's, and a build that links borrowed tests has
# none of its own to lend.
if(NOT "${from_source}" STREQUAL "${here_source}" OR NOT from_QUORVANE_BUILD_TESTS
   OR NOT "${from_QUORVANE_TEST_OBJECTS_FROM}" STREQUAL "")
  message(FATAL_ERROR "QUORVANE_TEST_OBJECTS_FROM names ${from}, which does not compile this checkout's tests "
                      "(its sources: ${from_CMAKE_HOME_DIRECTORY}); name a build folder of ${CMAKE_SOURCE_DIR} that does, "
                      "or leave the setting empty to compile the tests here.")
endif()

# Every build of this folder first brings that folder's archive of compiled tests up to date
# from the current sources (nothing to do when the tests are unchanged), so no test the sources
# no longer hold, nor an old version of one, reaches the test binary. The archive is linked through
# a link in this folder, so that cleaning this folder leaves the other's archive alone; the link
# is relinked when the archive changes.
set(archive "${from}/tests/libquorvane_test_objects.a")
set(link "${CMAKE_CURRENT_BINARY_DIR}/libquorvane_test_objects.a")
add_custom_target(quorvane_test_objects_update
  COMMAND ${CMAKE_COMMAND} --build "${from}" --target quorvane_test_objects
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${archive}" "${link}"
  BYPRODUCTS "${link}"
  COMMENT "Bringing the compiled tests in ${from} up to date"
  VERBATIM)
add_library(quorvane_test_objects STATIC IMPORTED)
set_target_properties(quorvane_test_objects PROPERTIES IMPORTED_LOCATION "${link}")
add_dependencies(quorvane_tests quorvane_test_objects_update)
target_link_libraries(quorvane_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quorvane_test_objects>")

# The tests and the application both carry a copy of each inline function and template they share
# (the application's headers, the standard library's, JSON's); the linker keeps the copy it reads
# first. The application's libraries are read first, whole, so the copies the application's code
# runs are its own, built as this folder builds them (instrumented in the sanitizer build).
target_link_options(quorvane_tests PRIVATE
  "SHELL:-Wl,--whole-archive \"$<TARGET_FILE:quorvane_core>\" \"$<TARGET_FILE:quorvane_mcp_server_lib>\" \"$<TARGET_FILE:quorvane_hook_lib>\" -Wl,--no-whole-archive")
