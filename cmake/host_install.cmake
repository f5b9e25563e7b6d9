# The host tools as installed: `cmake --install` (make install PREFIX=...) and the Debian package
# (make package, CPack). Programs are installed by target name: one more is one more name here.
include(GNUInstallDirs)

# Where systemd and udev look for what a package installs. The user unit goes to lib/systemd/user
# under /usr, as Debian's policy wants, and to share/systemd/user under any other prefix, which
# systemd searches for /usr/local and ~/.local alike (systemd-analyze --user unit-paths); the
# prefix is the one installed to (cmake --install --prefix), so an empty setting decides then.
# udev reads only /usr/lib and /etc: under another prefix copy the rule to /etc/udev/rules.d/,
# or set LCD_UDEV_RULES_DIR.
set(_lcd_unit_dir_doc
  "systemd user units, under the install prefix (or absolute); empty: lib/systemd/user under /usr, share/systemd/user elsewhere")
# A build folder configured before kept the old default, lib/systemd/user for every prefix: it
# takes the new one, once.
if(NOT LCD_SYSTEMD_USER_UNIT_DIR_BY_PREFIX AND LCD_SYSTEMD_USER_UNIT_DIR STREQUAL "lib/systemd/user")
  set(LCD_SYSTEMD_USER_UNIT_DIR "" CACHE STRING "${_lcd_unit_dir_doc}" FORCE)
endif()
set(LCD_SYSTEMD_USER_UNIT_DIR_BY_PREFIX ON CACHE INTERNAL "LCD_SYSTEMD_USER_UNIT_DIR's default follows the prefix")
set(LCD_SYSTEMD_USER_UNIT_DIR "" CACHE STRING "${_lcd_unit_dir_doc}")
set(LCD_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "udev rules, under the install prefix (or absolute)")

