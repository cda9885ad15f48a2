// The turbid_state unit: the state reduction, the radiation-stage assembly and reduction and the
// sample unpacking of resident Turbid samples (one thread per item over turbid_state_kernels.h), with
// their host launchers.
#include <cuda_runtime_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "optix/cuda/kernel_hosting.h"
#include "optix/cuda/turbid_state_kernels.h"
#include "optix/turbid_state_device.h"

namespace vorn::backend {

namespace {

void turbid_state_cuda_check(cudaError_t error, const char* step) {
    if (error == cudaSuccess) return;
    cuda::kernel_host_check(error, (std::string("CUDA Turbid state reduction: ") + step + " failed").c_str());
}

// One device allocation of `count` values, freed when the launcher leaves, whatever the path.
template <typename T>
class TurbidDeviceBuffer {
public:
    TurbidDeviceBuffer(std::uint64_t count, const char* what) : count_(count) {
        void* allocation = nullptr;
        const cudaError_t error = cudaMalloc(&allocation, bytes());
        optix::throw_if_allocation_refused(error, what, bytes());
        turbid_state_cuda_check(error, "cudaMalloc");
        data_ = static_cast<T*>(allocation);
    }
    ~TurbidDeviceBuffer() {
        if (data_ != nullptr) cuda::consume_handled_error(cudaFree(data_));
    }
    TurbidDeviceBuffer(const TurbidDeviceBuffer&) = delete;
    TurbidDeviceBuffer& operator=(const TurbidDeviceBuffer&) = delete;

