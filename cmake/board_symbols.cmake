# cmake -D NM=... -D PROBE=... -D WANT="a;b;..." -P board_symbols.cmake
# Fails unless the strong undefined symbols of PROBE without a version (glibc's and libgcc's
# carry one) are exactly WANT: the firmware then needs nothing from the board beyond them.
execute_process(COMMAND ${NM} -D --undefined-only ${PROBE}
                OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROBE}")
endif()
string(REPLACE "\n" ";" _lines "${_out}")
set(_got)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^ *U ([^@ ]+)$")
    list(APPEND _got ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT _got)
set(_want ${WANT})
list(SORT _want)
if(NOT _got STREQUAL _want)
  set(_extra ${_got})
  list(REMOVE_ITEM _extra ${_want})
  set(_absent ${_want})
  if(_got)
    list(REMOVE_ITEM _absent ${_got})
  endif()
  message(FATAL_ERROR "the firmware's unresolved symbols are not the vendor's display operations:\n"
                      "  not provided by the vendor's libraries: ${_extra}\n"
                      "  vendor operations never called: ${_absent}")
endif()
list(JOIN _got " " _names)
message(STATUS "board: left to the vendor's libraries: ${_names}")
