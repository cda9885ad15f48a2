// The CUDA driver entry points of the host-emulated device that the CUDA runtime hands out through
// cudaGetDriverEntryPointByVersion: the module, memory, copy and launch calls of the Turbid sampler. A
// module's functions are the host-compiled kernels its PTX text declares.
#include <cuda.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "optix/emulation/device_internals.h"
#include "optix/emulation/program_registry.h"

namespace vorn::emulation {

namespace {

// Serves driver calls on the host through a table of function addresses that callers look up by
// name. A loaded module is a heap object whose address is the CUmodule handle, while a CUfunction
// is the address of a registry entry that no module owns. The usual path is to load a module, get
// a function by name, allocate and fill memory, launch, then synchronize. Copies are finished when
// their call returns. The set of live modules is shared by the module calls and guarded by one
// mutex.
struct DriverModule {
    std::vector<std::string> entries;
};

struct DriverFunction {
    EntryFunction function;
};

// Guards modules and the objects in it. module_get_function holds it while reading entries, so a
// concurrent unload cannot delete the module under it.
std::mutex driver_mutex;
// Owns the modules by raw pointer. A handle is looked up here before it is dereferenced, so a
// stale or null one gives CUDA_ERROR_INVALID_HANDLE.
std::set<DriverModule*> modules;

// Folds every device error into CUDA_ERROR_NO_DEVICE, whatever its cause.
CUresult absent() { return device_error() != cudaSuccess ? CUDA_ERROR_NO_DEVICE : CUDA_SUCCESS; }

// Loads all or nothing: one entry name without a registered kernel rejects the whole image. The
// image comes without a length and is read as PTX text; the JIT options are ignored.
CUresult module_load_data_ex(CUmodule* module, const void* image, unsigned int, CUjit_option*, void**) {
    if (const CUresult r = absent(); r != CUDA_SUCCESS) return r;
    if (module == nullptr || image == nullptr) return CUDA_ERROR_INVALID_VALUE;
    auto loaded = std::make_unique<DriverModule>();
    loaded->entries = ptx_entry_names(static_cast<const char*>(image));
    if (loaded->entries.empty()) return CUDA_ERROR_INVALID_PTX;
    for (const std::string& name : loaded->entries) {
        if (find_entry(name) == nullptr) return CUDA_ERROR_INVALID_PTX;
    }
    // The handle is read from loaded before release() empties it. From then on the set owns the
    // object, until module_unload deletes it.
    const std::lock_guard<std::mutex> lock(driver_mutex);
    *module = reinterpret_cast<CUmodule>(loaded.get());
    modules.insert(loaded.release());
    return CUDA_SUCCESS;
}

CUresult module_get_function(CUfunction* function, CUmodule module, const char* name) {
    if (function == nullptr || name == nullptr) return CUDA_ERROR_INVALID_VALUE;
    const std::lock_guard<std::mutex> lock(driver_mutex);
    auto* object = reinterpret_cast<DriverModule*>(module);
    if (modules.count(object) == 0) return CUDA_ERROR_INVALID_HANDLE;
    // The name must be declared by this very module. A kernel that is registered but belongs to
    // another module's PTX gives CUDA_ERROR_NOT_FOUND.
    if (std::find(object->entries.begin(), object->entries.end(), name) == object->entries.end()) {
        return CUDA_ERROR_NOT_FOUND;
    }
    // the registered entry outlives every module
    *function = reinterpret_cast<CUfunction>(const_cast<RegisteredEntry*>(find_entry(name)));
    return CUDA_SUCCESS;
}

CUresult module_unload(CUmodule module) {
    const std::lock_guard<std::mutex> lock(driver_mutex);
    auto* object = reinterpret_cast<DriverModule*>(module);
    // erase compares addresses only, so an unknown handle is never dereferenced, and a second
    // unload of the same module fails here instead of deleting twice.
    if (modules.erase(object) == 0) return CUDA_ERROR_INVALID_HANDLE;
    delete object;
    return CUDA_SUCCESS;
}

CUresult mem_alloc(CUdeviceptr* pointer, std::size_t bytes) {
    if (pointer == nullptr || bytes == 0) return CUDA_ERROR_INVALID_VALUE;
    void* allocation = nullptr;
    // There is no absent() call here because allocate itself reports a missing device; its other
    // failures all become CUDA_ERROR_OUT_OF_MEMORY.
    const cudaError_t error = allocate(&allocation, bytes);
    if (error == cudaErrorNoDevice) return CUDA_ERROR_NO_DEVICE;
    if (error != cudaSuccess) return CUDA_ERROR_OUT_OF_MEMORY;
    *pointer = reinterpret_cast<CUdeviceptr>(allocation);
    return CUDA_SUCCESS;
}

CUresult mem_free(CUdeviceptr pointer) {
    return release(reinterpret_cast<void*>(pointer)) == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Copies at once and ignores the stream, so the caller may reuse the source as soon as this
// returns.
CUresult memcpy_htod_async(CUdeviceptr destination, const void* source, std::size_t bytes, CUstream) {
    if (const CUresult r = absent(); r != CUDA_SUCCESS) return r;
    // An empty copy succeeds before the pointers are looked at, so they may be null.
    if (bytes == 0) return CUDA_SUCCESS;
    if (source == nullptr || !is_device_range(reinterpret_cast<void*>(destination), bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(reinterpret_cast<void*>(destination), source, bytes);
    return CUDA_SUCCESS;
}

CUresult memcpy_dtoh_async(void* destination, CUdeviceptr source, std::size_t bytes, CUstream) {
    if (const CUresult r = absent(); r != CUDA_SUCCESS) return r;
    if (bytes == 0) return CUDA_SUCCESS;
    // Only the device side is checked over its full length; the host pointer is merely tested for
    // null, and its size is up to the caller.
    if (destination == nullptr || !is_device_range(reinterpret_cast<void*>(source), bytes)) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(destination, reinterpret_cast<const void*>(source), bytes);
    return CUDA_SUCCESS;
}

CUresult launch_kernel(CUfunction function, unsigned int gx, unsigned int gy, unsigned int gz, unsigned int bx,
                       unsigned int by, unsigned int bz, unsigned int shared_bytes, CUstream stream, void** parameters,
                       void** extra) {
    if (const CUresult r = absent(); r != CUDA_SUCCESS) return r;
    // Arguments are accepted only through parameters; the packed extra form and dynamic shared
    // memory are refused.
    if (function == nullptr || shared_bytes != 0 || extra != nullptr) return CUDA_ERROR_INVALID_VALUE;
    const auto* entry = reinterpret_cast<const RegisteredEntry*>(function);
    // Carries the entry and its arguments through the single void* context, since the lambda below
    // captures nothing.
    struct Call {
        const RegisteredEntry* entry;
        void** parameters;
    } call{entry, parameters};
    // The first triple counts blocks and the second counts threads per block: gx = 4 with bx = 64
    // makes 256 threads along x.
    cuda::LaunchShape shape{dim3(gx, gy, gz), dim3(bx, by, bz), reinterpret_cast<cudaStream_t>(stream)};
    (void)take_last_error();
    cuda::run_host_grid(shape, [](void* c) { static_cast<Call*>(c)->entry->function(static_cast<Call*>(c)->parameters); },
                        &call);
    // The last error was cleared just before the run, so a failure seen here comes from this
    // launch and not from an earlier call.
    return take_last_error() == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_INVALID_VALUE;
}

// Reports the pending error, which is kept apart from the last error that launch_kernel returns
// directly.
CUresult stream_synchronize(CUstream) {
    if (const CUresult r = absent(); r != CUDA_SUCCESS) return r;
    return take_pending_error() == cudaSuccess ? CUDA_SUCCESS : CUDA_ERROR_LAUNCH_FAILED;
}

CUresult get_error_name(CUresult error, const char** text) {
    if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
    switch (error) {
        case CUDA_SUCCESS: *text = "CUDA_SUCCESS"; break;
        case CUDA_ERROR_INVALID_VALUE: *text = "CUDA_ERROR_INVALID_VALUE"; break;
        case CUDA_ERROR_OUT_OF_MEMORY: *text = "CUDA_ERROR_OUT_OF_MEMORY"; break;
        case CUDA_ERROR_NO_DEVICE: *text = "CUDA_ERROR_NO_DEVICE"; break;
        case CUDA_ERROR_INVALID_PTX: *text = "CUDA_ERROR_INVALID_PTX"; break;
        case CUDA_ERROR_INVALID_HANDLE: *text = "CUDA_ERROR_INVALID_HANDLE"; break;
        case CUDA_ERROR_NOT_FOUND: *text = "CUDA_ERROR_NOT_FOUND"; break;
        case CUDA_ERROR_LAUNCH_FAILED: *text = "CUDA_ERROR_LAUNCH_FAILED"; break;
        // An unlisted code yields a null text as well as an error, so a caller must not print the
        // text unchecked.
        default: *text = nullptr; return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

// Covers the same codes as get_error_name; a code added to one switch belongs in the other too.
CUresult get_error_string(CUresult error, const char** text) {
    if (text == nullptr) return CUDA_ERROR_INVALID_VALUE;
    switch (error) {
        case CUDA_SUCCESS: *text = "no error"; break;
        case CUDA_ERROR_INVALID_VALUE: *text = "invalid argument"; break;
        case CUDA_ERROR_OUT_OF_MEMORY: *text = "out of memory"; break;
        case CUDA_ERROR_NO_DEVICE: *text = "no CUDA-capable device is detected"; break;
        case CUDA_ERROR_INVALID_PTX: *text = "a PTX JIT compilation failed"; break;
        case CUDA_ERROR_INVALID_HANDLE: *text = "invalid resource handle"; break;
        case CUDA_ERROR_NOT_FOUND: *text = "named symbol not found"; break;
        case CUDA_ERROR_LAUNCH_FAILED: *text = "unspecified launch failure"; break;
        default: *text = nullptr; return CUDA_ERROR_INVALID_VALUE;
    }
    return CUDA_SUCCESS;
}

// The address loses its type here and callers cast it back, so the compiler cannot notice a
// signature that differs from the driver's prototype.
struct EntryPoint {
    const char* name;
    void* address;
};

const EntryPoint kEntryPoints[] = {
    {"cuModuleLoadDataEx", reinterpret_cast<void*>(&module_load_data_ex)},
    {"cuModuleGetFunction", reinterpret_cast<void*>(&module_get_function)},
    {"cuModuleUnload", reinterpret_cast<void*>(&module_unload)},
    {"cuMemAlloc", reinterpret_cast<void*>(&mem_alloc)},
    {"cuMemFree", reinterpret_cast<void*>(&mem_free)},
    {"cuMemcpyHtoDAsync", reinterpret_cast<void*>(&memcpy_htod_async)},
    {"cuMemcpyDtoHAsync", reinterpret_cast<void*>(&memcpy_dtoh_async)},
    {"cuLaunchKernel", reinterpret_cast<void*>(&launch_kernel)},
    {"cuStreamSynchronize", reinterpret_cast<void*>(&stream_synchronize)},
    {"cuGetErrorName", reinterpret_cast<void*>(&get_error_name)},
    {"cuGetErrorString", reinterpret_cast<void*>(&get_error_string)},
};

}  // namespace

}  // namespace vorn::emulation

// Success does not mean the symbol was found: callers must check status or a null *function. A
// cuda_version of 11080, for example, is below 12000 and returns cudaSuccess with a null pointer
// for every name.
extern "C" cudaError_t CUDARTAPI cudaGetDriverEntryPointByVersion(const char* symbol, void** function,
                                                                  unsigned int cuda_version, unsigned long long,
                                                                  cudaDriverEntryPointQueryResult* status) {
    using namespace vorn::emulation;
    if (symbol == nullptr || function == nullptr) return set_last_error(cudaErrorInvalidValue);
    *function = nullptr;
    // Set before the remaining checks, so each later early return leaves both outputs defined.
    if (status != nullptr) *status = cudaDriverEntryPointSymbolNotFound;
    if (const cudaError_t error = device_error(); error != cudaSuccess) return set_last_error(error);
    // the entry points of the CUDA 12.0 driver API the sampler resolves
    if (cuda_version < 12000) return cudaSuccess;
    for (const EntryPoint& entry : kEntryPoints) {
        // The match is exact, so a name with a suffix such as cuMemAlloc_v2 is not found.
        if (std::strcmp(entry.name, symbol) != 0) continue;
        *function = entry.address;
        if (status != nullptr) *status = cudaDriverEntryPointSuccess;
        return cudaSuccess;
    }
    return cudaSuccess;
}
