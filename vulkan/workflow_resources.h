#pragma once
// Device buffers that a traced workflow keeps in its scene manager between calls: created empty on the
// first call, grown on demand, released with the scene manager.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vulkan/buffer.h"
#include "vulkan/compute_job.h"

namespace vorn::vulkan {

class VulkanContext;

// Backward optical images: 0 to 5 the scene records (vertices, normals, triangles, mesh ranges,
// instances, materials), 6 the spectral buffer, 7 the radiance accumulator, 8 its read-back copy, 9 the
// parameter block, 10 the instance first primitives, 11 and 12 the primitive temperatures and SIF
// spectra, 13 and 14 the media and material medium ids, 15 to 18 the instance Turbid thermal state, 19
// the instance SIF spectra, 20 to 23 the requested outputs (error scratch, squared deviations, event and
// scattering-order planes), 24 the solid-instance bytes, 25 the instance placements.
struct OpticalResources {
    static constexpr std::size_t kSlots = 26;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Element energy-balance transport: 0 primitives, 1 instance primitive offsets, 2 temperatures,
// 3 emissivities, 4 albedos, 5 sun irradiance, 6 sky radiance, 7 directional sky, 8 reflectance,
// 9 back reflectance, 10 transmittance, 11 top, 12 bottom, 13 sunlit fraction.
struct EnergyBalanceResources {
    static constexpr std::size_t kSlots = 14;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Turbid leaf reverse ray tracing: 0 to 9 the scene tables, 10 to 16 the samples, 17 to 19 the medium
// optics, 20 to 22 sun and sky, 23 and 24 the instance longwave inputs, 25 and 26 the primitive ones,
// 27 to 31 the outputs.
struct TurbidLeafRrtResources {
    static constexpr std::size_t kSlots = 32;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Resident Turbid radiation, shared by the resident leaf reverse ray tracing and the radiation workflow:
// 0 to 6 the samples unpacked on the device (positions, normals, medium ids, instance ids, active
// offsets, expanded active medium and instance ids), 7 to 11 the leaf RRT outputs (top, bottom,
// direct top, direct bottom, sunlit probability), 12 to 16 the owners' medium tables (transport medium
// and instance ids, active offsets, active medium and instance ids), 17 to 19 the owners' optics,
// 20 the wavelengths, 28 the group records; 21 to 27 are not used.
struct TurbidRadiationResources {
    enum Slot : std::size_t {
        kPositions,
        kNormals,
        kMediumIds,
        kInstanceIds,
        kActiveOffsets,
        kActiveMediumIds,
        kActiveInstanceIds,
        kTop,
        kBottom,
        kDirectTop,
        kDirectBottom,
        kSunlitProbability,
        kOwnerMediumIds,
        kOwnerInstanceIds,
        kOwnerActiveOffsets,
        kOwnerActiveMediumIds,
        kOwnerActiveInstanceIds,
        kOwnerReflectance,
        kOwnerBackReflectance,
        kOwnerTransmittance,
        kWavelengths,
        kGroupRecords = 28,
    };
    static constexpr std::size_t kSlots = 29;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// The 16-byte push block of turbid_radiation_assemble.spv. Phase 0 unpacks the resident samples and the
// owners' medium tables, phase 1 assembles the radiation state of each sample, phase 2 reduces the
// per-(owner, band) group means.
struct TurbidRadiationAssemblePush {
    std::uint32_t n;
    std::uint32_t owners;
    std::uint32_t n_bands;
    std::uint32_t phase;
};
static_assert(sizeof(TurbidRadiationAssemblePush) ==
              workflow_push_constant_bytes(WorkflowPipeline::turbid_radiation_assemble));

// Where a resident leaf reverse ray tracing left its five outputs: slots 7 to 11 of the caller's
// TurbidRadiationResources, valid until the next call that uses those resources.
struct TurbidLeafRrtDeviceResult {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    Buffer* direct_top = nullptr;
    Buffer* direct_bottom = nullptr;
    Buffer* sunlit_probability = nullptr;
};

// 24 bytes per (owner, band), at owner x bands + band: what phase 2 of turbid_radiation_assemble.spv writes.
struct VulkanRadiationGroupRecord {
    float leaf_area;
    float p_sun;
    float absorbed_sw_direct;
    float absorbed_sw_diffuse;
    std::uint32_t support;
    std::uint32_t unused;
};
static_assert(sizeof(VulkanRadiationGroupRecord) == 24, "turbid_radiation_assemble.spv writes 24-byte groups");

// A resident Turbid state of n samples is this many blocks of n floats.
inline constexpr std::uint64_t kTurbidStateBlocks = 30;

// The radiation state that phases 1 and 2 of turbid_radiation_assemble.spv write and read (State,
// Convergence, DirectSpectrum, DiffuseSpectrum): the state blocks, n convergence words, the sample-major
// absorbed direct and diffuse spectra.
struct TurbidRadiationStateBuffers {
    const Buffer* state = nullptr;
    const Buffer* convergence = nullptr;
    const Buffer* direct_spectrum = nullptr;
    const Buffer* diffuse_spectrum = nullptr;
};

// Bytes of each TurbidRadiationResources slot as a table binds it.
using TurbidRadiationSlotBytes = std::array<std::uint64_t, TurbidRadiationResources::kSlots>;

// The binding table of turbid_radiation_assemble.spv over n samples, `owners` owners and `bands` bands:
// 0 and 1 the resident sample records and owner offsets, 2 to 6 the tracer's outputs `rrt`, 7 to 10 the
// owners' optics and the wavelengths, 11 to 14 `state`, 15 the group records, 16 to 27 the owners' medium
// tables and the unpacked samples; the optics, wavelengths, group records, medium tables and unpacked
// samples are the slots of `resources`, those of 16 to 27 over their first unpacked_bytes[slot]. Without
// `state` (the unpack pass, which touches none of rows 2 to 15) the top output stands in for rows 7 to 15.
std::vector<JobBinding> turbid_radiation_assemble_table(const Buffer& samples, const Buffer& owner_offsets,
                                                        std::uint64_t n, std::uint64_t owners, std::uint64_t bands,
                                                        const TurbidLeafRrtDeviceResult& rrt,
                                                        const TurbidRadiationResources& resources,
                                                        const TurbidRadiationStateBuffers* state,
                                                        const TurbidRadiationSlotBytes& unpacked_bytes);

// Phase 0 of turbid_radiation_assemble.spv, run once before the tracer reads what it writes: the resident
// samples and the owners' medium tables of `resources` unpacked into its slots 0 to 6, each bound over its
// first unpacked_bytes[slot]. The writes are visible to later compute work.
void unpack_turbid_radiation_samples(VulkanContext& context, const ComputePipeline& pipeline, const Buffer& samples,
                                     const Buffer& owner_offsets, std::uint32_t n, std::uint32_t owners,
                                     std::uint32_t bands, const TurbidRadiationResources& resources,
                                     const TurbidRadiationSlotBytes& unpacked_bytes);

// Resident static physiology: 0 owner records, 1 co2, 2 relative humidity.
struct TurbidPhysiologyResources {
    static constexpr std::size_t kSlots = 3;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Resident Turbid energy balance: 0 owner records, 1 absorbed longwave, 2 and 3 the longwave at the top
// and bottom face, 6 and 7 the sunlit and shaded temperatures, 8 the per-instance longwave source,
// 9 the per-sample temperature change, 10 the largest change, 11 the all-converged flag; 4 and 5 are
// not used.
struct TurbidEnergyBalanceResources {
    static constexpr std::size_t kSlots = 12;
    std::array<std::unique_ptr<Buffer>, kSlots> slots;
};

// Where an energy-balance transport left its results when they stay on the device: its top and bottom
// outputs and the temperature and emissivity buffers it bound. Valid until the next transport of the
// same scene manager.
struct EnergyBalanceDeviceOutputs {
    Buffer* top = nullptr;
    Buffer* bottom = nullptr;
    const Buffer* temperatures = nullptr;
    const Buffer* emissivities = nullptr;
};

// What the shortwave of an energy-balance transport follows at the surface a ray meets: the random walk
// of the multiband engine, or the one reflection of the single-band engine (the surface reflects the
// whole isotropic sky and, when it sees it, the sun).
enum class ElementShortwaveRule : std::uint32_t { random_walk = 0, one_reflection = 1 };

}  // namespace vorn::vulkan
