# OptiX device programs: every optix/programs/*.cu becomes one PTX text file in the program directory
# beside the module (build tree and install alike), so a caller finds them at
# <directory of vorn_gpu>/vorn_gpu_ptx and passes that directory to Simulator. The programs are
# compiled for the same virtual architecture as the kernels built into the module, as relocatable device
# code, which keeps the launch variable "params" visible to OptiX when it links a pipeline's modules.
include(${CMAKE_CURRENT_LIST_DIR}/ProgramDigests.cmake)

set(VORN_PTX_DIR_NAME vorn_gpu_ptx)
set(VORN_PTX_DIR ${PROJECT_BINARY_DIR}/${VORN_PTX_DIR_NAME})
set(VORN_PTX_ARCHITECTURE compute_75)

# Compiles each source to <output_dir>/<stem>.ptx; the output paths go to `out_var`. With EXACT_MATH a
# program computes single precision as the host does (no contraction into fused multiply-adds, IEEE
# division and square roots, denormals kept), for programs whose results must equal the host's bits.
# RELOCATABLE compiles relocatable device code (the OptiX pipeline programs).
function(vorn_compile_ptx out_var output_dir)
  cmake_parse_arguments(A "EXACT_MATH;RELOCATABLE" "" "" ${ARGN})
  set(math --use_fast_math)
  if(A_EXACT_MATH)
    set(math -fmad=false -ftz=false -prec-div=true -prec-sqrt=true)
  endif()
  set(relocatable)
  if(A_RELOCATABLE)
    set(relocatable -rdc=true)
  endif()
  set(host_compiler)
  if(CMAKE_CUDA_HOST_COMPILER)
    set(host_compiler -ccbin ${CMAKE_CUDA_HOST_COMPILER})
  endif()
  set(outputs)
  foreach(src IN LISTS A_UNPARSED_ARGUMENTS)
    get_filename_component(stem ${src} NAME_WE)
    set(out ${output_dir}/${stem}.ptx)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
      COMMAND ${CMAKE_CUDA_COMPILER} ${host_compiler} -std=c++17 -ptx ${relocatable}
              -arch=${VORN_PTX_ARCHITECTURE} ${math} ${VORN_CUDA_WERROR} -I${PROJECT_SOURCE_DIR}
              -MD -MF ${out}.d -o ${out} ${src}
      DEPFILE ${out}.d
      DEPENDS ${src}
      COMMENT "PTX ${stem}.ptx"
      VERBATIM)
    list(APPEND outputs ${out})
  endforeach()
  set(${out_var} ${outputs} PARENT_SCOPE)
endfunction()

function(vorn_add_ptx_programs target source_dir)
  file(GLOB sources CONFIGURE_DEPENDS ${source_dir}/*.cu)
  file(MAKE_DIRECTORY ${VORN_PTX_DIR})
  vorn_compile_ptx(outputs ${VORN_PTX_DIR} RELOCATABLE ${sources})
  add_custom_target(${target} ALL DEPENDS ${outputs})
  vorn_register_programs(${target} ${outputs})
  install(DIRECTORY ${VORN_PTX_DIR}/ DESTINATION ${VORN_PTX_DIR_NAME} FILES_MATCHING PATTERN "*.ptx")
endfunction()
