# The host tools as installed: `cmake --install` (make install PREFIX=...) and the Debian package
# (make package, CPack). Programs are installed by target name: one more is one more name here.
include(GNUInstallDirs)

# Where systemd and udev look for what a package installs; under a prefix other than /usr (say
# /usr/local) systemd still finds the user unit, but udev reads only /usr/lib and /etc: copy
# the rule to /etc/udev/rules.d/ then, or set LCD_UDEV_RULES_DIR.
set(LCD_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING "systemd user units, under the install prefix")
set(LCD_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "udev rules, under the install prefix (or absolute)")

set(LCD_HOST_PROGRAMS lcdctl lcdsim)
install(TARGETS ${LCD_HOST_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# lcdctl's imaging module, where lcdctl looks for it: lib/lcdctl/modules/ under lcdctl's own
# prefix (cli/imaging_module.h). A private module: not the multiarch library folder, and a level
# below lib/lcdctl so that the package's scripts need not run ldconfig for it.
install(TARGETS lcdctl_imaging LIBRARY DESTINATION lib/lcdctl/modules)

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
set(CPACK_PACKAGE_CONTACT "LCD display maintainers <lcd-display@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "host tools for the 400x400 USB display: lcdctl and the simulator lcdsim")
set(CPACK_PACKAGE_DESCRIPTION "lcdctl speaks the display's command protocol over its USB serial port: settings,\n\
pictures, streams, pages drawn from themes, and a per-user service started by udev when the\n\
display is plugged in. lcdsim simulates the device on this machine.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Pages draw their text with fontconfig's fonts; the themes name DejaVu.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
include(CPack)
