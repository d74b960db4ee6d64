# kelvara_proto_components(MESSAGES <target> SERVICES <target> ROOT <dir> PROTOS <file>...
#                          [RENAME_NAMESPACE <package's first part> <C++ name>]...)
#
# Generates C++ from hand-written .proto files with Debian's protoc and its gRPC plugin, at build
# time, into <build>/generated/proto, and defines two static libraries:
#   MESSAGES  the message classes (*.pb.cc), linking protobuf only;
#   SERVICES  the gRPC stubs (*.grpc.pb.cc), linking MESSAGES and gRPC.
# Code that needs only the messages links MESSAGES and never pulls gRPC in. Include the generated
# headers by their path under ROOT ("chain/v1/block.pb.h"), and only from .cpp files: they are heavy.
# RENAME_NAMESPACE gives a package whose first part clashes with a C name (index) another C++
# namespace; names on the wire are unchanged.
find_program(KELVARA_PROTOC protoc REQUIRED)
find_program(KELVARA_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)

function(kelvara_proto_components)
  cmake_parse_arguments(ARG "" "MESSAGES;SERVICES;ROOT" "PROTOS;RENAME_NAMESPACE" ${ARGN})
  if(ARG_RENAME_NAMESPACE)
    list(GET ARG_RENAME_NAMESPACE 0 from)
    list(GET ARG_RENAME_NAMESPACE 1 to)
  endif()
  set(out "${CMAKE_BINARY_DIR}/generated/proto")
  set(message_sources "")
  set(service_sources "")
  foreach(proto ${ARG_PROTOS})
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(pb "${out}/${stem}.pb.cc" "${out}/${stem}.pb.h")
    set(grpc "${out}/${stem}.grpc.pb.cc" "${out}/${stem}.grpc.pb.h")
    set(rename_step "")
    if(ARG_RENAME_NAMESPACE)
      string(REPLACE ";" "|" files "${pb};${grpc}")
      set(rename_step COMMAND "${CMAKE_COMMAND}" "-DFROM=${from}" "-DTO=${to}" "-DFILES=${files}"
                      -P "${PROJECT_SOURCE_DIR}/cmake/proto_rename_namespace.cmake")
    endif()
    add_custom_command(
      OUTPUT ${pb} ${grpc}
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
      COMMAND "${KELVARA_PROTOC}" "--proto_path=${ARG_ROOT}" "--cpp_out=${out}" "--grpc_out=${out}"
              "--plugin=protoc-gen-grpc=${KELVARA_GRPC_CPP_PLUGIN}" "${ARG_ROOT}/${proto}"
      ${rename_step}
      DEPENDS "${ARG_ROOT}/${proto}" "${KELVARA_PROTOC}" "${KELVARA_GRPC_CPP_PLUGIN}"
              "${PROJECT_SOURCE_DIR}/cmake/proto_rename_namespace.cmake"
      COMMENT "Generating C++ from ${proto}"
      VERBATIM)
    list(APPEND message_sources "${out}/${stem}.pb.cc")
    list(APPEND service_sources "${out}/${stem}.grpc.pb.cc")
  endforeach()

  # Generated code: none of our warning flags, but the same position-independent code and (in the
  # fuzz tree) the same coverage feedback as every component.
  add_library(${ARG_MESSAGES} STATIC ${message_sources})
  target_include_directories(${ARG_MESSAGES} SYSTEM PUBLIC "${out}")
  target_link_libraries(${ARG_MESSAGES} PUBLIC PkgConfig::PROTOBUF)
  add_library(${ARG_SERVICES} STATIC ${service_sources})
  target_link_libraries(${ARG_SERVICES} PUBLIC ${ARG_MESSAGES} PkgConfig::GRPCPP)
  foreach(target ${ARG_MESSAGES} ${ARG_SERVICES})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(KELVARA_BUILD_FUZZ)
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    set_property(GLOBAL APPEND PROPERTY KELVARA_COMPONENT_TARGETS ${target})
  endforeach()
endfunction()
