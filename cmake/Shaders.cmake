# Device programs of the Vulkan backend: every vulkan/shaders/*.comp becomes one SPIR-V file in the
# shader directory beside the module (build tree and install alike), so a caller finds them at
# <directory of vorn_gpu>/vorn_gpu_shaders. Each output is validated before it replaces the last one.
find_program(VORN_GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(VORN_SPIRV_VAL spirv-val REQUIRED)

set(VORN_SHADER_DIR_NAME vorn_gpu_shaders)
set(VORN_SHADER_DIR ${PROJECT_BINARY_DIR}/${VORN_SHADER_DIR_NAME})
# One SPIR-V file in `out_dir` per *.comp of `source_dir`, with #include searched in `source_dir`
# and then in vulkan/shaders (the backend's GLSL includes, the physics twins among them); a change to
# any include of either rebuilds them all.
function(_vorn_compile_shaders target source_dir out_dir)
  set(VORN_SHADER_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/vulkan/shaders)
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.comp)
  file(GLOB includes CONFIGURE_DEPENDS ${source_dir}/*.glsl ${source_dir}/*.h ${VORN_SHADER_INCLUDE_DIR}/*.glsl)
  set(outputs)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    set(out ${out_dir}/${stem}.spv)
    # No -g: no debug info and no source paths, so the same source gives the same bytes anywhere.
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${VORN_GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.2 -I${source_dir} -I${VORN_SHADER_INCLUDE_DIR}
              -o ${out}.tmp ${src}
      COMMAND ${VORN_SPIRV_VAL} --target-env vulkan1.2 ${out}.tmp
      COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp ${out}
      DEPENDS ${src} ${includes}
      COMMENT "SPIR-V ${stem}.spv"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

function(vorn_add_shaders target source_dir)
  _vorn_compile_shaders(${target} ${source_dir} ${VORN_SHADER_DIR})
  install(DIRECTORY ${VORN_SHADER_DIR}/ DESTINATION ${VORN_SHADER_DIR_NAME} FILES_MATCHING PATTERN "*.spv")
endfunction()

# Test-only programs: compiled by the same rules into `out_dir` of the build tree, never installed.
function(vorn_add_test_shaders target source_dir out_dir)
  _vorn_compile_shaders(${target} ${source_dir} ${out_dir})
endfunction()
