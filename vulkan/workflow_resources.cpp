#include "vulkan/workflow_resources.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "turbid/leaf_area_sample.h"
#include "vulkan/recording.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"

namespace vorn::vulkan {

// Appends three runs of 7, 9 and 12 rows, giving the 28 bindings in order, so a row inserted or
// moved here shifts those after it. The tracer outputs and the twelve unpacked slots are
// dereferenced on every call and must already be allocated. The optics, wavelengths, group records
// and state buffers are dereferenced only when a state is given.
std::vector<JobBinding> turbid_radiation_assemble_table(const Buffer& samples, const Buffer& owner_offsets,
                                                        std::uint64_t n, std::uint64_t owners, std::uint64_t bands,
                                                        const TurbidLeafRrtDeviceResult& rrt,
                                                        const TurbidRadiationResources& resources,
                                                        const TurbidRadiationStateBuffers* state,
                                                        const TurbidRadiationSlotBytes& unpacked_bytes) {
    using Slot = TurbidRadiationResources::Slot;
    const auto& slots = resources.slots;
    // Four bytes per sample and band in 64-bit arithmetic: 1000 samples with 4 bands take 16000
    // bytes.
    const std::uint64_t tally = 4 * bands * n;
    const std::uint64_t optics = 4 * owners * bands;
    // vulkan::bind, as a row name is a std::string_view, whose namespace would offer std::bind as well.
    std::vector<JobBinding> table{
        bind(turbid_radiation_binding("Samples"), samples, sizeof(turbid::TurbidLeafAreaSample) * n),
        bind(turbid_radiation_binding("VornOwnerOffsets"), owner_offsets, 8 * (owners + 1)),
        bind(turbid_radiation_binding("Top"), *rrt.top, tally),
        bind(turbid_radiation_binding("Bottom"), *rrt.bottom, tally),
        bind(turbid_radiation_binding("DirectTop"), *rrt.direct_top, tally),
        bind(turbid_radiation_binding("DirectBottom"), *rrt.direct_bottom, tally),
        bind(turbid_radiation_binding("Sunlit"), *rrt.sunlit_probability, 4 * n)};
    // Rows 7 to 15, or the top output in their place for the unpack pass.
    const TurbidRadiationStateBuffers none;
    // Lets the row list below read the members of `s` even when the state is null; they are then
    // null pointers that `stage` ignores.
    const TurbidRadiationStateBuffers& s = state != nullptr ? *state : none;
    // Takes a pointer rather than a reference because arguments are evaluated before the choice is
    // made, and in the unpack pass a slot may still be empty.
    const auto stage = [&](std::string_view name, const Buffer* buffer, std::uint64_t bytes) {
        return state != nullptr ? vulkan::bind(name, *buffer, bytes) : vulkan::bind(name, *rrt.top, tally);
    };
    // At least one record, so the bound range is not zero when there are no owners or bands. Three
    // owners with 4 bands give 12 records, or 288 bytes; zero owners give 24.
    const std::uint64_t group_bytes = sizeof(VulkanRadiationGroupRecord) * std::max<std::uint64_t>(1, owners * bands);
    table.insert(table.end(),
                 {stage(turbid_radiation_binding("Reflectance"), slots[Slot::kOwnerReflectance].get(), optics),
                  stage(turbid_radiation_binding("BackReflectance"), slots[Slot::kOwnerBackReflectance].get(), optics),
                  stage(turbid_radiation_binding("Transmittance"), slots[Slot::kOwnerTransmittance].get(), optics),
                  stage(turbid_radiation_binding("Wavelengths"), slots[Slot::kWavelengths].get(), 4 * bands),
                  stage(turbid_radiation_binding("State"), s.state, 4 * kTurbidStateBlocks * n),
                  stage(turbid_radiation_binding("Convergence"), s.convergence, 4 * n),
                  stage(turbid_radiation_binding("DirectSpectrum"), s.direct_spectrum, tally),
                  stage(turbid_radiation_binding("DiffuseSpectrum"), s.diffuse_spectrum, tally),
                  stage(turbid_radiation_binding("Groups"), slots[Slot::kGroupRecords].get(), group_bytes)});
    // Binding order differs from slot order: the owners' tables in slots 12 to 16 come first, then
    // the samples in slots 0 to 6. Each name is therefore paired with its slot explicitly.
    const std::pair<std::string_view, Slot> unpacked_rows[] = {
        {turbid_radiation_binding("OwnerMediumIds"), Slot::kOwnerMediumIds},
        {turbid_radiation_binding("OwnerInstanceIds"), Slot::kOwnerInstanceIds},
        {turbid_radiation_binding("OwnerActiveOffsets"), Slot::kOwnerActiveOffsets},
        {turbid_radiation_binding("OwnerActiveMediumIds"), Slot::kOwnerActiveMediumIds},
        {turbid_radiation_binding("OwnerActiveInstanceIds"), Slot::kOwnerActiveInstanceIds},
        {turbid_radiation_binding("Positions"), Slot::kPositions},
        {turbid_radiation_binding("Normals"), Slot::kNormals},
        {turbid_radiation_binding("MediumIds"), Slot::kMediumIds},
        {turbid_radiation_binding("InstanceIds"), Slot::kInstanceIds},
        {turbid_radiation_binding("ActiveOffsets"), Slot::kActiveOffsets},
        {turbid_radiation_binding("ActiveMediumIds"), Slot::kActiveMediumIds},
        {turbid_radiation_binding("ActiveInstanceIds"), Slot::kActiveInstanceIds}};
    for (const auto& [name, slot] : unpacked_rows) {
        // The same index picks the buffer and its byte count, so the caller must fill
        // `unpacked_bytes` by slot, not by row.
        table.push_back(vulkan::bind(name, *slots[slot], unpacked_bytes[slot]));
    }
    return table;
}

void unpack_turbid_radiation_samples(VulkanContext& context, const ComputePipeline& pipeline, const Buffer& samples,
                                     const Buffer& owner_offsets, std::uint32_t n, std::uint32_t owners,
                                     std::uint32_t bands, const TurbidRadiationResources& resources,
                                     const TurbidRadiationSlotBytes& unpacked_bytes) {
    using Slot = TurbidRadiationResources::Slot;
    const auto& slots = resources.slots;
    // Initialized by position with members of one type, so a swapped pair would compile and
    // silently bind the wrong output.
    const TurbidLeafRrtDeviceResult outputs{slots[Slot::kTop].get(), slots[Slot::kBottom].get(),
                                            slots[Slot::kDirectTop].get(), slots[Slot::kDirectBottom].get(),
                                            slots[Slot::kSunlitProbability].get()};
    const ComputeJob unpack(context, pipeline, "turbid radiation unpack",
                            turbid_radiation_assemble_table(samples, owner_offsets, n, owners, bands, outputs, resources,
                                                            nullptr, unpacked_bytes));
    // The last field selects phase 0, the unpacking. The counts must match those that sized the
    // table.
    const TurbidRadiationAssemblePush push{n, owners, bands, 0};
    unpack.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_compute);
}

}  // namespace vorn::vulkan
