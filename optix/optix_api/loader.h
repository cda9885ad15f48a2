#pragma once
// Finding the display driver's OptiX library and filling the process-wide function table from it.
// The library is never named by a caller or the environment: on Linux it is opened by its soname, on
// Windows from absolute paths only (the system directory, then beside each display adapter's OpenGL
// driver as the registry records it). Once opened it stays loaded for the life of the process.
#include <cstdint>

#include "optix/optix_api/optix_function_table.h"

namespace vorn::optix {

// The table every OptiX call of the backend goes through; entries stay null until a load succeeds.
OptixFunctionTable& function_table();

// Opens the driver's OptiX library; null when the system has none.
void* open_driver_optix_library();

// Fills `table` from an opened library for ABI 118 with no options: OPTIX_ERROR_LIBRARY_NOT_FOUND for
// a null library, OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND when it lacks "optixQueryFunctionTable",
// otherwise the query's own result.
OptixResult query_function_table(void* library, OptixFunctionTable& table);

// Clears the two error-text entries of the process table, opens the driver library once per process
// and refills the table from it; returns the code of query_function_table.
OptixResult load_function_table();

// OptiX runs at most 2^30 launch indices (width x height x depth) per launch.
inline constexpr std::uint64_t kMaxLaunchIndices = std::uint64_t{1} << 30;
// The launch indices one optixLaunch of the loaded OptiX runs: kMaxLaunchIndices, or in a test build
// the emulated device's limit, which a test may lower. Every launch plan takes its limit from here.
std::uint64_t max_launch_indices();

// Name and description of a result: the driver's texts once the table is loaded, ours before.
const char* optix_result_name(OptixResult result);
const char* optix_result_description(OptixResult result);

}  // namespace vorn::optix
