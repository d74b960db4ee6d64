# kelvara_proto_library(<target> ROOT <dir> PROTOS <file>...
#                       [RENAME_NAMESPACE <package's first part> <C++ name>]...)
#
# Generates C++ from hand-written .proto files with Debian's protoc and its gRPC plugin, at build
# time, into <build>/generated/proto, and defines two static libraries, built only for the targets
# that link them: <target>, the message classes (*.pb.cc) linking protobuf alone, and
# <target>_services, the gRPC service stubs (*.grpc.pb.cc) linking gRPC, for a gRPC server of the
# same service. The module links neither (market_data/proto/messages.hpp). Include the generated headers by their path under ROOT
# ("chain/v1/block.pb.h"), and only from .cpp files: they are heavy.
# RENAME_NAMESPACE gives a package whose first part clashes with a C name (index) another C++
# namespace; names on the wire are unchanged.
find_program(KELVARA_PROTOC protoc REQUIRED)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
# The stubs need gRPC's plugin and library (scripts/setup --tests installs them); without them only
# the messages are made.
find_program(KELVARA_GRPC_CPP_PLUGIN grpc_cpp_plugin)
pkg_check_modules(GRPCPP IMPORTED_TARGET grpc++)
if(KELVARA_GRPC_CPP_PLUGIN AND TARGET PkgConfig::GRPCPP)
  set(KELVARA_GRPC_STUBS ON)
else()
  set(KELVARA_GRPC_STUBS OFF)
endif()

function(kelvara_proto_library name)
  cmake_parse_arguments(ARG "" "ROOT" "PROTOS;RENAME_NAMESPACE" ${ARGN})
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
    set(grpc "")
    set(grpc_step "")
    set(grpc_depends "")
    if(KELVARA_GRPC_STUBS)
      set(grpc "${out}/${stem}.grpc.pb.cc" "${out}/${stem}.grpc.pb.h")
      set(grpc_step "--grpc_out=${out}" "--plugin=protoc-gen-grpc=${KELVARA_GRPC_CPP_PLUGIN}")
      set(grpc_depends "${KELVARA_GRPC_CPP_PLUGIN}")
      list(APPEND service_sources "${out}/${stem}.grpc.pb.cc")
    endif()
    set(rename_step "")
    if(ARG_RENAME_NAMESPACE)
      string(REPLACE ";" "|" files "${pb};${grpc}")
      set(rename_step COMMAND "${CMAKE_COMMAND}" "-DFROM=${from}" "-DTO=${to}" "-DFILES=${files}"
                      -P "${PROJECT_SOURCE_DIR}/cmake/proto_rename_namespace.cmake")
    endif()
    add_custom_command(
      OUTPUT ${pb} ${grpc}
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${out}"
      COMMAND "${KELVARA_PROTOC}" "--proto_path=${ARG_ROOT}" "--cpp_out=${out}" ${grpc_step} "${ARG_ROOT}/${proto}"
      ${rename_step}
      DEPENDS "${ARG_ROOT}/${proto}" "${KELVARA_PROTOC}" ${grpc_depends}
              "${PROJECT_SOURCE_DIR}/cmake/proto_rename_namespace.cmake"
      COMMENT "Generating C++ from ${proto}"
      VERBATIM)
    list(APPEND message_sources "${out}/${stem}.pb.cc")
  endforeach()

  # Generated code: none of our warning flags, but the same position-independent code and (in the
  # fuzz tree) the same coverage feedback as every component.
  add_library(${name} STATIC EXCLUDE_FROM_ALL ${message_sources})
  target_include_directories(${name} SYSTEM PUBLIC "${out}")
  target_link_libraries(${name} PUBLIC PkgConfig::PROTOBUF)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(KELVARA_BUILD_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  # The service stubs: built only when asked for (a server's target links them), so the module
  # needs no gRPC to build.
  if(KELVARA_GRPC_STUBS)
    add_library(${name}_services STATIC EXCLUDE_FROM_ALL ${service_sources})
    target_link_libraries(${name}_services PUBLIC ${name} PkgConfig::GRPCPP)
    set_target_properties(${name}_services PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()
