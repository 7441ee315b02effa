# GoogleTest targets and test registration shared by every test directory.
#
# Targets: GTest::gtest, GTest::gtest_main, GTest::gmock, GTest::gmock_main.
# On Linux they come from the system's packages. Cross builds compile them
# from Debian's sources under /usr/src/googletest, once per build folder;
# they are EXCLUDE_FROM_ALL so only what a test links gets built.
#
# vadro_add_gtest(<target> [TIMEOUT seconds])
#   Registers a GoogleTest executable with CTest. On Linux every test case
#   becomes its own CTest test. Under wine each start costs a second or more,
#   so the binary runs whole as one test, which writes its case counts to
#   <build>/gtest-results/<target>.xml for ./test's summary; a run that
#   writes none fails (gtest-results-run.sh).
#
# Wine programs of one build folder share one wine server, and wine 8's
# server can fail an assertion when two busy socket programs run side by
# side; the tests registered here therefore hold the lock "wine", and
# ./test runs the Windows tests one at a time. Register your own wine tests
# with RESOURCE_LOCK wine as well.

if(CMAKE_CROSSCOMPILING)
  set(VADRO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources used for cross builds")
  set(_gt ${VADRO_GOOGLETEST_SOURCE}/googletest)
  set(_gm ${VADRO_GOOGLETEST_SOURCE}/googlemock)
  if(NOT EXISTS ${_gt}/src/gtest-all.cc)
    message(FATAL_ERROR "GoogleTest sources not found in ${VADRO_GOOGLETEST_SOURCE} "
                        "(Debian package googletest)")
  endif()
  find_package(Threads REQUIRED)

  add_library(vadro_gtest STATIC EXCLUDE_FROM_ALL ${_gt}/src/gtest-all.cc)
  target_include_directories(vadro_gtest SYSTEM PUBLIC ${_gt}/include)
  target_include_directories(vadro_gtest PRIVATE ${_gt})
  target_link_libraries(vadro_gtest PUBLIC Threads::Threads)

  add_library(vadro_gtest_main STATIC EXCLUDE_FROM_ALL ${_gt}/src/gtest_main.cc)
  target_link_libraries(vadro_gtest_main PUBLIC vadro_gtest)

  add_library(vadro_gmock STATIC EXCLUDE_FROM_ALL ${_gm}/src/gmock-all.cc)
  target_include_directories(vadro_gmock SYSTEM PUBLIC ${_gm}/include)
  target_include_directories(vadro_gmock PRIVATE ${_gm})
  target_link_libraries(vadro_gmock PUBLIC vadro_gtest)

  add_library(vadro_gmock_main STATIC EXCLUDE_FROM_ALL ${_gm}/src/gmock_main.cc)
  target_link_libraries(vadro_gmock_main PUBLIC vadro_gmock)

  add_library(GTest::gtest ALIAS vadro_gtest)
  add_library(GTest::gtest_main ALIAS vadro_gtest_main)
  add_library(GTest::gmock ALIAS vadro_gmock)
  add_library(GTest::gmock_main ALIAS vadro_gmock_main)
else()
  find_package(GTest REQUIRED)
endif()

include(GoogleTest)

function(vadro_add_gtest target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  # Generous: a stuck test must end the run, a slow machine must not.
  if(NOT arg_TIMEOUT AND CMAKE_CROSSCOMPILING)
    set(arg_TIMEOUT 900)  # the whole binary
  elseif(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)  # one case
  endif()
  if(CMAKE_CROSSCOMPILING)
    # The emulator is named here: it runs the binary inside the wrapper.
    add_test(NAME ${target}
             COMMAND sh ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/gtest-results-run.sh gtest-results/${target}.xml
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}>
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${target} PROPERTIES TIMEOUT ${arg_TIMEOUT} RESOURCE_LOCK wine)
  else()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

# vadro_add_display_test(<name> <target> [args...])
#   A test that needs a display: runs <target> with its arguments on a
#   virtual X server of its own (xvfb-run -a picks a free display number, so
#   such tests may run side by side), under wine in Windows builds.
function(vadro_add_display_test name target)
  add_test(NAME ${name}
           COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
                   ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${target}> ${ARGN}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(CMAKE_CROSSCOMPILING)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK wine)
  endif()
endfunction()
