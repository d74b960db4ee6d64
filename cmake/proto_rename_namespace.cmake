# cmake -DFROM=<name> -DTO=<name> -DFILES=<f1|f2|...> -P proto_rename_namespace.cmake
#
# Renames the top-level C++ namespace of generated protobuf/gRPC code: a proto package whose first
# part is also a C library name (`index` from <strings.h>) cannot be a C++ namespace. Only the C++
# names change; the message and method names inside string literals and descriptors ("index.v1.…")
# keep their dots and stay as they are, so nothing changes on the wire.
string(REPLACE "|" ";" FILES "${FILES}")
foreach(file ${FILES})
  file(READ "${file}" text)
  string(REPLACE "namespace ${FROM} {" "namespace ${TO} {" text "${text}")
  string(REPLACE "}  // namespace ${FROM}\n" "}  // namespace ${TO}\n" text "${text}")
  string(REGEX REPLACE "([^A-Za-z0-9_.])${FROM}::" "\\1${TO}::" text "${text}")
  file(WRITE "${file}" "${text}")
endforeach()
