# `cmake -P test_warning_flags.cmake`: a build configured without VORN_WARNINGS_AS_ERRORS (a user's pip
# install) reports warnings without failing on them; developer and CI builds turn them into errors.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Warnings.cmake)
if(NOT "${VORN_CXX_WERROR}${VORN_CUDA_WERROR}${VORN_CUDA_HOST_WERROR}" STREQUAL "")
  message(FATAL_ERROR "a default build turns warnings into errors: '${VORN_CXX_WERROR}' '${VORN_CUDA_WERROR}'")
endif()
set(VORN_WARNINGS_AS_ERRORS ON)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Warnings.cmake)
if(NOT VORN_CXX_WERROR STREQUAL "-Werror" OR NOT VORN_CUDA_WERROR STREQUAL "-Werror=all-warnings" OR
   NOT VORN_CUDA_HOST_WERROR STREQUAL ",-Werror")
  message(FATAL_ERROR "a developer build does not turn warnings into errors")
endif()
