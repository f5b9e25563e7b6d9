# Writes the man pages (plain and gzipped, as installed) and lcdctl's completions into OUT:
# lcdctl's page and completions from the lcdctl just built (LCDCTL), so that they say what its
# help says; lcdsim(1) from the help of LCDSIM and lcdctl-themes(5) from THEMES_DOC, both made
# by LCDCTL_MAN.
foreach(what "man;lcdctl.1" "bash;lcdctl.bash" "zsh;_lcdctl" "fish;lcdctl.fish")
  list(GET what 0 kind)
  list(GET what 1 name)
  if(kind STREQUAL "man")
    set(args --print-man)
  else()
    set(args --print-completion ${kind})
  endif()
  execute_process(COMMAND ${LCDCTL} ${args} OUTPUT_FILE ${OUT}/${name}.new RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LCDCTL} ${args} failed: ${rc}")
  endif()
  file(RENAME ${OUT}/${name}.new ${OUT}/${name})
endforeach()

execute_process(COMMAND ${LCDSIM} --help OUTPUT_FILE ${OUT}/lcdsim.help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LCDSIM} --help failed: ${rc}")
endif()
execute_process(COMMAND ${LCDCTL_MAN} usage lcdsim ${VERSION} "a simulated display device on this machine"
                INPUT_FILE ${OUT}/lcdsim.help OUTPUT_FILE ${OUT}/lcdsim.1.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LCDCTL_MAN} usage lcdsim failed: ${rc}")
endif()
file(RENAME ${OUT}/lcdsim.1.new ${OUT}/lcdsim.1)
file(REMOVE ${OUT}/lcdsim.help)
execute_process(COMMAND ${LCDCTL_MAN} markdown lcdctl-themes 5 ${VERSION} "the theme files of lcdctl pages"
                INPUT_FILE ${THEMES_DOC} OUTPUT_FILE ${OUT}/lcdctl-themes.5.new RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${LCDCTL_MAN} markdown lcdctl-themes failed: ${rc}")
endif()
file(RENAME ${OUT}/lcdctl-themes.5.new ${OUT}/lcdctl-themes.5)

foreach(page lcdctl.1 lcdsim.1 lcdctl-themes.5)
  execute_process(COMMAND gzip -9nc ${OUT}/${page} OUTPUT_FILE ${OUT}/${page}.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${page} failed: ${rc}")
  endif()
endforeach()
