/*
 * Finds the OptiX library, asks it for its function table and turns result codes into text.
 * load_function_table drives the sequence: it opens the library, looks up the query symbol and
 * lets the query fill process_table, the state that the rest of the process reaches through
 * function_table. On Windows the search tries the system directory and then the paths recorded for
 * the display adapters. Emulation builds take the query from the emulated device instead. The two
 * text functions work before, during and after a load, because they test their table entry on each
 * call.
 */
#include "optix/optix_api/loader.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "optix/optix_api/driver_library_path.h"

#if defined(VORN_OPTIX_EMULATION)
#include "optix/emulation/emulated_device.h"
#include "optix/emulation/optix_stand_in.h"
#endif

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the configuration-manager header builds on its types
#include <cfgmgr32.h>
#else
#include <dlfcn.h>
#endif

namespace vorn::optix {

namespace {

// Static storage starts zeroed, so before the first load the text functions see null entries and
// use their own strings.
OptixFunctionTable process_table{};

#ifdef _WIN32

// Only the DLL's own directory and System32 are searched for its dependencies; never the current
// directory or PATH.
constexpr DWORD safe_search_flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// The path must be fully qualified, because LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR takes the dependency
// directory from it. A failed load returns null, which callers treat as a cue to try the next
// place.
HMODULE load_absolute(const std::wstring& path) {
    return LoadLibraryExW(path.c_str(), nullptr, safe_search_flags);
}

// Asks for the buffer size first, then for the directory itself, and gives up with null if either
// call fails.
HMODULE load_from_system_directory() {
    const UINT size = GetSystemDirectoryW(nullptr, 0);  // counts the terminator
    if (size == 0) return nullptr;
    std::wstring directory(size, L'\0');
    const UINT written = GetSystemDirectoryW(directory.data(), size);
    // On success the second call leaves the terminator out of its count, so the result is below
    // size: "C:\Windows\System32" needs 20 and writes 19. A result of size or more means the
    // buffer was too small.
    if (written == 0 || written >= size) return nullptr;
    // Cuts off the terminator's slot. Left in, the NUL would sit before the appended file name and
    // c_str() would end at the directory.
    directory.resize(written);
    const std::optional<std::wstring> path = optix_library_in_directory(directory);
    return path ? load_absolute(*path) : nullptr;
}

// The raw OpenGLDriverName value of one adapter's software key; empty unless it is REG_SZ or
// REG_MULTI_SZ.
std::vector<wchar_t> read_driver_name_value(HKEY key) {
    const wchar_t* name = L"OpenGLDriverName";
    DWORD type = 0;
    DWORD bytes = 0;
    // With no data buffer this call reports only the type and the size in bytes.
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return {};
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    // The extra element covers the remainder of the division: 7 bytes give 4 elements, which hold
    // 8 bytes.
    std::vector<wchar_t> value(bytes / sizeof(wchar_t) + 1, L'\0');
    // Goes in as the buffer's capacity in bytes and comes back as the number of bytes stored.
    DWORD read = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &read) != ERROR_SUCCESS)
        return {};
    // The value can change between the two queries, so the type is checked again. If it grew past
    // the buffer, the second query has already failed and the result is empty.
    if (type != REG_SZ && type != REG_MULTI_SZ) return {};
    // Keeps only what was read. Trailing NULs may remain, and split_registry_strings drops them as
    // empty entries.
    value.resize(read / sizeof(wchar_t));
    return value;
}

// Walks the adapters in list order and returns the first library that loads. An adapter that
// cannot be located or has no readable software key is skipped, so it does not hide a later one.
HMODULE load_from_display_adapters() {
    wchar_t display_class[] = L"{4d36e968-e325-11ce-bfc1-08002be10318}";
    // The class filter makes display_class select the devices, and the present filter leaves out
    // devices that are no longer attached.
    const ULONG flags = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
    ULONG length = 0;
    // The length is in characters, terminators included, and sizes the buffer for the second call.
    if (CM_Get_Device_ID_List_SizeW(&length, display_class, flags) != CR_SUCCESS || length == 0) return nullptr;
    std::vector<wchar_t> ids(length, L'\0');
    if (CM_Get_Device_ID_ListW(display_class, ids.data(), length, flags) != CR_SUCCESS) return nullptr;
    // The ID list has the layout of a REG_MULTI_SZ value, so the same splitter serves. The
    // reference is not const because CM_Locate_DevNodeW takes a mutable pointer.
    for (std::wstring& id : split_registry_strings(std::wstring_view(ids.data(), ids.size()))) {
        DEVINST instance = 0;
        if (CM_Locate_DevNodeW(&instance, id.data(), CM_LOCATE_DEVNODE_NORMAL) != CR_SUCCESS) continue;
        HKEY key = nullptr;
        // RegDisposition_OpenExisting makes a missing key an error instead of creating it.
        if (CM_Open_DevNode_Key(instance, KEY_QUERY_VALUE, 0, RegDisposition_OpenExisting, &key,
                                CM_REGISTRY_SOFTWARE) != CR_SUCCESS)
            continue;
        const std::vector<wchar_t> value = read_driver_name_value(key);
        // The value is already copied, so the key can be closed before loading and the early
        // return below leaks no handle.
        RegCloseKey(key);
        for (const std::wstring& path : optix_library_candidates(std::wstring_view(value.data(), value.size()))) {
            if (HMODULE library = load_absolute(path)) return library;
        }
    }
    return nullptr;
}

