# The board preset configured without a link key must stop at once and say how to give one.
# Run as: cmake -D SOURCE_DIR=... -D SCRATCH=... -P board_link_key.cmake
file(REMOVE_RECURSE "${SCRATCH}")
execute_process(COMMAND ${CMAKE_COMMAND} --preset board -B "${SCRATCH}"
                WORKING_DIRECTORY "${SOURCE_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${SCRATCH}")
if(rc EQUAL 0)
  message(FATAL_ERROR "the board preset configured without a link key:\n${out}${err}")
endif()
if(NOT err MATCHES "-DLCD_LINK_KEY=")
  message(FATAL_ERROR "the refusal does not say how to give the key:\n${err}")
endif()
