// Stand-in for a display driver's OptiX library in the loader tests (ours, not NVIDIA's): it answers
// the function-table query only for ABI 118, no options and a 480-byte table, and then fills the
// error-name entry so that a test can see the table was written.
#include "optix/optix_api/optix_function_table.h"

namespace {
const char* stand_in_error_name(OptixResult) { return "stand-in error name"; }
}  // namespace

extern "C" __attribute__((visibility("default"))) OptixResult optixQueryFunctionTable(
    int abi_id, unsigned int num_options, OptixQueryFunctionTableOptions* option_keys, const void** option_values,
    void* function_table, std::size_t size_of_table) {
    if (abi_id != 118) return OPTIX_ERROR_UNSUPPORTED_ABI_VERSION;
    if (num_options != 0 || option_keys != nullptr || option_values != nullptr)
        return OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS;
    if (size_of_table != 480) return OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH;
    static_cast<OptixFunctionTable*>(function_table)->optixGetErrorName = &stand_in_error_name;
    return OPTIX_SUCCESS;
}