// Handles travel as void* so that the code outside the platform branches needs no Windows types.
void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

#else

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

#endif

}  // namespace

// Hands out the table itself, not a copy, so a reference kept by a caller sees later reloads.
OptixFunctionTable& function_table() { return process_table; }

void* open_driver_optix_library() {
#ifdef _WIN32
    // The adapters are enumerated only when the system directory yields no library.
    if (HMODULE library = load_from_system_directory()) return library;
    return load_from_display_adapters();
#else
    // RTLD_NOW resolves undefined functions here, so a library that cannot be linked fails at open
    // and not at a later call. RTLD_LOCAL keeps its symbols out of global lookup; library_symbol
    // goes through the handle and still finds them.
    return dlopen("libnvoptix.so.1", RTLD_NOW | RTLD_LOCAL);
#endif
}

OptixResult query_function_table(void* library, OptixFunctionTable& table) {
    // Must precede the symbol lookup: with glibc a null handle means RTLD_DEFAULT, and dlsym would
    // search the whole process.
    if (library == nullptr) return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    void* symbol = library_symbol(library, "optixQueryFunctionTable");
    if (symbol == nullptr) return OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND;
    auto* query = reinterpret_cast<OptixQueryFunctionTable_t*>(symbol);
    // The table size goes along with the ABI version so that the library can refuse a layout that
    // differs from its own.
    return query(optix_abi_version, 0, nullptr, nullptr, &table, sizeof(OptixFunctionTable));
}

OptixResult load_function_table() {
    // If this load fails, the text functions then fall back to the built-in strings instead of
    // calling through entries from an earlier load.
    process_table.optixGetErrorName = nullptr;
    process_table.optixGetErrorString = nullptr;
#if defined(VORN_OPTIX_EMULATION)
    // Test builds: the host-emulated device's OptiX answers in place of the driver library.
    OptixQueryFunctionTable_t* query = emulation::optix_function_table_query();
    if (query == nullptr) return OPTIX_ERROR_LIBRARY_NOT_FOUND;
    // Passes the same arguments as query_function_table, so both kinds of build ask for the same
    // ABI and table size.
    return query(optix_abi_version, 0, nullptr, nullptr, &process_table, sizeof(OptixFunctionTable));
#endif
    // A successful open is kept for later calls, which only refill the table. A failed one leaves
    // null, so the next call searches again.
    static void* library = nullptr;
    if (library == nullptr) library = open_driver_optix_library();
    return query_function_table(library, process_table);
}

std::uint64_t max_launch_indices() {
#if defined(VORN_OPTIX_EMULATION)
    return emulation::launch_index_limit();
#else
    // 2^30 is 1,073,741,824 indices; a launch of 32768 x 32768 x 1 reaches it exactly.
    return kMaxLaunchIndices;
#endif
}

