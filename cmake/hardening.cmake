# Our code is built the way distributions build security tools: fortified
# libc calls, stack protector and stack-clash probes, control-flow protection
# on x86-64, and position-independent programs with a read-only GOT and a
# stack that cannot be executed. blst keeps the flags of its own build.sh
# (which compiles with -fPIC, so it links into these programs as it is).
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Fortification needs optimisation, and the sanitizers intercept the same
# calls, so it is left out of Debug and sanitized builds.
if(QTU_SANITIZE OR QTU_BUILD_FUZZ)
  set(QTU_FORTIFY OFF)
else()
  set(QTU_FORTIFY ON)
endif()

target_compile_options(qtu_strict INTERFACE
  -fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_compile_options(qtu_strict INTERFACE -fcf-protection)
endif()
if(QTU_FORTIFY)
  target_compile_options(qtu_strict INTERFACE
    $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
endif()
target_link_options(qtu_strict INTERFACE
  LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
