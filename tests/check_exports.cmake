# SPDX-License-Identifier: MIT
# The shared library's dynamic symbol table exports the four functions of
# 1.0.0 in version node ORVANE_1.0 and orvane_stop_capture in ORVANE_1.1, and
# nothing else defined by the library.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${table}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    set(symbol "${CMAKE_MATCH_1}")
    # Version nodes the linker adds are not symbols of ours.
    if(NOT line MATCHES " A ")
      list(APPEND exported "${symbol}")
    endif()
  endif()
endforeach()
list(SORT exported)
set(expected orvane_dump_last_error@@ORVANE_1.0 orvane_init@@ORVANE_1.0
  orvane_libversion@@ORVANE_1.0 orvane_start_capture@@ORVANE_1.0 orvane_stop_capture@@ORVANE_1.1)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported: ${exported}\nexpected: ${expected}")
endif()
message(STATUS "exports: ${exported}")

# Nor does it carry what only the tests and the benchmarks call: the single
# doubling stages and the one-sample filter decision (where the symbol table
# is still there to tell). A sanitizer's instrumentation keeps them, through
# the metadata it registers; no sanitized build ships.
if(SANITIZED)
  return()
endif()
execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE all ERROR_QUIET RESULT_VARIABLE rc)
if(rc EQUAL 0 AND all MATCHES "orvane::(multiplierX2|multiplierX2_2|double_rate|filter)\\(")
  message(FATAL_ERROR "the library carries ${CMAKE_MATCH_0}...), which only the tests call")
endif()
