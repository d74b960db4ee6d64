# Warnings for our own targets: -Wall -Wextra. No warning slips by: KELVARA_WERROR=ON makes every
# warning of our own targets an error. The checking build (scripts/check-sanitized) is always built
# so; the package build under CI=true (scripts/setup), so that CI fails on a warning, while a
# user's `pip install .` with another compiler's new warnings still builds.
option(KELVARA_WERROR "Treat warnings of the project's own targets as errors" OFF)
function(kelvara_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  if(KELVARA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
