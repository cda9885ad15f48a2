/*
 * Carries out the CUDA side of a scene's Turbid tables: it allocates and copies their buffers,
 * runs the kernels over them and hands out raw device addresses. Callers come in through
 * turbid_residency, which makes the scene's context current and builds the residency on first use.
 * Commit, reduction and lookup each pair the shared tables with a stateless CudaTurbidKernels
 * object, whose methods turn buffer handles into typed device pointers for the backend functions.
 * The residency borrows the scene and the observation provider borrows the residency, so the scene
 * manager has to outlive both.
 */
#include "resident/optix_turbid_residency.h"

#include <limits>
#include <stdexcept>

#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"
#include "optix/turbid_state_device.h"
#include "resident/optix_turbid_commit.h"
#include "resident/turbid_field_device.h"

#if VORN_HAS_CUDA
#include <cuda_runtime_api.h>

#include "optix/checks.h"
#endif

namespace vorn::optix {

namespace {

// Counts the turbid_state kernels take as 32-bit signed values.
std::int32_t optix_kernel_count(std::uint64_t n) {
    // The test comes before the cast: 2147483647 passes, while 2147483648 throws instead of
    // turning into a negative count.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::overflow_error("OptiX Turbid state reduction exceeds 32-bit device indexing");
    }
    return static_cast<std::int32_t>(n);
}

// An empty handle gives null, so an absent array can be passed like any other. The result is a
// device address that host code may hand on but not dereference, and it does not keep the buffer
// alive. T is taken on trust from the call, so it has to match what was uploaded.
template <typename T>
T* address(const CudaTableAllocator::Buffer& buffer) {
    return buffer ? reinterpret_cast<T*>(buffer->pointer()) : nullptr;
}

// The CUDA kernels of the resident tables.
struct CudaTurbidKernels {
    using Buffer = CudaTableAllocator::Buffer;

    // Only the bins are passed as writable; samples, state, offsets, cells and bounds go in as
    // const. The counts are already 32-bit here, so no range check is needed as in reduce.
    void assemble_field(const Buffer& samples, const Buffer& state, const Buffer& owner_offsets, const Buffer& cells,
                        const Buffer& bounds, const Buffer& bins, std::uint32_t sample_count, std::uint32_t owner_count,
                        std::uint32_t cell_count, const std::uint8_t channels[3]) const {
        backend::assemble_turbid_field(address<const turbid::TurbidLeafAreaSample>(samples), address<const float>(state),
                                       address<const std::uint64_t>(owner_offsets),
                                       address<const backend::DeviceTurbidFieldCell>(cells),
                                       address<const backend::DeviceTurbidFieldBounds>(bounds),
                                       address<backend::DeviceTurbidFieldBin>(bins), sample_count, owner_count,
                                       cell_count, channels);
    }

    // Takes the same topology as assemble_field plus the direct and diffuse spectra. Bins, front
    // and back are passed as writable, while the wavelengths and optical spectra stay in host
    // vectors and are handed to the backend as they are.
    void assemble_observation(const Buffer& samples, const Buffer& state, const Buffer& direct, const Buffer& diffuse,
                              const Buffer& owner_offsets, const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                              const Buffer& front, const Buffer& back, std::uint32_t sample_count,
                              std::uint32_t owner_count, std::uint32_t cell_count, std::uint8_t kind,
                              const std::vector<float>& wavelengths, const std::vector<float>& emissivity,
                              const std::vector<float>& excitation, const std::vector<float>& forward,
                              const std::vector<float>& backward) const {
        backend::assemble_turbid_observation_spectra(
            address<const turbid::TurbidLeafAreaSample>(samples), address<const float>(state),
            address<const float>(direct), address<const float>(diffuse), address<const std::uint64_t>(owner_offsets),
            address<const backend::DeviceTurbidFieldCell>(cells), address<const backend::DeviceTurbidFieldBounds>(bounds),
            address<const backend::DeviceTurbidFieldBin>(bins), address<float>(front), address<float>(back),
            sample_count, owner_count, cell_count, kind, wavelengths, emissivity, excitation, forward, backward);
    }