set(LCD_HOST_PROGRAMS lcdctl lcdsim)
install(TARGETS ${LCD_HOST_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# lcdctl's imaging module, where lcdctl looks for it: lib/lcdctl/modules/ under lcdctl's own
# prefix (cli/imaging_module.h). A private module: not the multiarch library folder, and a level
# below lib/lcdctl so that the package's scripts need not run ldconfig for it.
install(TARGETS lcdctl_imaging LIBRARY DESTINATION lib/lcdctl/modules)
# The device application lcdsim runs, in the same private folder, where an installed lcdsim looks
# for it (PREFIX/bin/lcdsim, PREFIX/lib/lcdctl/mainapp).
install(TARGETS mainapp RUNTIME DESTINATION lib/lcdctl)

# The copyright file and the changelog (Debian's format, compressed without a time stamp), in
# the package's documentation folder.
find_program(LCD_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/generated/changelog.gz
  COMMAND sh -c "'${LCD_GZIP}' -9nc '${CMAKE_SOURCE_DIR}/packaging/host/changelog' > '${CMAKE_BINARY_DIR}/generated/changelog.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/host/changelog VERBATIM)
add_custom_target(lcdctl_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/generated/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/host/copyright ${CMAKE_BINARY_DIR}/generated/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/lcdctl)
# The lintian tags the package keeps on purpose, when there are any (docs/packaging.md).
if(EXISTS ${CMAKE_SOURCE_DIR}/packaging/host/lintian-overrides)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/host/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME lcdctl)
endif()

# The man pages and completions, made at build time by the programs just built: lcdctl's page
# and completions by lcdctl, lcdsim(1) from lcdsim's help and lcdctl-themes(5) from
# docs/themes.md by lcdctl_man (not installed).
add_executable(lcdctl_man tools/lcdctl_man.cpp)
target_link_libraries(lcdctl_man PRIVATE lcdcommands lcd_warnings)
set(_docs ${CMAKE_BINARY_DIR}/generated/docs)
file(MAKE_DIRECTORY ${_docs})
set(_doc_files ${_docs}/lcdctl.1 ${_docs}/lcdctl.1.gz ${_docs}/lcdsim.1 ${_docs}/lcdsim.1.gz
  ${_docs}/lcdctl-themes.5 ${_docs}/lcdctl-themes.5.gz ${_docs}/lcdctl.bash ${_docs}/_lcdctl ${_docs}/lcdctl.fish)
add_custom_command(OUTPUT ${_doc_files}
  COMMAND ${CMAKE_COMMAND} -DLCDCTL=$<TARGET_FILE:lcdctl> -DLCDSIM=$<TARGET_FILE:lcdsim>
          -DLCDCTL_MAN=$<TARGET_FILE:lcdctl_man> -DTHEMES_DOC=${CMAKE_SOURCE_DIR}/docs/themes.md
          -DVERSION=${LCD_HOST_TOOLS_VERSION} -DOUT=${_docs} -P ${CMAKE_SOURCE_DIR}/cmake/lcdctl_docs.cmake
  DEPENDS lcdctl lcdsim lcdctl_man ${CMAKE_SOURCE_DIR}/cmake/lcdctl_docs.cmake ${CMAKE_SOURCE_DIR}/docs/themes.md VERBATIM)
add_custom_target(lcdctl_docs ALL DEPENDS ${_doc_files})
install(FILES ${_docs}/lcdctl.1.gz ${_docs}/lcdsim.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_docs}/lcdctl-themes.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${_docs}/lcdctl.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME lcdctl)
install(FILES ${_docs}/_lcdctl DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_docs}/lcdctl.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

# The built-in themes and their images, as examples to copy and edit.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/themes/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lcdctl/themes)

# The udev rule as it stands; the user unit with ExecStart naming the lcdctl installed beside it,
# substituted at install time so that `cmake --install --prefix` and the package's /usr count.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/host/70-lcd-display.rules DESTINATION ${LCD_UDEV_RULES_DIR})
install(CODE "
  set(_bindir \"${CMAKE_INSTALL_BINDIR}\")
  if(NOT IS_ABSOLUTE \"\${_bindir}\")
    set(_bindir \"\${CMAKE_INSTALL_PREFIX}/\${_bindir}\")
  endif()
  set(_unitdir \"${LCD_SYSTEMD_USER_UNIT_DIR}\")
  if(_unitdir STREQUAL \"\" AND CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_unitdir lib/systemd/user)
  elseif(_unitdir STREQUAL \"\")
    set(_unitdir share/systemd/user)
  endif()
  if(NOT IS_ABSOLUTE \"\${_unitdir}\")
    set(_unitdir \"\${CMAKE_INSTALL_PREFIX}/\${_unitdir}\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/host/lcdctl-serve@.service\" _unit)
  string(REPLACE \"ExecStart=/usr/local/bin/lcdctl \" \"ExecStart=\${_bindir}/lcdctl \" _unit \"\${_unit}\")
  set(_unit_file \"\${_unitdir}/lcdctl-serve@.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${_unit_file}\")
  file(WRITE \"\$ENV{DESTDIR}\${_unit_file}\" \"\${_unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${_unit_file}\")
")

# The Debian package of the host tools: make package, or cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lcdctl)
set(CPACK_PACKAGE_VERSION ${LCD_HOST_TOOLS_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package's maintainer: a packager sets LCD_PACKAGE_MAINTAINER, or DEBFULLNAME and DEBEMAIL as
# for Debian's own tools; the default is the project's address.
if(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(_maintainer "LCD display maintainers <maintainers@lcd-display.example.org>")
endif()
set(LCD_PACKAGE_MAINTAINER "${_maintainer}" CACHE STRING "The Debian package's Maintainer: NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${LCD_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tools for the 400x400 USB display: lcdctl and the simulator lcdsim")
set(CPACK_PACKAGE_DESCRIPTION "lcdctl speaks the display's command protocol over its USB serial port:\n\
settings, pictures, streams, pages drawn from themes, and a per-user service\n\
started by udev when the display is plugged in. lcdsim simulates the device on\n\
this machine.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Pages draw their text with fontconfig's fonts; the themes name DejaVu.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
