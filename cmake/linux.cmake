# mainapp for a generic Linux board (LCD_PLATFORM=linuxfb): the Linux framebuffer device and
# libjpeg-turbo under the display code, the device paths absolute. Included by the top
# CMakeLists.txt once mainapp is defined; nothing else is built.
#
# mbed TLS, libjpeg-turbo, libstdc++ and libgcc are linked in, so that the board needs only its
# C library; LCD_STATIC links that in too, for a root file system without one. Built for the
# board's processor (the MIPS emulated board), mainapp links as the firmware does, within the
# board's C library floor, so that it is a program lcdctl would send to a board as an update.
option(LCD_STATIC "Link mainapp fully static (a board without a shared C library)" OFF)
if(LCD_STATIC)
  target_link_options(mainapp PRIVATE -static)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "mips")
  target_link_options(mainapp PRIVATE ${LCD_BOARD_LINK_OPTIONS})
else()
  target_link_options(mainapp PRIVATE -static-libstdc++ -static-libgcc)
endif()

install(TARGETS mainapp RUNTIME DESTINATION usr/data)
include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)

# The fan controller's test picture (/media/test.jpg), which the vendor's board has from its
# maker and a generic board has from us; drawn by the same tool as the default logo.
install(CODE "
  execute_process(COMMAND \"${_lcd_logo_tool}\" --test-picture \"${CMAKE_BINARY_DIR}/test.jpg\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"logo_jpeg could not draw the test picture\")
  endif()")
install(FILES ${CMAKE_BINARY_DIR}/test.jpg DESTINATION media)

# An emulated board's build (presets vm and vm-mipsel) also makes the programs of its image that
# are not the application: the relay of the host link, and the failing applications the update
# tests send. All static, so that they need nothing of the image's C library.
option(LCD_VM_PROGRAMS "Also build the emulated board's relay and stand-in applications" OFF)
if(LCD_VM_PROGRAMS)
  add_executable(vm_relay ${CMAKE_SOURCE_DIR}/tools/vm_relay.cpp)
  target_link_options(vm_relay PRIVATE -static)
  target_link_libraries(vm_relay PRIVATE lcd_warnings)
  foreach(_kind EXIT CRASH HANG SILENT WRONG_KEY HANG_LATER SPOIL FILL KILL_GROUP KILL_PARENT AWAY CRASH_ON_BYTE
          REBOOT)
    string(TOLOWER ${_kind} _name)
    add_executable(vm_stand_in_${_name} ${CMAKE_SOURCE_DIR}/tests/vm/stand_in_app.c)
    target_compile_definitions(vm_stand_in_${_name} PRIVATE STAND_IN_${_kind})
    target_link_options(vm_stand_in_${_name} PRIVATE -static)
  endforeach()
endif()
