# The install tree of a build for a real board, laid out as the board's root file system:
# usr/data/mainapp (installed by the caller), the init script that starts it at boot and again
# whenever it ends, the USB gadget setup that the init script runs first, its settings file,
# and the default logo, drawn by the host build's logo_jpeg. Included by cmake/board.cmake and
# cmake/linux.cmake.
set(LCD_HOST_BUILD_DIR "${CMAKE_SOURCE_DIR}/build/host" CACHE PATH
  "Host build whose logo_jpeg draws the default logo at install time")

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the firmware tree (use DESTDIR to stage it)" FORCE)
endif()

install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/S90mainapp DESTINATION etc/init.d)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/usb_gadget DESTINATION usr/sbin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mainapp.conf DESTINATION etc)
set(_lcd_logo_tool "${LCD_HOST_BUILD_DIR}/logo_jpeg")
install(CODE "
  if(NOT EXISTS \"${_lcd_logo_tool}\")
    message(FATAL_ERROR \"${_lcd_logo_tool} is missing: build the host preset first \"
                        \"(cmake --build --preset host --target logo_jpeg)\")
  endif()
  execute_process(COMMAND \"${_lcd_logo_tool}\" \"${CMAKE_BINARY_DIR}/halvik.jpg\" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR \"logo_jpeg could not draw the default logo\")
  endif()")
install(FILES ${CMAKE_BINARY_DIR}/halvik.jpg DESTINATION media)

# The watcher's good copy of the application (usr/data/watcher/mainapp) and the factory copy in
# the root file system (usr/lib/mainapp/mainapp), each with its sha256: a device fresh from its
# image has an application to fall back to from its first second.
install(CODE [[
  set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(_app "${_root}/usr/data/mainapp")
  if(EXISTS "${_app}")
    file(SHA256 "${_app}" _sum)
    foreach(_dir usr/data/watcher usr/lib/mainapp)
      file(MAKE_DIRECTORY "${_root}/${_dir}")
      file(COPY_FILE "${_app}" "${_root}/${_dir}/mainapp")
      file(CHMOD "${_root}/${_dir}/mainapp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      file(WRITE "${_root}/${_dir}/mainapp.sha256" "${_sum}\n")
      message(STATUS "Installing: ${_root}/${_dir}/mainapp (sha256 ${_sum})")
    endforeach()
  endif()
]])
