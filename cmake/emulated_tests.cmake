# The tests of a cross build, run under the emulator. Included from tests/CMakeLists.txt once
# unit_tests is defined. The end-to-end suite is the host build's e2e_tests (and the lcdctl and
# lcdsim it runs) driving this build's mainapp, started under the emulator through LCD_MAINAPP;
# the host preset must be built first.
target_compile_definitions(unit_tests PRIVATE TESTS_UNDER_EMULATOR)

set(LCD_HOST_BUILD_DIR "${PROJECT_SOURCE_DIR}/build/host" CACHE PATH
  "Host build whose e2e_tests drive the emulated mainapp")

add_executable(host_e2e_tests IMPORTED)
set_target_properties(host_e2e_tests PROPERTIES
  IMPORTED_LOCATION "${LCD_HOST_BUILD_DIR}/tests/e2e_tests"
  CROSSCOMPILING_EMULATOR "")

# The harness splits LCD_MAINAPP on blanks.
foreach(_w IN LISTS CMAKE_CROSSCOMPILING_EMULATOR ITEMS "${PROJECT_BINARY_DIR}")
  if(_w MATCHES " ")
    message(FATAL_ERROR "the emulated end-to-end suite needs paths without blanks: ${_w}")
  endif()
endforeach()
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " _lcd_emulator)
# Listed when ctest runs, so that a host e2e_tests built after this configure is found.
gtest_discover_tests(host_e2e_tests
  DISCOVERY_MODE PRE_TEST
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 ENVIRONMENT "LCD_MAINAPP=${_lcd_emulator} $<TARGET_FILE:mainapp>")

# The demo tour too, the host's tools driving the emulated mainapp through lcdsim.
add_test(NAME DemoTour COMMAND "${LCD_HOST_BUILD_DIR}/demo_tour" --out "${CMAKE_CURRENT_BINARY_DIR}/demo-tour"
         --mainapp "${_lcd_emulator} $<TARGET_FILE:mainapp>")
set_tests_properties(DemoTour PROPERTIES TIMEOUT 300)

# The firmware's C library floor check, on this build's mainapp, which (unlike the firmware)
# takes libstdc++ from the system: the check must refuse it and name a libstdc++ symbol.
if(CMAKE_READELF)
  add_test(NAME LibcFloor.RefusesTheSystemsLibstdcxx
           COMMAND ${CMAKE_COMMAND} -D READELF=${CMAKE_READELF} -D FILES=$<TARGET_FILE:mainapp>
                   -D GLIBC_FLOOR=99.0 -D LIBGCC_FLOOR=99.0 -P ${PROJECT_SOURCE_DIR}/cmake/libc_floor.cmake)
  set_tests_properties(LibcFloor.RefusesTheSystemsLibstdcxx PROPERTIES
    PASS_REGULAR_EXPRESSION "_Z[A-Za-z0-9_]+ needs GLIBCXX_3\\.4\\.[0-9]+ \\(libstdc\\+\\+ must be linked in")
endif()

# The soak's short run, the host's soak and lcdsim driving the emulated mainapp; qemu's own
# translation cache grows as it warms up, hence the wider memory margin.
add_test(NAME SoakSmoke COMMAND "${LCD_HOST_BUILD_DIR}/soak" --pictures 300 --cuts 4 --drops 3 --rss-margin 8192
         --out "${CMAKE_CURRENT_BINARY_DIR}/soak-smoke" --mainapp "${_lcd_emulator} $<TARGET_FILE:mainapp>")
set_tests_properties(SoakSmoke PROPERTIES TIMEOUT 180)
