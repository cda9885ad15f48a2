# CUDA: compiled and linked when nvcc exists. The runtime is linked statically and the driver library
# (libcuda) never, so the module imports on machines without an NVIDIA driver: the static runtime
# opens the driver only when the first CUDA call needs it.
#
# VORN_OPTIX_EMULATION (test builds only, never a user's): the same host code against the CUDA toolkit's
# headers, with the kernels and OptiX programs compiled as host C++ for the host-emulated device of
# optix/emulation/, which stands in for the CUDA runtime, the driver and OptiX. Host translation units
# compile with the commands of the CUDA build, so ccache serves both builds.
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
  if(CMAKE_CUDA_COMPILER)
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
