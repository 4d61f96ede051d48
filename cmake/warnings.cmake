# Warnings are errors for our own code; blst is built by its own script.
add_library(qtu_warnings INTERFACE)
target_compile_options(qtu_warnings INTERFACE -Wall -Wextra -Werror)

if(QTU_SANITIZE)
  target_compile_options(qtu_warnings INTERFACE
    -fsanitize=${QTU_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(qtu_warnings INTERFACE -fsanitize=${QTU_SANITIZE})
endif()
