/*
 * Generates Turbid sample candidates with a CUDA kernel that is loaded from a PTX file and called
 * through driver functions looked up at run time. run_native_sampling loads the module once and
 * gives turbid::execute_sampling_plan a callback that fills a span of candidates for one owner.
 * Each such batch uploads the owner's triangles, launches the kernel, downloads four result arrays
 * and waits for the stream before reading them. A CUDA context must be current before the module
 * is loaded, which the overload taking an OptiXContext sees to. Failures are thrown, never
 * answered by another backend.
 */
#include "resident/optix_turbid_sampling.h"

#include <stdexcept>
#include <vector>

#include "module/built_programs.h"
#include "module/out_of_memory.h"
#include "module/program_files.h"
#include "optix/checks.h"
#include "optix/optix_context.h"

#if VORN_HAS_CUDA
#include <cuda_runtime_api.h>
#endif

namespace vorn::optix {

namespace {

// Threads per block. The launch uses it both to round up the number of blocks and as the block
// width; the two must agree for the threads to cover the whole batch.
constexpr unsigned int kBlock = 128;
// Has to equal the symbol in the PTX exactly. The error texts below spell the name out themselves,
// so a rename must touch them too.
constexpr const char* kKernel = "turbidSamplingCandidates";

std::runtime_error missing_ptx(const std::string& path) {
    return std::runtime_error("OptiX Turbid sampling PTX is missing: " + path + ". No fallback was performed.");
}

std::runtime_error invalid_ptx(const std::string& path) {
    return std::runtime_error("OptiX Turbid sampling PTX is invalid: " + path + ". No fallback was performed.");
}

// The device arrays of one batch, freed in reverse order of allocation when the batch ends; the results
// of the frees are not examined.
class BatchArrays {
public:
    // Keeps only a pointer, so the function table must outlive the batch.
    explicit BatchArrays(const CudaDriverApi& api) : api_(&api) {}
    ~BatchArrays() {
        // A destructor that throws would end the program, so a failed free cannot be reported from
        // here.
        for (auto it = arrays_.rbegin(); it != arrays_.rend(); ++it) (void)api_->mem_free(*it);
    }
    // A copy would free each array a second time.
    BatchArrays(const BatchArrays&) = delete;
    BatchArrays& operator=(const BatchArrays&) = delete;

