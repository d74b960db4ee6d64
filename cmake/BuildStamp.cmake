# kelvara_build_stamp(target DEPENDS ...) gives `target` its own `kelvara::sim::build_info_text()`:
# a source written at build time (write_build_stamp.cmake) with the instant of the build and the
# commit data of the checkout. It is written again only when one of the DEPENDS (the libraries and
# sources the target is made of) or the checkout's current commit changed, that is when the target
# is linked anew anyway: a build that changes nothing keeps the stamp, and a change recompiles only
# the stamp beside what it touched.
find_package(Git QUIET)

function(kelvara_build_stamp target)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_stamp.cpp")
  # The files that move with the current commit: HEAD, the branch's ref and the packed refs.
  set(git_files "")
  if(GIT_EXECUTABLE)
    foreach(path HEAD packed-refs)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --git-path ${path}
        OUTPUT_VARIABLE file RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(result EQUAL 0)
        list(APPEND git_files "${file}")
      endif()
    endforeach()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --symbolic-full-name HEAD
      OUTPUT_VARIABLE ref RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(result EQUAL 0 AND ref MATCHES "^refs/")
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --git-path "${ref}"
        OUTPUT_VARIABLE file RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(result EQUAL 0)
        list(APPEND git_files "${file}")
      endif()
    endif()
  endif()
  set(watched "")
  foreach(file ${git_files})
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
    if(EXISTS "${file}")
      list(APPEND watched "${file}")
    endif()
  endforeach()
  set(script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_build_stamp.cmake")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DOUTPUT=${output}"
            "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}" -P "${script}"
    DEPENDS ${ARG_DEPENDS} ${watched} "${script}"
    COMMENT "Writing the build stamp of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
endfunction()
