# Every test executable runs through with-test-env (made from
# cmake/with-test-env.in: the umockdev preload, the simulator's open()
# interposer, sanitizer options) so that simulated calculators are visible to
# libusb; tests without a testbed are unaffected.
find_package(GTest REQUIRED)
include(GoogleTest)

# testing/calcsim builds the interposer here.
set(TESSAREL_OPEN_INTERPOSER_DIR ${CMAKE_BINARY_DIR}/lib)
set(TESSAREL_OPEN_INTERPOSER ${TESSAREL_OPEN_INTERPOSER_DIR}/libcalcsim_open.so)
set(TESSAREL_TEST_LAUNCHER ${CMAKE_BINARY_DIR}/with-test-env)
configure_file(${CMAKE_CURRENT_LIST_DIR}/with-test-env.in ${TESSAREL_TEST_LAUNCHER} @ONLY)

# tessarel_add_gtest(<source> LIBS <targets...>): one executable per test file,
# each test case run by CTest as its own process (a fresh libusb and testbed).
function(tessarel_add_gtest source)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test sources are heavy with templates and gain nothing from optimisation:
  # unoptimised, they compile in half the time.
  target_compile_options(${name} PRIVATE -O0)
  # The launcher is how gtest_discover_tests runs both the listing and each test.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${TESSAREL_TEST_LAUNCHER})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
