# Test registration shared by every test folder.
#
#   qz_add_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>]
#                [LABELS <labels...>] [TIMEOUT <seconds>] [SERIAL])
#
# Builds one GoogleTest binary and registers each of its tests with CTest
# (one process a test, so the single handler instance is fresh in each).
# Every test gets the sanitizer options, the source and build folders, and a
# HOME of its own under the build tree, so no test ever sees the user's home.
find_package(GTest REQUIRED)
include(GoogleTest)

set(QZ_TEST_ENVIRONMENT
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1"
  "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
  "QZ_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "QZ_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}"
  "QZ_STAGING_ROOT=${QZ_STAGING_ROOT}"
  "QZ_STAGED_KIT=${QZ_STAGED_KIT}"
  "HOME=${CMAKE_BINARY_DIR}/test-home"
  "DBUS_SESSION_BUS_ADDRESS=disabled:"
  "LANGUAGE="
  "LC_ALL="
  "LC_MESSAGES="
  "LANG=C.UTF-8"
)

function(qz_add_gtest)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE qz_test_support ${T_LIBS} GTest::gtest GTest::gmock)
  # The environment goes through `cmake -E env` in front of the test (and of
  # its discovery): a list-valued ENVIRONMENT property would be split apart
  # by the generated test file.
  set_target_properties(${T_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${QZ_TEST_ENVIRONMENT}")
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    string(REPLACE ";" "\\;" _labels "${T_LABELS}")
    list(APPEND _props LABELS "${_labels}")
  endif()
  if(T_SERIAL)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${_props})
endfunction()
