#pragma once
// The emulated device's OptiX: the function table the loader fills in the test builds instead of the
// display driver's (optix/optix_api/loader.cpp).
#include "optix/optix_api/optix_function_table.h"

namespace vorn::emulation {

// The stand-in of the driver library's optixQueryFunctionTable; null when the emulated driver has no
// OptiX (VORN_EMULATED_DEVICE=no-optix).
OptixQueryFunctionTable_t* optix_function_table_query();

}  // namespace vorn::emulation
