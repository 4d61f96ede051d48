# Warnings are errors for our own code; blst is built by its own script.
# qtu_strict holds them and the hardening flags; qtu_warnings adds the
# sanitizers of a checking build. The installed library takes qtu_strict
# alone, as a library loaded into other programs must not need a sanitizer
# runtime.
add_library(qtu_strict INTERFACE)
target_compile_options(qtu_strict INTERFACE -Wall -Wextra -Werror)
add_library(qtu_warnings INTERFACE)
target_link_libraries(qtu_warnings INTERFACE qtu_strict)

if(QTU_SANITIZE)
  target_compile_options(qtu_warnings INTERFACE
    -fsanitize=${QTU_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qtu_warnings INTERFACE -fsanitize=${QTU_SANITIZE})
endif()