const char* optix_result_name(OptixResult result) {
    if (process_table.optixGetErrorName != nullptr) return process_table.optixGetErrorName(result);
    // There is no default case, so a compiler with switch warnings enabled can point out an
    // enumerator that lacks a name.
    switch (result) {
        case OPTIX_SUCCESS: return "OPTIX_SUCCESS";
        case OPTIX_ERROR_INVALID_VALUE: return "OPTIX_ERROR_INVALID_VALUE";
        case OPTIX_ERROR_HOST_OUT_OF_MEMORY: return "OPTIX_ERROR_HOST_OUT_OF_MEMORY";
        case OPTIX_ERROR_INVALID_OPERATION: return "OPTIX_ERROR_INVALID_OPERATION";
        case OPTIX_ERROR_FILE_IO_ERROR: return "OPTIX_ERROR_FILE_IO_ERROR";
        case OPTIX_ERROR_INVALID_FILE_FORMAT: return "OPTIX_ERROR_INVALID_FILE_FORMAT";
        case OPTIX_ERROR_DISK_CACHE_INVALID_PATH: return "OPTIX_ERROR_DISK_CACHE_INVALID_PATH";
        case OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR: return "OPTIX_ERROR_DISK_CACHE_PERMISSION_ERROR";
        case OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR: return "OPTIX_ERROR_DISK_CACHE_DATABASE_ERROR";
        case OPTIX_ERROR_DISK_CACHE_INVALID_DATA: return "OPTIX_ERROR_DISK_CACHE_INVALID_DATA";
        case OPTIX_ERROR_LAUNCH_FAILURE: return "OPTIX_ERROR_LAUNCH_FAILURE";
        case OPTIX_ERROR_INVALID_DEVICE_CONTEXT: return "OPTIX_ERROR_INVALID_DEVICE_CONTEXT";
        case OPTIX_ERROR_CUDA_NOT_INITIALIZED: return "OPTIX_ERROR_CUDA_NOT_INITIALIZED";
        case OPTIX_ERROR_VALIDATION_FAILURE: return "OPTIX_ERROR_VALIDATION_FAILURE";
        case OPTIX_ERROR_INVALID_INPUT: return "OPTIX_ERROR_INVALID_INPUT";
        case OPTIX_ERROR_INVALID_LAUNCH_PARAMETER: return "OPTIX_ERROR_INVALID_LAUNCH_PARAMETER";
        case OPTIX_ERROR_INVALID_PAYLOAD_ACCESS: return "OPTIX_ERROR_INVALID_PAYLOAD_ACCESS";
        case OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS: return "OPTIX_ERROR_INVALID_ATTRIBUTE_ACCESS";
        case OPTIX_ERROR_INVALID_FUNCTION_USE: return "OPTIX_ERROR_INVALID_FUNCTION_USE";
        case OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS: return "OPTIX_ERROR_INVALID_FUNCTION_ARGUMENTS";
        case OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY: return "OPTIX_ERROR_PIPELINE_OUT_OF_CONSTANT_MEMORY";
        case OPTIX_ERROR_PIPELINE_LINK_ERROR: return "OPTIX_ERROR_PIPELINE_LINK_ERROR";
        case OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE: return "OPTIX_ERROR_ILLEGAL_DURING_TASK_EXECUTE";
        case OPTIX_ERROR_CREATION_CANCELED: return "OPTIX_ERROR_CREATION_CANCELED";
        case OPTIX_ERROR_INTERNAL_COMPILER_ERROR: return "OPTIX_ERROR_INTERNAL_COMPILER_ERROR";
        case OPTIX_ERROR_DENOISER_MODEL_NOT_SET: return "OPTIX_ERROR_DENOISER_MODEL_NOT_SET";
        case OPTIX_ERROR_DENOISER_NOT_INITIALIZED: return "OPTIX_ERROR_DENOISER_NOT_INITIALIZED";
        case OPTIX_ERROR_NOT_COMPATIBLE: return "OPTIX_ERROR_NOT_COMPATIBLE";
        case OPTIX_ERROR_PAYLOAD_TYPE_MISMATCH: return "OPTIX_ERROR_PAYLOAD_TYPE_MISMATCH";
        case OPTIX_ERROR_PAYLOAD_TYPE_RESOLUTION_FAILED: return "OPTIX_ERROR_PAYLOAD_TYPE_RESOLUTION_FAILED";
        case OPTIX_ERROR_PAYLOAD_TYPE_ID_INVALID: return "OPTIX_ERROR_PAYLOAD_TYPE_ID_INVALID";
        case OPTIX_ERROR_NOT_SUPPORTED: return "OPTIX_ERROR_NOT_SUPPORTED";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "OPTIX_ERROR_UNSUPPORTED_ABI_VERSION";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH";
        case OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS: return "OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "OPTIX_ERROR_LIBRARY_NOT_FOUND";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND";
        case OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE: return "OPTIX_ERROR_LIBRARY_UNLOAD_FAILURE";
        case OPTIX_ERROR_DEVICE_OUT_OF_MEMORY: return "OPTIX_ERROR_DEVICE_OUT_OF_MEMORY";
        case OPTIX_ERROR_INVALID_POINTER: return "OPTIX_ERROR_INVALID_POINTER";
        case OPTIX_ERROR_SYMBOL_NOT_FOUND: return "OPTIX_ERROR_SYMBOL_NOT_FOUND";
        case OPTIX_ERROR_CUDA_ERROR: return "OPTIX_ERROR_CUDA_ERROR";
        case OPTIX_ERROR_INTERNAL_ERROR: return "OPTIX_ERROR_INTERNAL_ERROR";
        case OPTIX_ERROR_UNKNOWN: return "OPTIX_ERROR_UNKNOWN";
    }
    // Reached by a value that matches no case above, so the caller still gets a printable string
    // and not null.
    return "unrecognized OptiX result";
}

const char* optix_result_description(OptixResult result) {
    // Tests its own entry, separately from the one optix_result_name uses.
    if (process_table.optixGetErrorString != nullptr) return process_table.optixGetErrorString(result);
    // Before a load only the loader's own outcomes can occur.
    switch (result) {
        case OPTIX_SUCCESS: return "no error";
        case OPTIX_ERROR_UNSUPPORTED_ABI_VERSION: return "the driver does not offer this function-table ABI";
        case OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH: return "the driver expects a function table of another size";
        case OPTIX_ERROR_INVALID_ENTRY_FUNCTION_OPTIONS: return "the function-table query rejected its options";
        case OPTIX_ERROR_LIBRARY_NOT_FOUND: return "the driver's OptiX library was not found";
        case OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND: return "the OptiX library has no function-table query";
        // Other codes share this text before a load: OPTIX_ERROR_INVALID_VALUE is described this
        // way, although optix_result_name still gives its exact name.
        default: return "OptiX is not loaded";
    }
}

}  // namespace vorn::optix
