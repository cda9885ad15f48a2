#pragma once
// Turbid residency of an OptiX SceneManager: its Turbid stores with their resident buffer tables and
// transactional commits (the shared TurbidResidency over CUDA allocations), the field assembly on
// commit and the device reductions and lookups that read the tables.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "optix/device_memory.h"
#include "optix/scene_packing.h"
#include "resident/turbid_residency.h"

namespace vorn {
class SceneManager;
}

namespace vorn::optix {

// Table buffers: one cudaMalloc allocation each, freed when its last owner (a resident or staged table
// entry) lets go. Failures read "CUDA: <label> - <CUDA error string>".
struct CudaTableAllocator {
    using Buffer = std::shared_ptr<DeviceMemory>;
    static constexpr const char* backend_label = "OptiX";
    static constexpr bool stage_entry_first = true;
    static constexpr const char* staged_physiology_message = "invalid staged device physiology/energy-balance state";

    Buffer allocate(std::uint64_t bytes, const char* label) const;
    void upload(const Buffer& buffer, const void* data, std::uint64_t bytes, const char* label) const;
    void download(const Buffer& buffer, void* data, std::uint64_t bytes, std::uint64_t offset,
                  const char* label) const;
};

using OptixTurbidTables = turbid::TurbidResidency<CudaTableAllocator>;

// The device addresses of a resident domain and of a resident state, for the OptiX resident workflows.
struct ResidentDomainView {
    const turbid::TurbidLeafAreaSample* samples = nullptr;
    const std::uint64_t* owner_offsets = nullptr;
    std::uint32_t sample_count = 0;
    std::uint32_t owner_count = 0;
};

struct ResidentStateView {
    float* state_soa = nullptr;
    std::uint32_t* convergence = nullptr;
    float* direct_spectrum = nullptr;   // null without spectra
    float* diffuse_spectrum = nullptr;  // null without spectra
    std::uint32_t spectral_band_count = 0;
};

// The residency is its tables, with the device work on them: the Turbid functions and workflows use the
// tables' own stores, commits and reports.
class OptixTurbidResidency : public OptixTurbidTables {
public:
    // Fields map the scene's instances to their owners.
    explicit OptixTurbidResidency(const SceneManager& scene);

    OptixTurbidTables& tables() { return *this; }
    const OptixTurbidTables& tables() const { return *this; }

    // New and changed fields upload their host topology; the bins and any spectral source are computed on
    // the device, and the field is mapped to the scene's current instances.
    void commit_turbid_fields(turbid::TurbidFieldTable& staged);

    std::vector<turbid::TurbidGroupAggregate> reduce_resident_turbid_state(const turbid::TurbidStateToken& token,
                                                                          const std::vector<std::uint8_t>& field_ids);
    // All points in one device launch.
    std::vector<turbid::TurbidFieldLookupResult> lookup_resident_field(
        const turbid::TurbidFieldToken& token, const std::vector<turbid::TurbidFieldPointQuery>& queries,
        turbid::TurbidFieldChannel kind);

    // What the scene manager asks of the resident fields for a thermal or SIF-only launch.
    ObservationFieldProvider observation_provider() const;

    // Throws "Resident OptiX TurbidDomain has no device buffers. No fallback was performed." when the
    // domain has no resident entry.
    ResidentDomainView resident_domain_buffers(std::uint64_t domain_id) const;
    // Throws "Resident TurbidState has no device buffers. No fallback was performed." when the state has
    // no resident entry.
    ResidentStateView resident_state_buffers(const turbid::TurbidStateToken& token) const;

private:
    const SceneManager* scene_;
};

// The weighted mean of `values` through the device reduction (one owner, field temperature).
turbid::TurbidMoments test_turbid_weighted_reduction(const std::vector<float>& values,
                                                     const std::vector<float>& weights);

// The scene manager's Turbid residency, made on first use and released with the scene manager.
OptixTurbidResidency& turbid_residency(SceneManager& scene);

}  // namespace vorn::optix