    // Each table goes in as const, so a lookup leaves the resident field unchanged; the answers
    // come back in host memory.
    std::vector<turbid::TurbidFieldLookupResult> lookup(const Buffer& cells, const Buffer& bounds, const Buffer& bins,
                                                        std::uint32_t owner_count, std::uint32_t cell_count,
                                                        const std::vector<backend::DevicePointQuery>& queries,
                                                        std::uint8_t kind) const {
        return backend::lookup_turbid_field_device(address<const backend::DeviceTurbidFieldCell>(cells),
                                                   address<const backend::DeviceTurbidFieldBounds>(bounds),
                                                   address<const backend::DeviceTurbidFieldBin>(bins), owner_count,
                                                   cell_count, queries, kind);
    }

    // Both counts arrive as 64-bit values and are narrowed with a check, so an oversized state
    // throws before the backend is called.
    std::vector<turbid::TurbidGroupAggregate> reduce(const Buffer& state, const Buffer& convergence,
                                                     const Buffer& owner_offsets, std::uint64_t sample_count,
                                                     std::uint64_t owner_count,
                                                     const std::vector<std::uint8_t>& fields) const {
        return backend::reduce_turbid_state_device(address<const float>(state), address<const std::uint32_t>(convergence),
                                                   address<const std::uint64_t>(owner_offsets),
                                                   optix_kernel_count(sample_count), optix_kernel_count(owner_count),
                                                   fields);
    }
};

}  // namespace

CudaTableAllocator::Buffer CudaTableAllocator::allocate(std::uint64_t bytes, const char* label) const {
    // The handle is returned only once the allocation call has come back, so a throw there leaves
    // the caller without a half-made buffer.
    auto buffer = std::make_shared<DeviceMemory>();
    buffer->allocate(bytes, label);
    return buffer;
}

void CudaTableAllocator::upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* label) const {
    buffer->upload(data, bytes, label);
}

void CudaTableAllocator::download(const Buffer& buffer, void* data, std::uint64_t bytes, std::uint64_t offset,
                                  const char* label) const {
#if VORN_HAS_CUDA
    // The offset is in bytes, hence the char pointer: offset 16 with 8 bytes copies bytes 16 to
    // 23. The caller keeps offset plus bytes within the allocation.
    const auto* source = reinterpret_cast<const char*>(buffer->pointer()) + offset;
    // A device-to-host cudaMemcpy returns after the copy is complete, so data can be read as soon
    // as this line has passed.
    cuda_check(cudaMemcpy(data, source, bytes, cudaMemcpyDeviceToHost), label);
#else
    (void)buffer;
    (void)data;
    (void)bytes;
    (void)offset;
    throw std::runtime_error(std::string("CUDA: ") + label + " - this module was built without CUDA");
#endif
}

OptixTurbidResidency::OptixTurbidResidency(const SceneManager& scene)
    : OptixTurbidTables(CudaTableAllocator{}), scene_(&scene) {}

// Both callbacks capture this, so the provider must not be used after the residency is gone. They
// read the tables at the time of each call, so fields committed later are seen without installing
// a new provider.
ObservationFieldProvider OptixTurbidResidency::observation_provider() const {
    ObservationFieldProvider provider;
    provider.applicable = [this](std::uint8_t mode) {
        return applicable_observation_fields(tables(), mode, [](const CudaTableAllocator::Buffer& buffer) {
            return buffer ? reinterpret_cast<const void*>(buffer->pointer()) : nullptr;
        });
    };
    provider.host_copy = [this](const ObservationFieldRef& field) { return observation_field_host(tables(), field); };
    return provider;
}

void OptixTurbidResidency::commit_turbid_fields(turbid::TurbidFieldTable& staged) {
    CudaTurbidKernels kernels;
    OptixFieldAssembler<CudaTurbidKernels> assembler{kernels};
    // Going through tables() picks the base class method, which this method of the same name
    // hides; a plain call would not reach it. The instance count is read anew on each commit, so
    // it follows changes to the scene.
    tables().commit_turbid_fields(staged, static_cast<std::uint32_t>(scene_->description().num_instances()), assembler);
}

