# The firmware: mainapp for the board, against the vendor's display libraries (libhardware2,
# libutils2, lib2d) found under LCD_VENDOR_SYSROOT, with the device paths absolute. Included by
# the top CMakeLists.txt when LCD_PLATFORM is vendor, once mainapp is defined; nothing else is built.
#
# Without LCD_VENDOR_SYSROOT (as on a machine without the vendor's libraries) every object is
# still compiled, and board_check shows that what the firmware leaves unresolved is exactly the
# vendor's display operations; mainapp itself is linked only where those libraries are.
set(LCD_VENDOR_SYSROOT "" CACHE PATH
  "Root of a file tree holding the board vendor's libhardware2, libutils2 and lib2d (lib/ or usr/lib/)")

set(LCD_VENDOR_OPERATIONS
  fb_open fb_enable fb_pan_display fb_close
  jpegd_decoder_open jpegd_decoder_get jpegd_decoder_put jpegd_decoder_close)

# The oldest C library the firmware may need (LCD_GLIBC_FLOOR, LCD_LIBGCC_FLOOR) is a setting
# of cmake/settings.cmake, read by lcdctl too.

# Linked within the floor (LCD_BOARD_LINK_OPTIONS, cmake/settings.cmake).
set(_lcd_board_link_options ${LCD_BOARD_LINK_OPTIONS})
target_link_options(mainapp PRIVATE ${_lcd_board_link_options})

if(CMAKE_READELF)
  set(_lcd_readelf ${CMAKE_READELF})
else()
  set(_lcd_readelf readelf)
endif()
set(_lcd_floor_check ${CMAKE_COMMAND} -D READELF=${_lcd_readelf}
    -D GLIBC_FLOOR=${LCD_GLIBC_FLOOR} -D LIBGCC_FLOOR=${LCD_LIBGCC_FLOOR})

if(LCD_VENDOR_SYSROOT)
  set(_lcd_vendor_dirs)
  foreach(_d lib usr/lib lib/${CMAKE_LIBRARY_ARCHITECTURE} usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
    list(APPEND _lcd_vendor_dirs "${LCD_VENDOR_SYSROOT}/${_d}")
  endforeach()
  foreach(_lib hardware2 utils2 2d)
    find_library(LCD_VENDOR_LIB_${_lib} NAMES ${_lib} PATHS ${_lcd_vendor_dirs}
                 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    target_link_libraries(lcdplatform INTERFACE ${LCD_VENDOR_LIB_${_lib}})
  endforeach()
  # The vendor's libraries may need others of the board's; the linker looks for them there too.
  list(JOIN _lcd_vendor_dirs ":" _lcd_rpath_link)
  target_link_options(lcdplatform INTERFACE "-Wl,-rpath-link,${_lcd_rpath_link}")
  install(TARGETS mainapp RUNTIME DESTINATION usr/data)
  add_custom_target(firmware_floor ALL
    COMMAND ${_lcd_floor_check} -D FILES=$<TARGET_FILE:mainapp> -P ${CMAKE_SOURCE_DIR}/cmake/libc_floor.cmake
    DEPENDS mainapp
    VERBATIM)
else()
  message(STATUS "LCD_VENDOR_SYSROOT is not set: the firmware's objects are compiled and "
                 "checked, mainapp is not linked")
  set_target_properties(mainapp PROPERTIES EXCLUDE_FROM_ALL ON)
  target_link_libraries(mainapp PRIVATE hardware2 utils2 2d)
  install(CODE "message(FATAL_ERROR \"mainapp is not linked: configure with -DLCD_VENDOR_SYSROOT=DIR\")")
endif()

# mainapp's source once more, linked with unresolved symbols allowed: what it then asks of no
# versioned library (glibc's and libgcc's symbols are all versioned) is what the board's vendor
# libraries must provide.
add_executable(board_symbols_probe src/mainapp.cpp)
target_link_libraries(board_symbols_probe PRIVATE lcddevice lcd_warnings)
target_link_options(board_symbols_probe PRIVATE ${_lcd_board_link_options} -Wl,--unresolved-symbols=ignore-all)
add_custom_target(board_check ALL
  COMMAND ${CMAKE_COMMAND} -D NM=${CMAKE_NM} -D PROBE=$<TARGET_FILE:board_symbols_probe>
          "-D WANT=${LCD_VENDOR_OPERATIONS}" -P ${CMAKE_SOURCE_DIR}/cmake/board_symbols.cmake
  COMMAND ${_lcd_floor_check} -D FILES=$<TARGET_FILE:board_symbols_probe> -P ${CMAKE_SOURCE_DIR}/cmake/libc_floor.cmake
  DEPENDS board_symbols_probe
  VERBATIM)

include(${CMAKE_CURRENT_LIST_DIR}/install_tree.cmake)
