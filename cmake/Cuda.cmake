# CUDA: compiled and linked when nvcc exists. The runtime is linked statically and the driver library
# (libcuda) never, so the module imports on machines without an NVIDIA driver: the static runtime
# opens the driver only when the first CUDA call needs it.
# A toolkit older than the code needs is treated as no toolkit: the module builds without the CUDA
# backend and says so, rather than failing the whole installation.
#
# VORN_OPTIX_EMULATION (test builds only, never a user's): the same host code against the CUDA toolkit's
# headers, with the kernels and OptiX programs compiled as host C++ for the host-emulated device of
# optix/emulation/, which stands in for the CUDA runtime, the driver and OptiX. Host translation units
# compile with the commands of the CUDA build, so ccache serves both builds.
include(${CMAKE_CURRENT_LIST_DIR}/CudaVersion.cmake)
option(VORN_OPTIX_EMULATION "Test builds: run the OptiX/CUDA backend on a host-emulated device" OFF)
set(VORN_HAS_CUDA OFF)
set(VORN_CUDA_DEVICE_CODE OFF)  # nvcc compiles the kernels and programs
if(VORN_OPTIX_EMULATION)
  if(NOT VORN_ENABLE_CUDA)
    message(FATAL_ERROR "VORN_OPTIX_EMULATION needs VORN_ENABLE_CUDA (the CUDA toolkit's headers)")
  endif()
  find_package(CUDAToolkit REQUIRED)
  set(VORN_HAS_CUDA ON)
elseif(VORN_ENABLE_CUDA)
  include(CheckLanguage)
  check_language(CUDA)
  set(vorn_cuda_usable FALSE)
  if(CMAKE_CUDA_COMPILER)
    vorn_nvcc_version("${CMAKE_CUDA_COMPILER}" vorn_cuda_version)
    vorn_cuda_version_usable("${vorn_cuda_version}" vorn_cuda_usable)
    if(NOT vorn_cuda_usable)
      if(vorn_cuda_version STREQUAL "")
        set(vorn_cuda_version "of unknown version")
      endif()
      message(WARNING "vorn_gpu: the CUDA toolkit ${vorn_cuda_version} at ${CMAKE_CUDA_COMPILER} is older than "
                      "${VORN_CUDA_MINIMUM_VERSION}, which the OptiX/CUDA backend needs: building without it "
                      "(OptiXContext() will raise RuntimeError). Install CUDA ${VORN_CUDA_MINIMUM_VERSION} or newer "
                      "and point CMAKE_CUDA_COMPILER at its nvcc to build the backend.")
    endif()
  endif()
  if(vorn_cuda_usable)
    # Each CUDA unit carries a cubin for sm_75 and compute_75 PTX, which the driver compiles for newer
    # devices (compute capability 7.5 and up).
    if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
      set(CMAKE_CUDA_ARCHITECTURES 75)
    endif()
    set(CMAKE_CUDA_RUNTIME_LIBRARY Static)
    enable_language(CUDA)
    set(CMAKE_CUDA_STANDARD 17)  # the newest dialect CMake 3.25 knows for nvcc
    set(CMAKE_CUDA_STANDARD_REQUIRED ON)
    # Device single precision: denormals flushed, approximate division and square roots. Host code
    # is never compiled with fast math.
    string(APPEND CMAKE_CUDA_FLAGS " --use_fast_math")
    find_package(CUDAToolkit REQUIRED)
    set(VORN_HAS_CUDA ON)
    set(VORN_CUDA_DEVICE_CODE ON)
  endif()
endif()
if(VORN_HAS_CUDA)
  add_compile_definitions(VORN_HAS_CUDA=1)
else()
  add_compile_definitions(VORN_HAS_CUDA=0)
endif()
