# qel_embed_files(<target> <namespace> <file>...)
# Compiles the listed files into <target> as byte arrays, so pages and scripts
# stay real files in the tree. Each file becomes
#   std::string_view <namespace>::<identifier>()
# where <identifier> is the file name with every non-alphanumeric replaced by _.
function(qel_embed_files target namespace)
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
  file(MAKE_DIRECTORY "${out_dir}")
  set(header "${out_dir}/${target}_embedded.h")
  set(source "${out_dir}/${target}_embedded.cpp")
  set(inputs)
  foreach(f IN LISTS ARGN)
    get_filename_component(abs "${f}" ABSOLUTE)
    list(APPEND inputs "${abs}")
  endforeach()
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND ${CMAKE_COMMAND} -DNAMESPACE=${namespace} -DHEADER=${header} -DSOURCE=${source}
            "-DINPUTS=${inputs}" -P "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    DEPENDS ${inputs} "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    COMMENT "Embedding files for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${source}" "${header}")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()
