# Writes the build stamp of one program: the instant of the build and, when the source directory
# is a git checkout of its own, the commit it was built from. Run at build time:
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DGIT_EXECUTABLE=...] -P write_build_stamp.cmake
string(TIMESTAMP _seconds "%Y-%m-%dT%H:%M:%S" UTC)
string(TIMESTAMP _micro "%f" UTC)
set(_build_timestamp "${_seconds}.${_micro}000Z")

set(_commit_timestamp "NOT_RECORDED")
set(_commit_branch "NOT_RECORDED")
set(_commit_sha "NOT_RECORDED")
set(_commit_description "NOT_RECORDED")

function(_git out)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" ${ARGN}
    OUTPUT_VARIABLE _text RESULT_VARIABLE _result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_result EQUAL 0)
    set(${out} "${_text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

if(GIT_EXECUTABLE)
  # Only a checkout whose top is the source directory itself: a source tree unpacked inside some
  # other repository is not one.
  _git(_top rev-parse --show-toplevel)
  if(_top)
    file(REAL_PATH "${_top}" _top)
    file(REAL_PATH "${SOURCE_DIR}" _source)
  endif()
  if(_top AND _top STREQUAL _source)
    _git(_sha rev-parse --verify HEAD)
    if(_sha)
      set(_commit_sha "${_sha}")
      set(ENV{TZ} "UTC")
      _git(_time log -1 --format=%cd "--date=format-local:%Y-%m-%dT%H:%M:%SZ" HEAD)
      if(_time)
        set(_commit_timestamp "${_time}")
      endif()
      _git(_branch rev-parse --abbrev-ref HEAD)
      if(_branch)
        set(_commit_branch "${_branch}")
      endif()
      _git(_describe describe --always --tags --dirty)
      if(_describe)
        set(_commit_description "${_describe}")
      endif()
    endif()
  endif()
endif()

function(_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
_literal(_l1 "${_build_timestamp}")
_literal(_l2 "${_commit_timestamp}")
_literal(_l3 "${_commit_branch}")
_literal(_l4 "${_commit_sha}")
_literal(_l5 "${_commit_description}")

file(WRITE "${OUTPUT}" "// Written at build time by write_build_stamp.cmake; do not edit.
#include \"simulator/build_info/build_info.hpp\"

namespace kelvara::sim {

std::string build_info_text() {
    return build_info_text(BuildStamp{${_l1}, ${_l2}, ${_l3}, ${_l4}, ${_l5}});
}

}  // namespace kelvara::sim
")