    void upload(const T* host, const char* step) {
        turbid_state_cuda_check(cudaMemcpy(data_, host, bytes(), cudaMemcpyHostToDevice), step);
    }
    void download(T* host, const char* step) const {
        turbid_state_cuda_check(cudaMemcpy(host, data_, bytes(), cudaMemcpyDeviceToHost), step);
    }
    std::uint64_t bytes() const { return count_ * sizeof(T); }
    T* data() const { return data_; }

private:
    T* data_ = nullptr;
    std::uint64_t count_;
};

// Blocks of 128 threads for `items` work items, in unsigned 32-bit arithmetic.
unsigned int block_count(std::uint64_t items) {
    return (static_cast<unsigned int>(items) + 127u) / 128u;
}

__device__ std::uint64_t thread_item() {
    return static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

__global__ void reduce_turbid_state(const float* state, const std::uint32_t* status, const std::uint64_t* offsets,
                                    const std::uint32_t* field_ids, std::int32_t n, std::int32_t group_count,
                                    std::int32_t field_count, DeviceMoments* moments) {
    const std::uint64_t item = thread_item();
    if (item >= static_cast<std::uint64_t>(group_count) * static_cast<std::uint64_t>(field_count)) return;
    const std::uint64_t group = item / static_cast<std::uint64_t>(field_count);
    const std::uint32_t field = field_ids[item % static_cast<std::uint64_t>(field_count)];
    moments[item] = reduce_turbid_state_item(state, status, offsets, field, static_cast<std::uint64_t>(n), group);
}

__global__ void assemble_turbid_radiation_samples(TurbidRadiationArrays arrays) {
    const std::uint64_t s = thread_item();
    if (s >= arrays.n_samples) return;
    assemble_turbid_radiation_sample(arrays, s);
}

__global__ void reduce_turbid_radiation(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
                                        const float* sunlit_probability, const float* sunlit_spectrum,
                                        const float* shaded_spectrum, std::uint32_t n_owners, std::uint32_t n_bands,
                                        DeviceRadiationAggregate* aggregates) {
    const std::uint64_t item = thread_item();
    if (item >= std::uint64_t{n_owners} * n_bands) return;
    aggregates[item] = reduce_turbid_radiation_item(samples, owner_offsets, sunlit_probability, sunlit_spectrum,
                                                    shaded_spectrum, n_bands, item / n_bands, item % n_bands);
}

__global__ void unpack_turbid_radiation_samples(TurbidUnpackArrays arrays) {
    const std::uint64_t s = thread_item();
    if (s >= arrays.n_samples) return;
    unpack_turbid_radiation_sample(arrays, s);
}

}  // namespace

std::vector<turbid::TurbidGroupAggregate> reduce_turbid_state_device(const float* state, const std::uint32_t* status,
                                                                     const std::uint64_t* offsets, std::int32_t n,
                                                                     std::int32_t group_count,
                                                                     const std::vector<std::uint8_t>& fields) {
    require_turbid_state_reduction(n, group_count, fields);
    const std::vector<std::uint32_t> field_ids(fields.begin(), fields.end());
    const std::uint64_t items = static_cast<std::uint64_t>(group_count) * field_ids.size();
    TurbidDeviceBuffer<std::uint32_t> device_fields(field_ids.size(), "Turbid state reduction field ids");
    TurbidDeviceBuffer<DeviceMoments> device_moments(items, "Turbid state reduction moments");
    device_fields.upload(field_ids.data(), "field upload");
    std::vector<DeviceMoments> records(items);
    if (items > 0) {
        turbid_state_cuda_check(cuda::launch_kernel(reduce_turbid_state, {block_count(items), 128}, state, status,
                                                    offsets, device_fields.data(), n, group_count,
                                                    static_cast<std::int32_t>(field_ids.size()), device_moments.data()),
                                "kernel launch");
        // The blocking copy on the default stream waits for the kernel; a fault surfaces here.
        device_moments.download(records.data(), "aggregate download");
    }
    return turbid_group_aggregates(records, group_count, fields);
}

std::vector<turbid::TurbidRadiationGroup> postprocess_turbid_radiation_device(
    const TurbidLeafRrtDeviceView& rrt, const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* owner_offsets,
    float* state, std::uint32_t* status, float* sunlit_spectrum, float* shaded_spectrum, std::uint32_t n_samples,
    std::uint32_t n_owners, std::uint32_t n_bands, const std::vector<float>& wavelengths,
    const std::vector<float>& reflectance, const std::vector<float>& back_reflectance,
    const std::vector<float>& transmittance) {
    require_turbid_radiation_shape(n_owners, n_bands, wavelengths, reflectance, back_reflectance, transmittance);
    const std::uint64_t optics = std::uint64_t{n_owners} * n_bands;
    TurbidDeviceBuffer<float> device_wavelengths(n_bands, "Turbid radiation wavelengths"),
        device_reflectance(optics, "Turbid radiation reflectance"),
        device_back(optics, "Turbid radiation back reflectance"),
        device_transmittance(optics, "Turbid radiation transmittance");
    device_wavelengths.upload(wavelengths.data(), "radiation wavelength upload");
    device_reflectance.upload(reflectance.data(), "radiation reflectance upload");
    device_back.upload(back_reflectance.data(), "radiation back-reflectance upload");
    device_transmittance.upload(transmittance.data(), "radiation transmittance upload");

    const TurbidRadiationArrays arrays{rrt.top,
                                       rrt.bottom,
                                       rrt.direct_top,
                                       rrt.direct_bottom,
                                       rrt.sunlit_probability,
                                       samples,
                                       owner_offsets,
                                       device_wavelengths.data(),
                                       device_reflectance.data(),
                                       device_back.data(),
                                       device_transmittance.data(),
                                       state,
                                       status,
                                       sunlit_spectrum,
                                       shaded_spectrum,
                                       n_samples,
                                       n_owners,
                                       n_bands};
    if (n_samples > 0) {
        turbid_state_cuda_check(
            cuda::launch_kernel(assemble_turbid_radiation_samples, {block_count(n_samples), 128}, arrays),
            "radiation state assembly launch");
    }
    TurbidDeviceBuffer<DeviceRadiationAggregate> device_aggregates(optics, "Turbid radiation aggregates");
    std::vector<DeviceRadiationAggregate> records(optics);
    if (optics > 0) {
        turbid_state_cuda_check(cuda::launch_kernel(reduce_turbid_radiation, {block_count(optics), 128}, samples,
                                                    owner_offsets, rrt.sunlit_probability, sunlit_spectrum,
                                                    shaded_spectrum, n_owners, n_bands, device_aggregates.data()),
                                "radiation aggregate launch");
        device_aggregates.download(records.data(), "radiation aggregate download");
    }
    return turbid_radiation_groups(records, n_owners, n_bands);
}

void unpack_turbid_radiation_samples_device(const turbid::TurbidLeafAreaSample* samples,
                                            const std::uint64_t* owner_offsets, std::uint32_t n_samples,
                                            std::uint32_t n_owners, const TurbidOwnerMedia& owners,
                                            std::uint32_t active_count, const TurbidUnpackedSamples& out) {
    require_turbid_unpack_mapping(samples, owner_offsets, n_samples, n_owners, owners, active_count, out);
    TurbidDeviceBuffer<std::int32_t> medium_ids(n_owners, "Turbid owner medium ids"),
        instance_ids(n_owners, "Turbid owner instance ids"), active_offsets(n_owners + 1ull, "Turbid owner active offsets"),
        active_medium_ids(active_count, "Turbid active medium ids"),
        active_instance_ids(active_count, "Turbid active instance ids");
    medium_ids.upload(owners.medium_ids.data(), "radiation owner medium upload");
    instance_ids.upload(owners.instance_ids.data(), "radiation owner instance upload");
    active_offsets.upload(owners.active_offsets.data(), "radiation owner active-offset upload");
    if (active_count > 0) {
        active_medium_ids.upload(owners.active_medium_ids.data(), "radiation active medium upload");
        active_instance_ids.upload(owners.active_instance_ids.data(), "radiation active instance upload");
    }
    const TurbidUnpackArrays arrays{samples,
                                    owner_offsets,
                                    medium_ids.data(),
                                    instance_ids.data(),
                                    active_offsets.data(),
                                    active_medium_ids.data(),
                                    active_instance_ids.data(),
                                    out.positions,
                                    out.normals,
                                    out.medium_ids,
                                    out.instance_ids,
                                    out.active_offsets,
                                    out.active_medium_ids,
                                    out.active_instance_ids,
                                    n_samples,
                                    n_owners};
    turbid_state_cuda_check(cuda::launch_kernel(unpack_turbid_radiation_samples, {block_count(n_samples), 128}, arrays),
                            "radiation sample-unpack launch");
    // Freeing the owner tables waits for the kernel.
}

turbid::TurbidMoments test_turbid_weighted_reduction_device(const std::vector<float>& values,
                                                            const std::vector<float>& weights) {
    const std::vector<float> packed = turbid::pack_weighted_reduction_samples(values, weights);
    if (values.size() > 0x7FFFFFFFull)
        throw std::invalid_argument("weighted Turbid reduction exceeds native device indexing");
    const std::uint64_t n = values.size();
    const std::vector<std::uint32_t> status(n, kTurbidConvergedStatus);
    const std::uint64_t offsets[2] = {0, n};
    TurbidDeviceBuffer<float> state(packed.size(), "weighted reduction values");
    TurbidDeviceBuffer<std::uint32_t> convergence(n, "weighted reduction status");
    TurbidDeviceBuffer<std::uint64_t> device_offsets(2, "weighted reduction offsets");
    state.upload(packed.data(), "weighted values upload");
    convergence.upload(status.data(), "weighted convergence upload");
    device_offsets.upload(offsets, "weighted offsets upload");
    const std::vector<std::uint8_t> temperature{static_cast<std::uint8_t>(turbid::TurbidStateField::temperature)};
    const auto groups = reduce_turbid_state_device(state.data(), convergence.data(), device_offsets.data(),
                                                   static_cast<std::int32_t>(n), 1, temperature);
    return groups.front().fields.front().moments;
}

}  // namespace vorn::backend
