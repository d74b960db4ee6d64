# Warnings for our own targets: -Wall -Wextra, and no warning allowed to slip by unnoticed.
function(kelvara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()
