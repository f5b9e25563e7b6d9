# mainapp for a generic Linux board (LCD_PLATFORM=linuxfb): the Linux framebuffer device and
# libjpeg-turbo under the display code, the device paths absolute. Included by the top
# CMakeLists.txt once mainapp is defined; nothing else is built.
#
# mbed TLS, libjpeg-turbo, libstdc++ and libgcc are linked in, so that the board needs only its
# C library; LCD_STATIC links that in too, for a root file system without one.
option(LCD_STATIC "Link mainapp fully static (a board without a shared C library)" OFF)
if(LCD_STATIC)
  target_link_options(mainapp PRIVATE -static)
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
