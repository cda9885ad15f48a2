#include "vulkan/workflow_resources.h"

#include <algorithm>
#include <utility>

#include "turbid/leaf_area_sample.h"
#include "vulkan/recording.h"

namespace vorn::vulkan {

std::vector<JobBinding> turbid_radiation_assemble_table(const Buffer& samples, const Buffer& owner_offsets,
                                                        std::uint64_t n, std::uint64_t owners, std::uint64_t bands,
                                                        const TurbidLeafRrtDeviceResult& rrt,
                                                        const TurbidRadiationResources& resources,
                                                        const TurbidRadiationStateBuffers* state,
                                                        const TurbidRadiationSlotBytes& unpacked_bytes) {
    using Slot = TurbidRadiationResources::Slot;
    const auto& slots = resources.slots;
    const std::uint64_t tally = 4 * bands * n;
    const std::uint64_t optics = 4 * owners * bands;
    std::vector<JobBinding> table{bind("Samples", samples, sizeof(turbid::TurbidLeafAreaSample) * n),
                                  bind("VornOwnerOffsets", owner_offsets, 8 * (owners + 1)),
                                  bind("Top", *rrt.top, tally),
                                  bind("Bottom", *rrt.bottom, tally),
                                  bind("DirectTop", *rrt.direct_top, tally),
                                  bind("DirectBottom", *rrt.direct_bottom, tally),
                                  bind("Sunlit", *rrt.sunlit_probability, 4 * n)};
    // Rows 7 to 15, or the top output in their place for the unpack pass.
    const TurbidRadiationStateBuffers none;
    const TurbidRadiationStateBuffers& s = state != nullptr ? *state : none;
    const auto stage = [&](const char* name, const Buffer* buffer, std::uint64_t bytes) {
        return state != nullptr ? bind(name, *buffer, bytes) : bind(name, *rrt.top, tally);
    };
    const std::uint64_t records = std::max<std::uint64_t>(1, owners * bands);
    table.insert(table.end(),
                 {stage("Reflectance", slots[Slot::kOwnerReflectance].get(), optics),
                  stage("BackReflectance", slots[Slot::kOwnerBackReflectance].get(), optics),
                  stage("Transmittance", slots[Slot::kOwnerTransmittance].get(), optics),
                  stage("Wavelengths", slots[Slot::kWavelengths].get(), 4 * bands),
                  stage("State", s.state, 4 * kTurbidStateBlocks * n),
                  stage("Convergence", s.convergence, 4 * n),
                  stage("DirectSpectrum", s.direct_spectrum, tally),
                  stage("DiffuseSpectrum", s.diffuse_spectrum, tally),
                  stage("Groups", slots[Slot::kGroupRecords].get(), sizeof(VulkanRadiationGroupRecord) * records)});
    const std::pair<const char*, Slot> unpacked_rows[] = {
        {"OwnerMediumIds", Slot::kOwnerMediumIds},
        {"OwnerInstanceIds", Slot::kOwnerInstanceIds},
        {"OwnerActiveOffsets", Slot::kOwnerActiveOffsets},
        {"OwnerActiveMediumIds", Slot::kOwnerActiveMediumIds},
        {"OwnerActiveInstanceIds", Slot::kOwnerActiveInstanceIds},
        {"Positions", Slot::kPositions},
        {"Normals", Slot::kNormals},
        {"MediumIds", Slot::kMediumIds},
        {"InstanceIds", Slot::kInstanceIds},
        {"ActiveOffsets", Slot::kActiveOffsets},
        {"ActiveMediumIds", Slot::kActiveMediumIds},
        {"ActiveInstanceIds", Slot::kActiveInstanceIds}};
    for (const auto& [name, slot] : unpacked_rows) table.push_back(bind(name, *slots[slot], unpacked_bytes[slot]));
    return table;
}

void unpack_turbid_radiation_samples(VulkanContext& context, const ComputePipeline& pipeline, const Buffer& samples,
                                     const Buffer& owner_offsets, std::uint32_t n, std::uint32_t owners,
                                     std::uint32_t bands, const TurbidRadiationResources& resources,
                                     const TurbidRadiationSlotBytes& unpacked_bytes) {
    using Slot = TurbidRadiationResources::Slot;
    const auto& slots = resources.slots;
    const TurbidLeafRrtDeviceResult outputs{slots[Slot::kTop].get(), slots[Slot::kBottom].get(),
                                            slots[Slot::kDirectTop].get(), slots[Slot::kDirectBottom].get(),
                                            slots[Slot::kSunlitProbability].get()};
    const ComputeJob unpack(context, pipeline, "turbid radiation unpack",
                            turbid_radiation_assemble_table(samples, owner_offsets, n, owners, bands, outputs, resources,
                                                            nullptr, unpacked_bytes));
    const TurbidRadiationAssemblePush push{n, owners, bands, 0};
    unpack.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_compute);
}

}  // namespace vorn::vulkan