std::vector<turbid::TurbidGroupAggregate> OptixTurbidResidency::reduce_resident_turbid_state(
    const turbid::TurbidStateToken& token, const std::vector<std::uint8_t>& field_ids) {
    CudaTurbidKernels kernels;
    // The namespace qualifier is needed: unqualified, the name would find this member function
    // instead of the free function that takes the tables and kernels.
    return optix::reduce_resident_turbid_state(tables(), kernels, token, field_ids);
}

std::vector<turbid::TurbidFieldLookupResult> OptixTurbidResidency::lookup_resident_field(
    const turbid::TurbidFieldToken& token, const std::vector<turbid::TurbidFieldPointQuery>& queries,
    turbid::TurbidFieldChannel kind) {
    CudaTurbidKernels kernels;
    // Qualified for the same reason as the reduction above.
    return optix::lookup_resident_field(tables(), kernels, token, queries, kind);
}

// Joins two sources: the addresses come from the device table, the counts from the host
// description of the same domain. The view holds plain pointers, so it is good only while the
// table entry keeps its buffers.
ResidentDomainView OptixTurbidResidency::resident_domain_buffers(std::uint64_t domain_id) const {
    const turbid::TurbidDomain& domain = tables().turbid_domains().domain_by_id(domain_id);
    const auto entry = tables().domain_table().find(domain_id);
    // An entry lacking either buffer is treated like no entry, so a returned view always comes
    // from two filled handles.
    if (entry == tables().domain_table().end() || !entry->second.samples || !entry->second.owner_offsets) {
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    }
    ResidentDomainView view;
    view.samples = address<const turbid::TurbidLeafAreaSample>(entry->second.samples);
    view.owner_offsets = address<const std::uint64_t>(entry->second.owner_offsets);
    view.sample_count = optix_device_count(domain.samples.samples.size());
    view.owner_count = optix_device_count(domain.samples.owners.size());
    return view;
}

ResidentStateView OptixTurbidResidency::resident_state_buffers(const turbid::TurbidStateToken& token) const {
    // The result is dropped, so the call matters for its own checks on the token. The search below
    // goes by state_id alone and would not notice a mismatch elsewhere in it.
    tables().turbid_states().resolve(token, tables().turbid_domains());
    const auto entry = tables().state_table().find(token.state_id);
    if (entry == tables().state_table().end()) {
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    }
    const auto& e = entry->second;
    // Filled by position, so this order must follow the members of ResidentStateView. Three of the
    // pointers are float*, and swapping them would still compile. Unlike the domain view, these
    // addresses are writable.
    return {address<float>(e.state_soa), address<std::uint32_t>(e.convergence), address<float>(e.direct_spectrum),
            address<float>(e.diffuse_spectrum), e.spectral_band_count};
}

turbid::TurbidMoments test_turbid_weighted_reduction(const std::vector<float>& values,
                                                     const std::vector<float>& weights) {
    return backend::test_turbid_weighted_reduction_device(values, weights);
}

OptixTurbidResidency& turbid_residency(SceneManager& scene) {
    // every Turbid function and resident workflow of the scene starts here
    scene.context().make_current();
    // A reference to the scene manager's own slot, so the assignment below is what later calls
    // find.
    std::shared_ptr<void>& slot = scene.turbid_residency_slot();
    if (!slot) {
        auto residency = std::make_shared<OptixTurbidResidency>(scene);
        // the scene manager owns the residency, so the provider never outlives what it reads
        scene.set_observation_provider(residency->observation_provider());
        // Filled last, so a throw in the steps above leaves the slot empty and the next call
        // starts again. Moving the handle does not move the object, so the address captured by the
        // provider stays valid.
        slot = std::move(residency);
    }
    // The slot has lost the type, so this cast holds only as long as nothing but an
    // OptixTurbidResidency is ever stored there.
    return *static_cast<OptixTurbidResidency*>(slot.get());
}

}  // namespace vorn::optix
