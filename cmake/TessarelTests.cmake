# Every test executable runs under the umockdev preload so that simulated
# calculators are visible to libusb; tests without a testbed are unaffected.
find_package(GTest REQUIRED)
include(GoogleTest)

set(TESSAREL_TEST_ENV
  "LD_PRELOAD=libumockdev-preload.so.0"
  # ASan insists on being first in the library list; the preload comes first.
  "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

# tessarel_add_gtest(<source> LIBS <targets...>): one executable per test file,
# each test case run by CTest as its own process (a fresh libusb and testbed).
function(tessarel_add_gtest source)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "${TESSAREL_TEST_ENV}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
