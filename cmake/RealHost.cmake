# The real-host test group (CTest label "realhost"): the plugin under the real
# Claude Code command, run offline against the scripted model of the shared
# realhost tools. A setup test fetches the pinned Claude build once into the
# build folder (so a fresh CI build fetches it once per run); every test of the
# group requires it. Without the tools folder the group is skipped, not failed.
set(QUILL_REALHOST_DIR "${PROJECT_SOURCE_DIR}/../shared/realhost" CACHE PATH
    "Folder of the real-host test tools (get-claude, fake-model)")
set(QUILL_REALHOST_CACHE "${CMAKE_BINARY_DIR}/realhost-cache" CACHE PATH
    "Where the fetched Claude build is kept between test runs")
set(QUILL_REALHOST_STATE "${CMAKE_BINARY_DIR}/realhost")

file(GLOB QUILL_REALHOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/realhost/*.cpp)
add_executable(quill_realhost_tests ${QUILL_REALHOST_SOURCES} ${QUILL_TEST_SUPPORT})
target_include_directories(quill_realhost_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(quill_realhost_tests PRIVATE ${QUILL_WARNINGS})
target_compile_definitions(quill_realhost_tests PRIVATE
  QUILL_BIN="$<TARGET_FILE:quill>"
  QUILL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QUILL_REALHOST_DIR="${QUILL_REALHOST_DIR}"
  QUILL_REALHOST_CACHE="${QUILL_REALHOST_CACHE}"
  QUILL_REALHOST_STATE="${QUILL_REALHOST_STATE}")
target_link_libraries(quill_realhost_tests PRIVATE quill_core GTest::gtest GTest::gmock)
add_dependencies(quill_realhost_tests quill)

add_test(NAME realhost.fetch_claude
         COMMAND ${PROJECT_SOURCE_DIR}/tests/realhost/fetch-claude
                 ${QUILL_REALHOST_DIR} ${QUILL_REALHOST_CACHE} ${QUILL_REALHOST_STATE})
set_tests_properties(realhost.fetch_claude PROPERTIES
  FIXTURES_SETUP realhost_claude LABELS realhost TIMEOUT 300)
# Each test runs whole Claude Code sessions: beside 8 busy processes one took
# 204 s, so the limit that catches a hang leaves room for that.
gtest_discover_tests(quill_realhost_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 LABELS realhost FIXTURES_REQUIRED realhost_claude)
