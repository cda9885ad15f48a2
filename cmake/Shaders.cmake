# Device programs of the Vulkan backend: every vulkan/shaders/*.comp becomes one SPIR-V file in the
# shader directory beside the module (build tree and install alike), so a caller finds them at
# <directory of vorn_gpu>/vorn_gpu_shaders. Each output is validated before it replaces the last one.
include(${CMAKE_CURRENT_LIST_DIR}/ProgramDigests.cmake)
find_program(VORN_GLSLANG_VALIDATOR glslangValidator REQUIRED)
find_program(VORN_SPIRV_VAL spirv-val REQUIRED)
find_program(VORN_SPIRV_LINK spirv-link REQUIRED)

set(VORN_SHADER_DIR_NAME vorn_gpu_shaders)
set(VORN_SHADER_DIR ${PROJECT_BINARY_DIR}/${VORN_SHADER_DIR_NAME})

# The GLSL that follows C++ lists (the rows of the forward tallies, the binding numbers of every program's
# list, the structure's binding), written at build time into a directory every program's #include
# searches after vulkan/shaders. One writer, whose table of binding files each layer's programs add their
# rows to from a source of their own (vulkan/shaders/glsl_binding_files.h).
set(VORN_GENERATED_GLSL_DIR ${PROJECT_BINARY_DIR}/generated_glsl)
set(VORN_GENERATED_GLSL ${VORN_GENERATED_GLSL_DIR}/forward_tally_rows.glsl)
foreach(name structure_binding backward_optical_bindings forward_flux_bindings physiology_bindings
             photosynthesis_process_bindings energy_balance_process_bindings energy_balance_bindings sif_process_bindings
             turbid_leaf_rrt_bindings sif_source_assembly_bindings microwave_wavefront_bindings lidar_bindings
             turbid_radiation_assemble_bindings joint_thermo_physiology_bindings turbid_energy_balance_assemble_bindings
             turbid_field_assemble_bindings turbid_field_lookup_bindings turbid_observation_source_bindings
             turbid_physiology_assemble_bindings turbid_sampling_bindings turbid_state_kernel_bindings)
  list(APPEND VORN_GENERATED_GLSL ${VORN_GENERATED_GLSL_DIR}/${name}.glsl)
endforeach()
# generated_glsl.cpp's writer with the rows of `row_sources`, writing `outputs` into `out_dir`
function(vorn_add_glsl_writer writer target out_dir outputs row_sources)
  add_executable(${writer} ${PROJECT_SOURCE_DIR}/vulkan/shaders/generated_glsl.cpp ${row_sources})
  target_include_directories(${writer} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${writer} PRIVATE Vulkan::Headers)  # the structure's binding: pipelines.h
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${writer} ${out_dir}
    DEPENDS ${writer}
    COMMENT "GLSL of the tally rows and the programs' binding lists (${writer})"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()
if(NOT TARGET vorn_generated_glsl_writer)
  vorn_add_glsl_writer(vorn_generated_glsl_writer vorn_generated_glsl ${VORN_GENERATED_GLSL_DIR} "${VORN_GENERATED_GLSL}"
                       "${PROJECT_SOURCE_DIR}/vulkan/shaders/vulkan_binding_files.cpp;${PROJECT_SOURCE_DIR}/resident/shaders/resident_binding_files.cpp")
