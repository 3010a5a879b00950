# Fails when the static library LIBRARY defines any of SYMBOLS (a ;-list of
# names), as read by NM.
execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status ERROR_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${LIBRARY}")
endif()
foreach(symbol IN LISTS SYMBOLS)
  string(FIND "${listing}" "${symbol}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "${LIBRARY} defines ${symbol}")
  endif()
endforeach()
message(STATUS "${LIBRARY} defines none of: ${SYMBOLS}")
