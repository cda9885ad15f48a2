# Built device programs: each SPIR-V and PTX file installed beside the module is registered as its rule
# is made (vorn_register_programs). After every subsystem, vorn_add_program_digests generates the
# library vorn_built_programs: the SHA-256 of each registered file, taken from the built file itself,
# behind vorn::built_programs() (module/built_programs.h). No environment or option changes the table.
# `target` makes the files ("" for files written at configure time).
function(vorn_register_programs target)
  set_property(GLOBAL APPEND PROPERTY VORN_PROGRAM_FILES ${ARGN})
  if(target)
    set_property(GLOBAL APPEND PROPERTY VORN_PROGRAM_TARGETS ${target})
  endif()
endfunction()

function(vorn_add_program_digests)
  get_property(files GLOBAL PROPERTY VORN_PROGRAM_FILES)
  get_property(targets GLOBAL PROPERTY VORN_PROGRAM_TARGETS)
  set(dir ${PROJECT_BINARY_DIR}/generated)
  set(list_file ${dir}/built_programs.txt)
  set(source ${dir}/built_program_digests.cpp)
  string(REPLACE ";" "\n" lines "${files}")
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${lines}\n")
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUTPUT=${source} -P ${PROJECT_SOURCE_DIR}/cmake/program_digests.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/program_digests.cmake
    COMMENT "SHA-256 digests of the built device programs"
    VERBATIM)
  add_library(vorn_built_programs STATIC ${source})
  if(targets)
    add_dependencies(vorn_built_programs ${targets})
  endif()
  target_include_directories(vorn_built_programs PUBLIC ${PROJECT_SOURCE_DIR})
  vorn_warnings(vorn_built_programs)
endfunction()
