find_package(Python 3.12 EXACT REQUIRED COMPONENTS Interpreter Development.Module OPTIONAL_COMPONENTS Development.Embed)
find_package(pybind11 3 CONFIG REQUIRED)
# ccache keys a compilation on the paths of the headers it reads, and pip's build isolation installs
# pybind11 into a new temporary directory for every build. Reached through a link at a fixed place in the
# build tree, the same headers keep the same paths, so a build from a fresh environment hits the cache.
get_target_property(vorn_pybind11_include pybind11::pybind11_headers INTERFACE_INCLUDE_DIRECTORIES)
file(CREATE_LINK ${vorn_pybind11_include} ${PROJECT_BINARY_DIR}/pybind11-include SYMBOLIC)
set_property(TARGET pybind11::pybind11_headers
             PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${PROJECT_BINARY_DIR}/pybind11-include)
find_package(Threads REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(Vulkan REQUIRED)
# The SPIR-V validator, linked in: a caller's trace shader is validated before the driver sees it.
find_package(SPIRV-Tools CONFIG REQUIRED)

# Embree: code is written against the Embree 4 API; Debian 12 ships 3.13, bridged by
# embree/rtcore_api.h according to VORN_EMBREE_MAJOR.
find_package(embree 4 CONFIG QUIET)
if(embree_FOUND)
  set(VORN_EMBREE_MAJOR 4)
else()
  find_package(embree 3.13 CONFIG REQUIRED)
  set(VORN_EMBREE_MAJOR 3)
endif()
add_library(vorn_embree_dep INTERFACE)
target_link_libraries(vorn_embree_dep INTERFACE embree)
target_compile_definitions(vorn_embree_dep INTERFACE VORN_EMBREE_MAJOR=${VORN_EMBREE_MAJOR})
message(STATUS "vorn_gpu: Embree ${embree_VERSION} (API bridge ${VORN_EMBREE_MAJOR}), CUDA ${VORN_HAS_CUDA}")

# The glue every subsystem library needs to write bindings.
add_library(vorn_python_dep INTERFACE)
target_link_libraries(vorn_python_dep INTERFACE pybind11::headers Python::Module)

# The binding sources of target `name` (ARGN) as one translation unit: `out_var` gets the unit and, marked
# as not compiled by themselves, the sources. Every unit that includes pybind11 compiles pybind11's runtime
# and the casters it shares with its neighbours anew, most of its compile time; compiled together, a
# folder of bindings pays for them once.
function(vorn_binding_unit out_var name)
  set(text "// Generated: the bindings of ${name}, compiled as one unit.\n")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${src})
    string(APPEND text "#include \"${relative}\"\n")
  endforeach()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_bindings.cpp)
  # rewritten only when the list changes, so a reconfiguration rebuilds nothing
  file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
  # still sources of the target for IDEs, but compiled only through the unit
  set_source_files_properties(${ARGN} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out_var} ${unit} ${ARGN} PARENT_SCOPE)
endfunction()

# Static subsystem library helper: sources are the .cpp (and .cu) files of the listed folders; those of a
# python/ folder compile as one unit.
function(vorn_add_subsystem name)
  cmake_parse_arguments(A "" "" "DIRS;DEPS" ${ARGN})
  set(srcs)
  foreach(d IN LISTS A_DIRS)
    file(GLOB s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    if(d STREQUAL "python" AND s)
      # the fault-injection bindings, which only test builds fill, compile on their own: the unit then
      # preprocesses the same in test and user builds, and ccache serves one build from the other
      set(own ${s})
      list(FILTER own INCLUDE REGEX "_fault_bindings\\.cpp$")
      list(FILTER s EXCLUDE REGEX "_fault_bindings\\.cpp$")
      vorn_binding_unit(s ${name} ${s})
      list(APPEND s ${own})
    endif()
    list(APPEND srcs ${s})
    if(VORN_CUDA_DEVICE_CODE)
      file(GLOB c CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cu)
      list(APPEND srcs ${c})
    endif()
  endforeach()
  if(NOT srcs)
    # a subsystem whose sources have not arrived yet still links as an empty library
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "")
    endif()
    set(srcs ${stub})
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} vorn_python_dep Threads::Threads)
  if(VORN_CUDA_DEVICE_CODE)
    set_target_properties(${name} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
  endif()
  vorn_warnings(${name})
endfunction()
