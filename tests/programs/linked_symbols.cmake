# Fails unless PROGRAM defines every function named in SYMBOLS (demangled
# names; a name ending in "(" stands for any parameter list), as nm lists it.
execute_process(COMMAND ${NM} --demangle --defined-only ${PROGRAM}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} cannot read ${PROGRAM}")
endif()
foreach(symbol IN LISTS SYMBOLS)
  string(FIND "${listing}" " T ${symbol}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PROGRAM} holds no ${symbol}")
  endif()
  message(STATUS "${PROGRAM}: ${symbol}")
endforeach()
