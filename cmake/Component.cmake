# kelvara_component(SOURCES ... [PUBLIC_DEPS ...] [DEPS ...] [NAME name]) defines the static library
# of the component in the current folder, named after it: src/market_data/rows gives
# kelvara_market_data_rows. PUBLIC_DEPS and DEPS name libraries from outside (fmt, gRPC …); the
# components it depends on come from src/components.txt (src/CMakeLists.txt links them). NAME is
# for a library outside src/. The global property KELVARA_COMPONENT_TARGETS lists them all.
function(kelvara_component_name folder out)
  string(REPLACE "/" "_" name "kelvara_${folder}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(kelvara_component)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
    kelvara_component_name("${folder}" name)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  kelvara_warnings(${name})
  if(KELVARA_BUILD_FUZZ)
    # Coverage feedback for the fuzz targets linking the library.
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  set_property(GLOBAL APPEND PROPERTY KELVARA_COMPONENT_TARGETS ${name})
endfunction()

# kelvara_gtest(name SOURCES ... DEPS ...) defines one GoogleTest executable registered with CTest.
# Its folder tests/cpp/<folder> is named after the component it tests (src/a/b/c gives a_b_c) or
# after what it tests together; the executable is test_<folder> (test_<folder>_<part> for one of
# several) and each CTest test is named <folder>.<Suite>.<Test> (`ctest -R '^<folder>\.'`).
function(kelvara_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/tests/cpp" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT name STREQUAL "test_${folder}" AND NOT name MATCHES "^test_${folder}_")
    message(FATAL_ERROR "tests/cpp/${folder}: the test executable ${name} is not named test_${folder}[_<part>]")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  kelvara_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${folder}.")
endfunction()
