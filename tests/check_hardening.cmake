# SPDX-License-Identifier: MIT
# Every shipped ELF of an optimised build is hardened: full RELRO (a
# GNU_RELRO segment and immediate binding), a non-executable stack, the
# stack protector and fortified libc calls; on aarch64 the BTI/PAC property
# note too, where the toolchain can produce it (PROBE_CC builds a probe).
#   cmake -DREADELF=... -DBINARIES="a;b" [-DPROBE_CC=cc -DPROBE_DIR=dir] -P check_hardening.cmake
set(failures "")
foreach(binary IN LISTS BINARIES)
  execute_process(COMMAND ${READELF} -lW ${binary} OUTPUT_VARIABLE segments RESULT_VARIABLE rc1)
  execute_process(COMMAND ${READELF} -dW ${binary} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc2)
  execute_process(COMMAND ${READELF} --dyn-syms -W ${binary} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc3)
  if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
    message(FATAL_ERROR "readelf failed on ${binary}")
  endif()
  if(NOT segments MATCHES "GNU_RELRO")
    list(APPEND failures "${binary}: no GNU_RELRO segment")
  endif()
  if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "FLAGS[^\n]*NOW")
    list(APPEND failures "${binary}: no immediate binding (BIND_NOW)")
  endif()
  if(NOT segments MATCHES "GNU_STACK[^\n]* RW  " OR segments MATCHES "GNU_STACK[^\n]* RWE ")
    list(APPEND failures "${binary}: the stack is executable, or has no GNU_STACK")
  endif()
  if(NOT symbols MATCHES "__stack_chk_fail")
    list(APPEND failures "${binary}: no stack protector (__stack_chk_fail)")
  endif()
  string(REGEX MATCHALL "__[a-z_]+_chk" checked "${symbols}")
  list(REMOVE_ITEM checked __stack_chk_fail)
  if(NOT checked)
    list(APPEND failures "${binary}: no fortified libc call (__*_chk)")
  endif()
endforeach()

# Branch protection: only what the toolchain can link. Debian 12's cross
# start files carry no BTI note, so a linked object gets none either.
if(PROBE_CC)
  file(MAKE_DIRECTORY ${PROBE_DIR})
  file(WRITE ${PROBE_DIR}/probe.c "int probe(int x) { return x + 1; }\n")
  execute_process(COMMAND ${PROBE_CC} -shared -fPIC -O2 -mbranch-protection=standard
                          ${PROBE_DIR}/probe.c -o ${PROBE_DIR}/probe.so RESULT_VARIABLE rc)
  execute_process(COMMAND ${READELF} -nW ${PROBE_DIR}/probe.so OUTPUT_VARIABLE note)
  if(rc EQUAL 0 AND note MATCHES "AArch64 feature: BTI, PAC")
    foreach(binary IN LISTS BINARIES)
      execute_process(COMMAND ${READELF} -nW ${binary} OUTPUT_VARIABLE note)
      if(NOT note MATCHES "AArch64 feature: BTI, PAC")
        list(APPEND failures "${binary}: no BTI/PAC property note")
      endif()
    endforeach()
    message(STATUS "BTI/PAC: the toolchain links the note, and every binary has it")
  else()
    message(STATUS "BTI/PAC: this toolchain links no BTI note (its start files lack it): "
                   "PAC return-address signing is in the code, BTI is not enforced")
  endif()
endif()

if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "hardened: ${BINARIES}")
