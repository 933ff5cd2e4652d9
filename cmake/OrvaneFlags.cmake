# SPDX-License-Identifier: MIT
# Warnings, sanitizers and hardening shared by every target of the project.

function(orvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(ORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(ORVANE_FUZZ)
  if(NOT ORVANE_SANITIZE)
    set(ORVANE_SANITIZE address,undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(ORVANE_SANITIZE)
  add_compile_options(-fsanitize=${ORVANE_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ORVANE_SANITIZE})
endif()

# Hardening for the optimised builds (fortification needs the optimiser):
# stack protector, fortified libc calls, format checks, full RELRO with
# immediate binding, PIE for the programs, and branch protection on
# aarch64 (PAC signs return addresses; BTI needs start files with the BTI
# note, which Debian 12's cross toolchain lacks).
option(ORVANE_HARDEN "Hardened compile and link flags for optimised builds" ON)
if(ORVANE_HARDEN)
  set(_orvane_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  add_compile_options("$<${_orvane_optimised}:-fstack-protector-strong>"
    -Wformat -Werror=format-security)
  # The sanitizers check memory themselves and do not mix with fortified
  # libc calls (which also bypass umockdev's preload: __read_chk).
  if(NOT ORVANE_SANITIZE)
    add_compile_options("$<${_orvane_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options("$<${_orvane_optimised}:LINKER:-z,relro;LINKER:-z,now>")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
