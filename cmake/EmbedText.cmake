# kelvara_embed_text(target NAMESPACE ns FUNCTION name FILE path) builds the bytes of `path` into
# `target` as the function `std::string_view ns::name() noexcept`. The source is generated at build
# time (cmake/embed_text.cmake) and again whenever the file changes.
set(KELVARA_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake")

function(kelvara_embed_text target)
  cmake_parse_arguments(ARG "" "NAMESPACE;FUNCTION;FILE" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${ARG_FUNCTION}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${ARG_FILE}" "-DOUTPUT=${out}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DFUNCTION=${ARG_FUNCTION}" -P "${KELVARA_EMBED_SCRIPT}"
    DEPENDS "${ARG_FILE}" "${KELVARA_EMBED_SCRIPT}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
