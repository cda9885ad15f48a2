# The CUDA toolkit version the backend needs, and the version of an nvcc: kept apart from Cuda.cmake so
# that a script (`cmake -P`) can test them with a stand-in compiler.
set(VORN_CUDA_MINIMUM_VERSION 12.5)  # cudaGetDriverEntryPointByVersion

# The "X.Y" of `nvcc --version` ("... release X.Y, VX.Y.Z"), or an empty string when it cannot be read.
function(vorn_nvcc_version compiler out_var)
  set(version "")
  execute_process(COMMAND "${compiler}" --version OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE result)
  if(result EQUAL 0 AND text MATCHES "release ([0-9]+\\.[0-9]+)")
    set(version "${CMAKE_MATCH_1}")
  endif()
  set(${out_var} "${version}" PARENT_SCOPE)
endfunction()

# Whether a toolkit of `version` can build the CUDA backend; an unreadable version cannot.
function(vorn_cuda_version_usable version out_var)
  if(version STREQUAL "" OR version VERSION_LESS VORN_CUDA_MINIMUM_VERSION)
    set(${out_var} FALSE PARENT_SCOPE)
  else()
    set(${out_var} TRUE PARENT_SCOPE)
  endif()
endfunction()
