# Device code for the host-emulated device (VORN_OPTIX_EMULATION): each CUDA source becomes a generated
# C++ unit that includes it after the emulated device's prelude. An OptiX program or driver-loaded kernel
# source also registers its entries (extern "C" __global__ functions) under its file stem, and gets a
# stand-in PTX file that declares them, where the real build writes its PTX.

# The names of the extern "C" __global__ functions of `source`.
function(vorn_emulated_entries out_var source)
  file(STRINGS ${source} lines REGEX "extern \"C\" __global__ void [A-Za-z_][A-Za-z0-9_]*\\(")
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "void ([A-Za-z_][A-Za-z0-9_]*)\\(" _ "${line}")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Appends to `out_var` the generated units of `sources` (files under the project root). KERNELS: units of
# kernels with their host launchers. PROGRAMS: OptiX programs, registered with their launch variable's
# size, with stand-in PTX in `ptx_dir`. DRIVER_KERNELS: kernels loaded by name through the driver API,
# registered with stand-in PTX in `ptx_dir`.
function(vorn_emulated_units out_var kind ptx_dir)
  set(units ${${out_var}})
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    get_filename_component(stem ${source} NAME_WE)
    set(text "// Generated from ${relative} for the host-emulated device.\n")
    string(APPEND text "#include \"optix/emulation/host_device_code.h\"\n#include \"${relative}\"\n")
    if(NOT kind STREQUAL "KERNELS")
      vorn_emulated_entries(entries ${source})
      set(bytes 0)
      if(kind STREQUAL "PROGRAMS")
        set(bytes vorn_optix_launch_params_bytes)
      endif()
      set(registered)
      set(ptx ".version 8.0\n.target sm_75\n.address_size 64\n// Stand-in of ${relative}: the host-emulated device runs its host-compiled entries.\n")
      foreach(entry IN LISTS entries)
        list(APPEND registered "VORN_EMULATED_ENTRY(${entry})")
        string(APPEND ptx "\n.visible .entry ${entry}()\n{\n\tret;\n}\n")
      endforeach()
      list(JOIN registered ", " registered)
      string(APPEND text "#include \"optix/emulation/program_registry.h\"\n\n")
      string(APPEND text "static const vorn::emulation::ModuleRegistration vorn_emulated_module{\"${stem}\", ${bytes}, {${registered}}};\n")
      file(CONFIGURE OUTPUT ${ptx_dir}/${stem}.ptx CONTENT "${ptx}" @ONLY)
      vorn_register_programs("" ${ptx_dir}/${stem}.ptx)
    endif()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/emulated/${stem}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
  endforeach()
  set(${out_var} ${units} PARENT_SCOPE)
endfunction()

# The object library `target` of generated units: compiled as host C++ with the emulated device's
# definitions (Thrust's algorithms on the host system).
function(vorn_add_emulated_objects target)
  add_library(${target} OBJECT ${ARGN})
  target_compile_definitions(${target} PRIVATE VORN_OPTIX_EMULATION=1
                             THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP)
  vorn_warnings(${target})
  # the generated unit includes the source, so the source's unnamed-namespace types count as a header's
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  # Thrust as nvcc finds it (CUDA 13 keeps it in cccl/)
  foreach(dir IN LISTS CUDAToolkit_INCLUDE_DIRS)
    if(EXISTS ${dir}/cccl/thrust)
      target_include_directories(${target} SYSTEM PRIVATE ${dir}/cccl)
    endif()
  endforeach()
endfunction()