endif()
# The include flags and the files a program of `source_dir` depends on, searched in `source_dir`, then in
# vulkan/shaders (the backend's GLSL includes, the physics twins among them), then in the generated GLSL
# and then in any further directories given after `source_dir`; a change to any include rebuilds them all.
macro(_vorn_shader_search source_dir)
  set(VORN_SHADER_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/vulkan/shaders)
  set(include_flags -I${source_dir} -I${VORN_SHADER_INCLUDE_DIR} -I${PROJECT_BINARY_DIR}/generated_glsl)
  set(extra_globs)
  foreach(dir ${ARGN})
    list(APPEND include_flags -I${dir})
    list(APPEND extra_globs ${dir}/*.glsl)
  endforeach()
  file(GLOB includes CONFIGURE_DEPENDS ${source_dir}/*.glsl ${source_dir}/*.h ${VORN_SHADER_INCLUDE_DIR}/*.glsl
       ${extra_globs})
endmacro()

# The command that compiles `src` into `out` with the flags of _vorn_shader_search and `defines`, validated.
function(_vorn_compile_shader out src defines)
  get_filename_component(out_dir ${out} DIRECTORY)
  get_filename_component(name ${out} NAME)
  # No -g: no debug info and no source paths, so the same source gives the same bytes anywhere.
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${VORN_GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.2 ${include_flags} ${defines} -o ${out}.tmp
            ${src}
    COMMAND ${VORN_SPIRV_VAL} --target-env vulkan1.2 ${out}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp ${out}
    DEPENDS ${src} ${includes} ${VORN_GENERATED_GLSL}
    COMMENT "SPIR-V ${name}"
    VERBATIM)
endfunction()

# One SPIR-V file in `out_dir` per *.comp of `source_dir`, #include searched as _vorn_shader_search says.
function(_vorn_compile_shaders target source_dir out_dir)
  _vorn_shader_search(${source_dir} ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.comp)
  set(outputs)
  foreach(src IN LISTS sources)
    get_filename_component(stem ${src} NAME_WE)
    _vorn_compile_shader(${out_dir}/${stem}.spv ${src} "")
    list(APPEND outputs ${out_dir}/${stem}.spv)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} vorn_generated_glsl)
  set_target_properties(${target} PROPERTIES VORN_PROGRAMS "${outputs}")
endfunction()

# backward_optical_<C>.spv for the band capacities C: one module with the entry points backwardOptical
# and backwardOpticalTurbid, two compilations of backward_optical.glsl (VORN_TURBID 0 and 1) linked
# into one, with the workgroup tile the host dispatches for that capacity.
function(vorn_add_backward_optical_shaders target source_dir)
  set(out_dir ${VORN_SHADER_DIR})
  set(VORN_SHADER_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/vulkan/shaders)
  set(src ${source_dir}/backward_optical.glsl)
  file(GLOB includes CONFIGURE_DEPENDS ${VORN_SHADER_INCLUDE_DIR}/*.glsl)
  set(outputs)
  foreach(variant "4 8 8" "8 8 8" "16 8 8" "32 8 8" "64 8 4" "128 4 4")
    separate_arguments(variant)
    list(GET variant 0 capacity)
    list(GET variant 1 tile_x)
    list(GET variant 2 tile_y)
    set(out ${out_dir}/backward_optical_${capacity}.spv)
    set(defines -DVORN_BAND_CAPACITY=${capacity} -DVORN_TILE_X=${tile_x} -DVORN_TILE_Y=${tile_y})
    if(VORN_COUNT_RAY_QUERIES)
      list(APPEND defines -DVORN_COUNT_RAY_QUERIES=1)
    endif()
    set(compile ${VORN_GLSLANG_VALIDATOR} --quiet -V --target-env vulkan1.2 -S comp -I${VORN_SHADER_INCLUDE_DIR}
                -I${VORN_GENERATED_GLSL_DIR} ${defines} --source-entrypoint main)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${compile} -DVORN_TURBID=0 -e backwardOptical -o ${out}.plain ${src}
      COMMAND ${compile} -DVORN_TURBID=1 -e backwardOpticalTurbid -o ${out}.turbid ${src}
      COMMAND ${VORN_SPIRV_LINK} --target-env vulkan1.2 -o ${out}.tmp ${out}.plain ${out}.turbid
      COMMAND ${VORN_SPIRV_VAL} --target-env vulkan1.2 ${out}.tmp
      COMMAND ${CMAKE_COMMAND} -E rm -f ${out}.plain ${out}.turbid
      COMMAND ${CMAKE_COMMAND} -E rename ${out}.tmp ${out}
      DEPENDS ${src} ${includes} ${VORN_GENERATED_GLSL}
      COMMENT "SPIR-V backward_optical_${capacity}.spv"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} vorn_generated_glsl)
  vorn_register_programs(${target} ${outputs})
endfunction()

function(vorn_add_shaders target source_dir)
  _vorn_compile_shaders(${target} ${source_dir} ${VORN_SHADER_DIR})
  get_target_property(outputs ${target} VORN_PROGRAMS)
  vorn_register_programs(${target} ${outputs})
  install(DIRECTORY ${VORN_SHADER_DIR}/ DESTINATION ${VORN_SHADER_DIR_NAME} FILES_MATCHING PATTERN "*.spv")
endfunction()

# Test-only variants of one program `src` of `source_dir`, compiled by the same rules into `out_dir` of the
# build tree and never installed: <stem>_<variant>.spv for each of `variants`, with <define_prefix><VARIANT>
# defined; further include directories may follow.
function(vorn_add_test_shader_variants target source_dir src out_dir define_prefix variants)
  _vorn_shader_search(${source_dir} ${ARGN})
  get_filename_component(stem ${src} NAME_WE)
  set(outputs)
  foreach(variant IN LISTS variants)
    string(TOUPPER ${variant} define)
    _vorn_compile_shader(${out_dir}/${stem}_${variant}.spv ${src} -D${define_prefix}${define})
    list(APPEND outputs ${out_dir}/${stem}_${variant}.spv)
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
  add_dependencies(${target} vorn_generated_glsl)
endfunction()
