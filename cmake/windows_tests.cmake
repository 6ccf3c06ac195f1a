# Windows backend tests, run under Wine: the Win32 calls against the (Wine) system, the
# differential settings test, the native window, and a smoke run of Kelvane.exe.
set(KELVANE_WINDOWS_TESTS ${PROJECT_SOURCE_DIR}/tests/windows)

add_executable(windows_test_child ${KELVANE_WINDOWS_TESTS}/test_child.cpp)
target_link_libraries(windows_test_child PRIVATE shell32)  # its UTF-16 command line

add_executable(windows_tests
  ${KELVANE_WINDOWS_TESTS}/toolhelp_source_test.cpp
  ${KELVANE_WINDOWS_TESTS}/shell_runner_test.cpp
  ${KELVANE_WINDOWS_TESTS}/files_test.cpp
  ${KELVANE_WINDOWS_TESTS}/profile_diff_test.cpp
  ${KELVANE_WINDOWS_TESTS}/window_test.cpp
  ${KELVANE_WINDOWS_TESTS}/kelvane_exe_test.cpp
  ${KELVANE_WINDOWS_TESTS}/rules_test.cpp
  ${KELVANE_WINDOWS_TESTS}/kill_command_test.cpp
  ${KELVANE_WINDOWS_TESTS}/no_window_test.cpp
  ${KELVANE_WINDOWS_TESTS}/unicode_test.cpp
  ${KELVANE_WINDOWS_TESTS}/service_test.cpp
  ${KELVANE_WINDOWS_TESTS}/priority_test.cpp
  ${KELVANE_WINDOWS_TESTS}/lowering_run_test.cpp
)
target_include_directories(windows_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support ${KELVANE_WINDOWS_TESTS}
  ${CMAKE_BINARY_DIR}/resources)
target_link_libraries(windows_tests PRIVATE kelvane_core kelvane_win32 version advapi32 GTest::gtest GTest::gtest_main)
# GCC 12 warns falsely about overlapping copies in "x" + std::string at -O2 (GCC bug 105329).
target_compile_options(windows_tests PRIVATE -Wno-restrict)
target_compile_definitions(windows_tests PRIVATE
  KELVANE_TEST_CHILD="$<TARGET_FILE:windows_test_child>"
  KELVANE_PROGRAM="$<TARGET_FILE:kelvane>"
  KELVANE_KILL_COMMAND="$<TARGET_FILE:kelvane-kill>"
  KELVANE_VERSION="${PROJECT_VERSION}")
add_dependencies(windows_tests windows_test_child kelvane kelvane-kill kelvane_events)
# Real processes, real files and a real window: one at a time.
gtest_discover_tests(windows_tests PROPERTIES LABELS windows RUN_SERIAL TRUE DISCOVERY_TIMEOUT 60)

# The release as a user gets it: the zip's contents, and the installer's silent install and
# uninstall under Wine (in the Wine prefix the tests run in, left as it was).
add_test(NAME windows_release
  COMMAND bash ${KELVANE_WINDOWS_TESTS}/check-release.sh ${KELVANE_WINE} ${CMAKE_COMMAND}
          ${KELVANE_ZIP} ${KELVANE_SETUP} ${PROJECT_VERSION} $<TARGET_FILE:windows_test_child>)
set_tests_properties(windows_release PROPERTIES LABELS windows RUN_SERIAL TRUE TIMEOUT 300)
