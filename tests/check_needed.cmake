# SPDX-License-Identifier: MIT
# The shared library needs the C library at run time and nothing of C++:
# no libstdc++ and no libgcc_s in its NEEDED entries.
execute_process(COMMAND ${READELF} -dW ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(entry MATCHES "libstdc\\+\\+|libgcc_s")
    message(FATAL_ERROR "${LIBRARY} needs ${entry}")
  endif()
endforeach()
message(STATUS "${LIBRARY}: ${needed}")
