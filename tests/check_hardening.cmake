# The library's ELF carries full RELRO: a GNU_RELRO segment and immediate
# binding (BIND_NOW, or the NOW flag).
execute_process(COMMAND ${READELF} -lW ${LIBRARY} OUTPUT_VARIABLE segments RESULT_VARIABLE rc1)
execute_process(COMMAND ${READELF} -dW ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
if(NOT segments MATCHES "GNU_RELRO")
  message(FATAL_ERROR "${LIBRARY}: no GNU_RELRO segment")
endif()
if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "FLAGS[^\n]*NOW")
  message(FATAL_ERROR "${LIBRARY}: no immediate binding (BIND_NOW)")
endif()
message(STATUS "${LIBRARY}: RELRO and BIND_NOW")
