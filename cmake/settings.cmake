# Link settings shared by the device application and the host tool. A firmware build sets its
# own values on the command line (-DLCD_LINK_KEY=... -DLCD_FRAME_MARKER0=... ...); the defaults
# below are for development only. Included before project(), so that a refusal comes at once.

# The key is a setting of the devices and their host software: the firmware never takes the
# development one without being told.
if(LCD_PLATFORM STREQUAL "vendor" AND NOT DEFINED CACHE{LCD_LINK_KEY})
  message(FATAL_ERROR "The board build needs an explicit link key, the one the host software of "
    "these devices uses: configure with -DLCD_LINK_KEY=<8 ASCII characters> "
    "(-DLCD_LINK_KEY=devlink1 for the development key)")
endif()
set(LCD_LINK_KEY "devlink1" CACHE STRING "Host link key: 8 ASCII characters (also the CBC vector)")
set(LCD_FRAME_MARKER0 "0x5A" CACHE STRING "First frame marker byte (offset 2 of a command frame)")
set(LCD_FRAME_MARKER1 "0xA5" CACHE STRING "Second frame marker byte (offset 3 of a command frame)")

string(LENGTH "${LCD_LINK_KEY}" _lcd_key_len)
if(NOT _lcd_key_len EQUAL 8 OR NOT LCD_LINK_KEY MATCHES "^[ -~]+$")
  message(FATAL_ERROR "LCD_LINK_KEY must be exactly 8 printable ASCII characters")
endif()
if(LCD_LINK_KEY MATCHES "[\"\\\\]")
  message(FATAL_ERROR "LCD_LINK_KEY must not contain a double quote or a backslash")
endif()
foreach(_m LCD_FRAME_MARKER0 LCD_FRAME_MARKER1)
  if(NOT ${_m} MATCHES "^(0[xX][0-9a-fA-F][0-9a-fA-F]?|[0-9]+)$")
    message(FATAL_ERROR "${_m} must be a byte value (decimal or 0xNN)")
  endif()
  math(EXPR _v "${${_m}}")
  if(_v GREATER 255)
    message(FATAL_ERROR "${_m} must be a byte value (0..255)")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/link_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/link_settings.h @ONLY)

# Where the device finds its USB device controller and its backlight. The defaults are the
# board's; another board (or the emulated one) names its own, e.g.
# -DLCD_UDC_DIR=/sys/class/udc/dummy_udc.0. Absolute paths as on the board; the host build
# resolves them under its device root like every other device path.
set(LCD_UDC_DIR "/sys/class/udc/13500000.otg" CACHE STRING
  "The USB device controller's folder, holding its state attribute")
set(LCD_BACKLIGHT_PATH "/sys/class/backlight/backlight_pwm0/brightness" CACHE STRING
  "The backlight's brightness attribute")
foreach(_p LCD_UDC_DIR LCD_BACKLIGHT_PATH)
  if(NOT ${_p} MATCHES "^/[^\"\\\\]*$")
    message(FATAL_ERROR "${_p} must be an absolute path without double quotes or backslashes")
  endif()
endforeach()
# The state attribute's path is built in a 128-byte buffer.
string(LENGTH "${LCD_UDC_DIR}" _lcd_udc_len)
if(_lcd_udc_len GREATER 100)
  message(FATAL_ERROR "LCD_UDC_DIR must be at most 100 characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/device_paths_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/device_paths_settings.h @ONLY)

# The oldest C library the firmware may need, i.e. the board's (docs/board.md, "The C library
# floor"): the firmware build checks what it links against it, and lcdctl checks a program it
# is asked to send as an update against it. The defaults are what Debian's cross toolchains
# reach; a vendor toolchain reaches lower, and then the floor is set to the board's own glibc,
# in the host build too.
set(LCD_GLIBC_FLOOR "2.34" CACHE STRING "Newest GLIBC_x.y symbol version the firmware may need")
set(LCD_LIBGCC_FLOOR "4.2.0" CACHE STRING "Newest GCC_x.y symbol version (libgcc_s.so.1) the firmware may need")
foreach(_floor LCD_GLIBC_FLOOR LCD_LIBGCC_FLOOR)
  if(NOT ${_floor} MATCHES "^[0-9]+(\\.[0-9]+)+$")
    message(FATAL_ERROR "${_floor} must be a version such as 2.26, not \"${${_floor}}\"")
  endif()
endforeach()

# How a program for the board links to stay within that floor. Which libstdc++ the board has is
# not ours to know: the program carries the compiler's own, and the linker drops the parts of it
# that it does not call (std::random_device, which would need arc4random of glibc 2.36). The
# unwinder is the board's libgcc_s.so.1, which glibc itself loads to cancel threads and whose
# interface is frozen since GCC 4.2; the static one of GCC 12 calls _dl_find_object (2.35).
set(LCD_BOARD_LINK_OPTIONS -static-libstdc++ -shared-libgcc -Wl,--gc-sections)

configure_file(${CMAKE_CURRENT_LIST_DIR}/libc_floor_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/libc_floor_settings.h @ONLY)
