# Pinned device programs: after the named SPIR-V files are compiled, their SHA-256 digests are written
# into a generated header that the code creating their pipelines includes. The reviewed digests are kept
# in a committed lock file (sha256sum format); a test compares the fresh build with it, so a changed
# shader or toolchain shows up as a reviewed change of that file.
function(vorn_pin_kernels target header shader_target)
  set(spv)
  foreach(kernel IN LISTS ARGN)
    list(APPEND spv ${VORN_SHADER_DIR}/${kernel}.spv)
  endforeach()
  list(JOIN ARGN "," kernels)
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${header} -DSHADER_DIR=${VORN_SHADER_DIR} -DKERNELS=${kernels}
            -P ${PROJECT_SOURCE_DIR}/cmake/pinned_digests.cmake
    DEPENDS ${spv} ${PROJECT_SOURCE_DIR}/cmake/pinned_digests.cmake
    COMMENT "Pinned SHA-256 digests of ${kernels}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${header})
  add_dependencies(${target} ${shader_target})
endfunction()
