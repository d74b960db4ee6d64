# kelvara_component(name SOURCES ... DEPS ...) defines one static library per src/ component; the
# global property KELVARA_COMPONENT_TARGETS lists them all.
function(kelvara_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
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
function(kelvara_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  kelvara_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()