    // `what` names the array in the message of a refused allocation.
    CUdeviceptr allocate(std::size_t bytes, const char* what) {
        CUdeviceptr pointer = 0;
        const CUresult result = api_->mem_alloc(&pointer, bytes);
        // Handled ahead of the general check so that the message can name the array and its size;
        // check_cuda_driver would know only the operation.
        if (result == CUDA_ERROR_OUT_OF_MEMORY) throw OutOfMemory(refused_allocation_text(what, bytes));
        // cuMemAlloc rejects a size of 0 as an invalid value, so a batch without candidates or
        // triangles throws here.
        check_cuda_driver(*api_, result, "cuMemAlloc");
        arrays_.push_back(pointer);
        return pointer;
    }

private:
    const CudaDriverApi* api_;
    std::vector<CUdeviceptr> arrays_;
};

#if VORN_HAS_CUDA
// The function type is deduced from the slot, so the cast takes its signature from the table.
// Nothing checks that name belongs to that slot; each pair in resolve_driver_api has to be right.
template <class Function>
void resolve(Function& slot, const char* name) {
    void* address = nullptr;
    cudaDriverEntryPointQueryResult status = cudaDriverEntryPointSymbolNotFound;
    // The driver API of CUDA 12.0: the _v2 forms of the memory calls.
    const cudaError_t error = cudaGetDriverEntryPointByVersion(name, &address, 12000, cudaEnableDefault, &status);
    if (error != cudaSuccess) (void)cudaGetLastError();  // handled here: no later launch check sees it
    // The query itself can succeed while status reports that the symbol is missing or too new for
    // the driver, so both are tested along with the address.
    if (error != cudaSuccess || status != cudaDriverEntryPointSuccess || address == nullptr) {
        throw std::runtime_error(std::string("OptiX CUDA Turbid sampling: driver entry point ") + name +
                                 " is unavailable");
    }
    slot = reinterpret_cast<Function>(address);
}

// The first entry point that cannot be found throws, so a table that is returned has all of these
// slots filled.
CudaDriverApi resolve_driver_api() {
    CudaDriverApi api;
    resolve(api.module_load_data_ex, "cuModuleLoadDataEx");
    resolve(api.module_get_function, "cuModuleGetFunction");
    resolve(api.module_unload, "cuModuleUnload");
    resolve(api.mem_alloc, "cuMemAlloc");
    resolve(api.mem_free, "cuMemFree");
    resolve(api.memcpy_htod_async, "cuMemcpyHtoDAsync");
    resolve(api.memcpy_dtoh_async, "cuMemcpyDtoHAsync");
    resolve(api.launch_kernel, "cuLaunchKernel");
    resolve(api.stream_synchronize, "cuStreamSynchronize");
    resolve(api.get_error_name, "cuGetErrorName");
    resolve(api.get_error_string, "cuGetErrorString");
    return api;
}
#endif

}  // namespace

const CudaDriverApi& cuda_driver_api() {
#if VORN_HAS_CUDA
    // Resolved once, on first use. If that throws, the static stays uninitialized and the next
    // call tries again.
    static const CudaDriverApi api = resolve_driver_api();
    return api;
#else
    throw std::runtime_error("OptiX CUDA Turbid sampling: this module was built without CUDA");
#endif
}

void check_cuda_driver(const CudaDriverApi& api, CUresult result, const std::string& operation) {
    if (result == CUDA_SUCCESS) return;
    const char* name = nullptr;
    const char* description = nullptr;
    // Reporting must work even with a table that lacks the error functions or a code the driver
    // does not know; in those cases the text says "unknown" and the original failure is still
    // thrown.
    if (api.get_error_name == nullptr || api.get_error_name(result, &name) != CUDA_SUCCESS || name == nullptr) {
        name = "unknown";
    }
    if (api.get_error_string == nullptr || api.get_error_string(result, &description) != CUDA_SUCCESS ||
        description == nullptr) {
        description = "unknown";
    }
    const std::string text =
        "OptiX CUDA Turbid sampling: " + operation + " failed (" + name + ": " + description + ")";
    // Memory exhaustion keeps its own exception type, so callers can tell it from other driver
    // failures.
    if (result == CUDA_ERROR_OUT_OF_MEMORY) throw OutOfMemory(text);
    throw std::runtime_error(text);
}

std::string read_turbid_sampling_ptx(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    switch (read_program_file(path, kMaxTurbidSamplingPtxBytes, bytes)) {
        case ProgramFileRead::ok:
            break;
        case ProgramFileRead::cannot_open:
            throw missing_ptx(path);
        default:  // not a regular file (devices and pipes are never read), too large or unreadable
            throw invalid_ptx(path);
    }
    std::string text(bytes.begin(), bytes.end());
    // The driver reads the text up to its first NUL: anything after one would be silently ignored.
    if (text.find('\0') != std::string::npos) throw invalid_ptx(path);
    // The caller names the file; only the sampling program this module was built with may be compiled.
    if (!is_built_program("turbid_sampling.ptx", bytes)) {
        throw std::runtime_error("OptiX Turbid sampling PTX differs from the program built with this module: " + path +
                                 ". No fallback was performed.");
    }
    // The checked bytes themselves are returned, so the file is not read again between the check
    // and the load.
    return text;
}

TurbidSamplingModule::TurbidSamplingModule(const CudaDriverApi& api, CUstream stream, const std::string& ptx_path)
    : api_(&api), stream_(stream) {
    // Read outside the try blocks, so its errors reach the caller without the "could not load
    // artifact" wrapping.
    const std::string text = read_turbid_sampling_ptx(ptx_path);
    try {
        // The loader gets no length and relies on the terminating NUL of c_str().
        check_cuda_driver(api, api.module_load_data_ex(&module_, text.c_str(), 0, nullptr, nullptr),
                          "cuModuleLoadDataEx(turbid_sampling.ptx)");
    } catch (const std::runtime_error& e) {
        module_ = nullptr;
        throw std::runtime_error("Backend 'optix' private feature '_turbid_sampling_debug' could not load artifact '" +
                                 ptx_path + "': " + e.what() + ". No fallback was performed.");
    }
    // From here on a module is loaded, and the destructor does not run for an object whose
    // constructor throws. The failure path therefore has to unload the module itself.
    try {
        check_cuda_driver(api, api.module_get_function(&function_, module_, kKernel),
                          "cuModuleGetFunction(turbidSamplingCandidates)");
    } catch (const std::runtime_error& e) {
        (void)api.module_unload(module_);
        module_ = nullptr;
        throw std::runtime_error("Backend 'optix' private feature '_turbid_sampling_debug' artifact '" + ptx_path +
                                 "' is missing symbol 'turbidSamplingCandidates': " + e.what() +
                                 ". No fallback was performed.");
    }
}

TurbidSamplingModule::~TurbidSamplingModule() {
    if (module_ != nullptr) (void)api_->module_unload(module_);
}

// The size of the span sets the size of the batch, and the call blocks until the span is filled.
// Device arrays live for one call only, so the triangles are uploaded again for each batch.
void TurbidSamplingModule::generate_candidates(const turbid::TurbidOwnerSamplingPlan& owner,
                                               std::uint32_t first_index,
                                               std::span<turbid::TurbidCandidate> candidates) {
    const CudaDriverApi& api = *api_;
    const std::size_t n = candidates.size();
    const std::size_t vertices = owner.world_triangles.size();
    BatchArrays arrays(api);
    // Every vertex, position and normal takes four 4-byte words, ids and status one word each.
    // With 12 triangles there are 36 vertices and 576 bytes; 100 candidates need 1600 bytes of
    // positions and 400 of ids.
    CUdeviceptr triangles = arrays.allocate(16 * vertices, "Turbid sampling closed triangles");
    CUdeviceptr positions = arrays.allocate(16 * n, "Turbid candidate positions");
    CUdeviceptr normals = arrays.allocate(16 * n, "Turbid candidate normals");
    CUdeviceptr indices = arrays.allocate(4 * n, "Turbid candidate ids");
    CUdeviceptr status = arrays.allocate(4 * n, "Turbid candidate status");
    // Queued on the same stream as the launch, so the kernel starts after the copy without a wait
    // in between. The owner's triangles must stay unchanged until the stream is synchronized.
    check_cuda_driver(api, api.memcpy_htod_async(triangles, owner.world_triangles.data(), 16 * vertices, stream_),
                      "upload closed triangles");

    auto triangle_count = static_cast<std::uint32_t>(vertices / 3);
    // Minimum corner in elements 0 to 2, maximum in 3 to 5; the kernel receives them as six
    // separate scalars.
    float bounds[6];
    for (int a = 0; a < 3; ++a) {
        bounds[a] = owner.component.bounds_min[a];
        bounds[3 + a] = owner.component.bounds_max[a];
    }
    // cuLaunchKernel takes the address of each argument, so the values are put into locals of the
    // exact width. It copies them during the call, so they need not outlive it.
    std::uint32_t stream_key = owner.stream_key;
    std::uint32_t distribution = owner.component.leaf_angle_distribution;
    std::int32_t orientation = owner.component.closed_orientation;
    std::uint32_t first = first_index;
    auto count = static_cast<std::uint32_t>(n);
    // Order, number and widths must match the kernel's parameter list. The void pointers hide the
    // types, so the compiler cannot catch a mismatch.
    void* parameters[17] = {&triangles,  &triangle_count, &bounds[0],   &bounds[1], &bounds[2], &bounds[3],
                            &bounds[4],  &bounds[5],      &stream_key,  &distribution, &orientation, &first,
                            &count,      &positions,      &normals,     &indices,   &status};
    // Rounds up: 300 candidates give (300 + 127) / 128 = 3 blocks, or 384 threads, 84 more than
    // there are candidates. The sum is done in 64 bits so that a count near the 32-bit limit
    // cannot wrap.
    const auto blocks = static_cast<unsigned int>((std::uint64_t{count} + kBlock - 1) / kBlock);
    check_cuda_driver(api, api.launch_kernel(function_, blocks, 1, 1, kBlock, 1, 1, 0, stream_, parameters, nullptr),
                      "cuLaunchKernel(turbidSamplingCandidates)");

    // These vectors are the targets of asynchronous copies, so they must not be resized or
    // released before the stream is synchronized.
    std::vector<float> position_words(4 * n);
    std::vector<float> normal_words(4 * n);
    std::vector<std::uint32_t> index_words(n);
    std::vector<std::uint32_t> status_words(n);
    check_cuda_driver(api, api.memcpy_dtoh_async(position_words.data(), positions, 16 * n, stream_),
                      "download Turbid candidate positions");
    check_cuda_driver(api, api.memcpy_dtoh_async(normal_words.data(), normals, 16 * n, stream_),
                      "download Turbid candidate normals");
    check_cuda_driver(api, api.memcpy_dtoh_async(index_words.data(), indices, 4 * n, stream_),
                      "download Turbid candidate ids");
    check_cuda_driver(api, api.memcpy_dtoh_async(status_words.data(), status, 4 * n, stream_),
                      "download Turbid candidate status");
    // The host words are complete only after this wait, so the loop below cannot move above it.
    // Errors of the queued work can also surface here.
    check_cuda_driver(api, api.stream_synchronize(stream_), "synchronize Turbid sampling");
    for (std::size_t j = 0; j < n; ++j) {
        turbid::TurbidCandidate& c = candidates[j];
        for (int a = 0; a < 3; ++a) {
            // The fourth word of each entry is skipped: candidate 2 reads words 8, 9 and 10 and
            // leaves 11.
            c.position[a] = position_words[4 * j + a];
            c.normal[a] = normal_words[4 * j + a];
        }
        c.index = index_words[j];
        // Status is passed on without being examined; no candidate is dropped at this point.
        c.status = status_words[j];
    }
}

turbid::TurbidSampleSet run_native_sampling(const CudaDriverApi& api, CUstream stream, const std::string& ptx_path,
                                            const turbid::TurbidDomainDescriptor& descriptor) {
    // One module serves all batches of the plan and is unloaded when this function ends, also when
    // sampling throws.
    TurbidSamplingModule module(api, stream, ptx_path);
    ExecutionIdentity identity;
    identity.backend = NativeBackend::optix;
    identity.executor = "optix.cuda.turbid_sampling";
    identity.native = true;
    // The callback refers to the local module, so it may be used only while this call is running.
    return turbid::execute_sampling_plan(
        descriptor, identity,
        [&module](const turbid::TurbidOwnerSamplingPlan& owner, std::uint32_t first,
                  std::span<turbid::TurbidCandidate> candidates) { module.generate_candidates(owner, first, candidates); });
}

turbid::TurbidSampleSet run_native_sampling(const OptiXContext& context, const std::string& ptx_path,
                                            const turbid::TurbidDomainDescriptor& descriptor) {
    // Must come first: the driver loads the module into, and allocates from, whichever context is
    // current.
    context.make_current();
    return run_native_sampling(cuda_driver_api(), context.stream(), ptx_path, descriptor);
}

}  // namespace vorn::optix
