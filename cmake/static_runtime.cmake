# The programs carry their own copy of the C++ runtime and of libgcc. Under
# -z now the dynamic loader otherwise binds every symbol libstdc++.so imports
# before main runs (some 1,700 lookups), about half of all a "qtu sign" does.
# libc stays shared, so the stack protector and the fortified calls still come
# from it. Sanitized builds keep the shared runtime the sanitizers are built
# and tested against.
if(QTU_SANITIZE OR QTU_BUILD_FUZZ)
  set(QTU_STATIC_RUNTIME OFF)
else()
  set(QTU_STATIC_RUNTIME ON)
endif()

function(qtu_static_runtime target)
  if(QTU_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
