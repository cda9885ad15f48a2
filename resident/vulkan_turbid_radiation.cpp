// Resident Turbid radiation on Vulkan: the leaf reverse ray tracing of the domain's resident samples, then
// the radiation-stage state assembled and the groups reduced on the device.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/buffer_checks.h"
#include "module/process_contracts.h"
#include "resident/vulkan_turbid_processes.h"
#include "resident/vulkan_turbid_residency.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_radiation_media.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/turbid_radiation_assemble_bindings.h"

namespace vorn::vulkan {

namespace {

using RadiationSlot = TurbidRadiationResources::Slot;
// Stride of one sample in the resident buffer; both the capacity check and the storage-range check
// multiply it by the sample count.
constexpr std::uint64_t kSampleBytes = sizeof(turbid::TurbidLeafAreaSample);

// The programs index samples, (sample, band) pairs, state blocks and (owner, band) groups with 32-bit words.
void require_device_words(std::uint64_t n, std::uint64_t owners, std::uint64_t bands) {
    // The block test divides the limit instead of multiplying n, so that test can't wrap: with 30
    // blocks the largest n is 4294967295 / 30 = 143165576. The products with bands are plain
    // 64-bit multiplications, which is why the caller runs its checked product first. The owners +
    // 1 term covers the offsets array, which has one more entry than there are owners.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (n > limit / kTurbidStateBlocks || n * bands > limit || owners * bands > limit || owners + 1 > limit) {
        throw std::overflow_error("Vulkan resident Turbid radiation exceeds 32-bit device indexing");
    }
}

// The buffers phases 1 and 2 read and write hold what the domain's n samples, `owners` owners and `bands`
// bands make them touch, and the tracing that ran before left its unpacked samples and owner tables.
void require_radiation_buffers(const TurbidRadiationResources& holder, const Buffer& samples,
                               const Buffer& owner_offsets, const TurbidLeafRrtDeviceResult& rrt,
                               const ResidentRadiationResult& out, std::uint64_t n, std::uint64_t owners,
                               std::uint64_t bands) {
    const std::uint64_t cells = n * bands;
    // Four tracer outputs hold one float per (sample, band) pair, while the sunlit probability has
    // one float per sample. For 1000 samples and 3 bands that means 12000 bytes for each of the
    // four and 4000 for the last. The order here must match output_bytes, since the loop pairs
    // them by index.
    const Buffer* outputs[5] = {rrt.top, rrt.bottom, rrt.direct_top, rrt.direct_bottom, rrt.sunlit_probability};
    const std::uint64_t output_bytes[5] = {4 * cells, 4 * cells, 4 * cells, 4 * cells, 4 * n};
    for (std::size_t k = 0; k < 5; ++k) {
        // A buffer larger than needed passes, so capacity left from a bigger domain is accepted;
        // only a null or short one throws.
        if (outputs[k] == nullptr || outputs[k]->size() < output_bytes[k]) {
            throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
        }
    }
    // For 1000 samples and 3 bands: 120000 bytes of state blocks, 4000 of convergence words and
    // 12000 for each spectrum.
    const std::uint64_t state_bytes[4] = {4 * kTurbidStateBlocks * n, 4 * n, 4 * cells, 4 * cells};
    const Buffer* state[4] = {out.state_soa.get(), out.convergence.get(), out.direct_spectrum.get(),
                              out.diffuse_spectrum.get()};
    for (std::size_t k = 0; k < 4; ++k) {
        if (state[k] == nullptr || state[k]->size() < state_bytes[k]) {
            throw std::logic_error("Vulkan resident radiation state buffers are smaller than the domain");
        }
    }
    // Offsets take 8 bytes each, and the extra entry closes the last owner's sample range.
    if (samples.size() < kSampleBytes * n || owner_offsets.size() < 8 * (owners + 1)) {
        throw std::invalid_argument("Vulkan resident Turbid sample buffers are smaller than their counts");
    }
    // The tracing unpacked the samples (phase 0) into slots 0 to 6 and left the owners' medium tables in
    // slots 12 to 16; phases 1 and 2 read neither, but the set binds them.
    for (std::size_t slot = RadiationSlot::kPositions; slot <= RadiationSlot::kOwnerActiveInstanceIds; ++slot) {
        // The tracer's output slots are skipped because those buffers were already checked through
        // the pointers in rrt.
        if (slot >= RadiationSlot::kTop && slot <= RadiationSlot::kSunlitProbability) continue;
        if (!holder.slots[slot]) throw std::logic_error("Vulkan resident radiation runs after its leaf reverse ray tracing");
    }
}

// The owners' groups in owner order from the device's records, one per (owner, band).
std::vector<turbid::TurbidRadiationGroup> radiation_groups(const turbid::TurbidSampleSet& set,
                                                           const std::vector<VulkanRadiationGroupRecord>& device_groups,
                                                           std::uint64_t bands) {
    const std::uint64_t owners = set.owners.size();
    std::vector<turbid::TurbidRadiationGroup> result(owners);
    for (std::uint64_t o = 0; o < owners; ++o) {
        turbid::TurbidRadiationGroup& g = result[o];
        g.instance_id = set.owners[o].instance_id;
        g.component_id = set.owners[o].component_id;
        // Without bands the device list holds just its one padding record, so nothing may be read
        // from it; the group keeps its ids and its default values.
        if (bands == 0) continue;
        // Leaf area, sunlit fraction and support are held once per group, so they come from the
        // owner's band 0 record; only the absorbed terms are gathered band by band.
        const VulkanRadiationGroupRecord& first = device_groups[o * bands];
        g.leaf_area = first.leaf_area;
        g.p_sun = first.p_sun;
        g.support = first.support;
        g.absorbed_sw_direct.resize(bands);
        g.absorbed_sw_diffuse.resize(bands);
        for (std::uint64_t b = 0; b < bands; ++b) {
            // Records are owner-major: with 3 bands, owner 2 and band 1 read record 2 * 3 + 1 = 7.
            g.absorbed_sw_direct[b] = device_groups[o * bands + b].absorbed_sw_direct;
            g.absorbed_sw_diffuse[b] = device_groups[o * bands + b].absorbed_sw_diffuse;
        }
    }
    return result;
}

}  // namespace

SharedBuffer make_state_buffer(VulkanContext& context, std::uint64_t bytes, bool state_blocks) {
    const VkBufferUsageFlags usage = state_blocks ? kGrowUsage : VkBufferUsageFlags{VK_BUFFER_USAGE_STORAGE_BUFFER_BIT};
    // Vulkan doesn't allow a buffer of size zero, so an empty domain or a run without bands still
    // gets 4 bytes to bind.
    return std::make_shared<Buffer>(&context, std::max<std::uint64_t>(4, bytes), usage, kHostMemory, kSharedMemory);
}

// The fill needs a buffer made with transfer usage, so pass only those created with state_blocks
// set. It also relies on a size that is a multiple of 4, which the state blocks meet because they
// are whole floats.
void clear_state_buffer(VulkanContext& context, const Buffer& buffer) {
    context.immediate_submit([&](VkCommandBuffer commands) {
        vkCmdFillBuffer(commands, buffer.handle(), 0, buffer.size(), 0);
        record_memory_barrier(commands, BarrierKind::transfer_to_compute);
    });
}

// The multiplications wrap modulo 2^64 by design. Each step is reversible, so different 64-bit
// seeds stay distinct until the last line folds them to 32 bits, where two may meet. A seed of 0
// passes through every step unchanged and gives ray seed 0.
std::uint32_t turbid_ray_seed(std::uint64_t s) {
    s ^= s >> 30;
    s *= 0xbf58476d1ce4e5b9ull;
    s ^= s >> 27;
    s *= 0x94d049bb133111ebull;
    s ^= s >> 31;
    return static_cast<std::uint32_t>(s >> 32) ^ static_cast<std::uint32_t>(s);
}

// Must follow the leaf tracing on the same holder. It checks every size first, uploads the
// contract's optics, runs phase 1 over the samples and phase 2 over the (owner, band) groups, then
// reads the group records back. The state itself stays on the device.
std::vector<turbid::TurbidRadiationGroup> assemble_turbid_radiation_device(
    VulkanSceneManager& scene, TurbidRadiationResources& holder, const Buffer& samples, const Buffer& owner_offsets,
    const TurbidLeafRrtDeviceResult& rrt, const turbid::TurbidDomain& domain,
    const turbid::TurbidRadiationContract& contract, const ResidentRadiationResult& out) {
    VulkanContext& context = scene.context();
    const turbid::TurbidSampleSet& set = domain.samples;
    const std::uint64_t n = set.samples.size();
    const std::uint64_t owners = set.owners.size();
    const std::uint64_t bands = contract.band_count;
    require_device_words(n, owners, bands);
    // The uploads below read owners * bands floats from each optics array, so the contract's
    // counts have to agree with the domain before its pointers are used.
    if (contract.owner_count != owners || contract.optics_count != owners * bands) {
        throw std::invalid_argument("Turbid radiation owners must match domain components");
    }
    // At least one record, so that the group buffer and the host vector are never empty, even with
    // no owners or no bands.
    const std::uint64_t records = std::max<std::uint64_t>(1, owners * bands);
    require_radiation_buffers(holder, samples, owner_offsets, rrt, out, n, owners, bands);
    const std::uint64_t optics_bytes = 4 * owners * bands;
    const std::uint64_t group_bytes = sizeof(VulkanRadiationGroupRecord) * records;
    // Passing the 32-bit index test isn't enough: each bound array must also fit the device's
    // storage-buffer range, which is counted in bytes.
    const std::uint64_t sizes[] = {kSampleBytes * n, 8 * (owners + 1), optics_bytes, 4 * bands, group_bytes,
                                   4 * kTurbidStateBlocks * n, 4 * n * bands};
    require_storage_ranges(context, sizes, "Vulkan resident radiation arrays exceed the device's storage-buffer range");

    auto& slots = holder.slots;
    // Slots persist in the holder between runs, so each must have room for this run's data before
    // the upload writes into it.
    ensure_buffer_capacity(slots[RadiationSlot::kOwnerReflectance], &context, optics_bytes);
    ensure_buffer_capacity(slots[RadiationSlot::kOwnerBackReflectance], &context, optics_bytes);
    ensure_buffer_capacity(slots[RadiationSlot::kOwnerTransmittance], &context, optics_bytes);
    ensure_buffer_capacity(slots[RadiationSlot::kWavelengths], &context, 4 * bands);
    ensure_buffer_capacity(slots[RadiationSlot::kGroupRecords], &context, group_bytes);
    slots[RadiationSlot::kOwnerReflectance]->upload(contract.reflectance.data, optics_bytes);
    slots[RadiationSlot::kOwnerBackReflectance]->upload(contract.back_reflectance.data, optics_bytes);
    slots[RadiationSlot::kOwnerTransmittance]->upload(contract.transmittance.data, optics_bytes);
    slots[RadiationSlot::kWavelengths]->upload(contract.wavelengths.data, 4 * bands);

    TurbidRadiationSlotBytes unpacked_bytes{};
    // Sizes are taken after the slots above have grown; an empty slot keeps 0 bytes.
    for (std::size_t slot = 0; slot < TurbidRadiationResources::kSlots; ++slot) {
        if (slots[slot]) unpacked_bytes[slot] = slots[slot]->size();
    }
    const TurbidRadiationStateBuffers state_rows{out.state_soa.get(), out.convergence.get(),
                                                 out.direct_spectrum.get(), out.diffuse_spectrum.get()};
    const ComputeJob job(context, scene.workflow_pipeline(WorkflowPipeline::turbid_radiation_assemble, kTurbidRadiationAssembleBindings),
                         "turbid radiation assemble",
                         turbid_radiation_assemble_table(samples, owner_offsets, n, owners, bands, rrt, holder,
                                                         &state_rows, unpacked_bytes));
    // Phase p uses entry p - 1: phase 1 covers the n samples, phase 2 the owners * bands groups.
    const SplitDispatch groups[2] = {element_groups(n), element_groups(owners * bands)};
    // Phases 1 and 2 in one submission; the first's writes are visible to the second and, after the
    // second, to the host.
    context.immediate_submit([&](VkCommandBuffer commands) {
        for (std::uint32_t phase = 1; phase <= 2; ++phase) {
            const TurbidRadiationAssemblePush push{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
                                                   static_cast<std::uint32_t>(bands), phase};
            job.record(commands, groups[phase - 1], push_bytes(push));
            // Without the first barrier phase 2 could reduce state that phase 1 hasn't finished
            // writing. The second makes the records visible to the download below and the state to
            // later compute passes.
            record_memory_barrier(commands, phase == 2 ? BarrierKind::compute_to_host_and_compute_rw
                                                       : BarrierKind::compute_to_compute);
        }
    });

    // When owners * bands is 0 this still downloads one record, which radiation_groups ignores.
    std::vector<VulkanRadiationGroupRecord> device_groups(records);
    slots[RadiationSlot::kGroupRecords]->download(device_groups.data(), group_bytes);
    return radiation_groups(set, device_groups, bands);
}

// Checks and the domain lookup come first, then the tracing, then the staged state and its
// buffers, and last the assembly that fills them.
void run_turbid_radiation(VulkanSceneManager& scene, ResidentRadiationResult& out, const turbid::TurbidDomain& domain,
                          const turbid::TurbidRadiationContract& contract) {
    const std::int32_t n_media = scene.description().num_optical_turbid_media();
    if (!scene.is_built() || n_media <= 0) {
        throw std::runtime_error("Vulkan Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    const std::uint64_t bands = contract.band_count;
    // Has to precede require_device_words, whose own n * bands could wrap for extreme counts and
    // look small.
    checked_extent_product({n, bands}, "Vulkan resident radiation spectrum");
    const turbid::TurbidRadiationMedia media =
        turbid::assemble_radiation_media(domain, contract, static_cast<std::uint64_t>(n_media));
    // The limit is the largest signed 32-bit value.
    if (media.expanded_active_count > 2147483647ull) {
        throw std::overflow_error("Vulkan radiation expanded active media exceeds device index");
    }
    require_device_words(n, owners, bands);
    turbid::require_domain_owner_offsets(domain);
    // The tracer takes 32 bands at most and counts rays and bounces in signed 32 bits.
    require_device_index(contract.rays_per_sample, "Turbid radiation rays per sample");
    require_device_index(contract.max_depth, "Turbid radiation depth");
    // Taken by reference, so a holder made here stays with the scene and its buffers serve the
    // next run.
    std::unique_ptr<TurbidRadiationResources>& holder = scene.turbid_radiation_resources();
    if (!holder) holder = std::make_unique<TurbidRadiationResources>();

    VulkanTurbidResidency& residency = turbid_residency(scene);
    const auto entry = residency.tables().domain_table().find(domain.domain_id);
    if (entry == residency.tables().domain_table().end() || !entry->second.samples || !entry->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device buffers. No fallback was performed.");
    }
    // Both references point into buffers held by the residency's domain table, so that entry must
    // stay in place until the assembly returns.
    const Buffer& samples = *entry->second.samples;
    const Buffer& owner_offsets = *entry->second.owner_offsets;
    const std::uint32_t seed = turbid_ray_seed(contract.seed);
    const std::vector<float> sun(contract.direct_irradiance.data, contract.direct_irradiance.data + bands);
    TurbidLeafRrtDeviceResult rrt;
    scene.run_turbid_leaf_rrt_resident(
        rrt, *holder, samples, owner_offsets, media, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
        sun, media.sky_radiance, {}, static_cast<std::int32_t>(bands), static_cast<std::int32_t>(contract.rays_per_sample),
        static_cast<std::int32_t>(contract.max_depth), contract.sun_direction[0], contract.sun_direction[1],
        contract.sun_direction[2], seed, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);

    // The caller's result is reset only once the tracing has returned, so an exception before this
    // point leaves it as it was.
    out = ResidentRadiationResult{};
    out.staged = residency.turbid_states();
    // Published on the staged store, not the resident one; the wavelengths and band widths are
    // handed over as vectors of their own, copied from the contract's pointers.
    out.token = out.staged.publish_device_radiation_state(
        domain, contract.workflow_revision,
        std::vector<float>(contract.wavelengths.data, contract.wavelengths.data + bands),
        std::vector<float>(contract.band_widths.data, contract.band_widths.data + bands));
    out.band_count = static_cast<std::uint32_t>(bands);

    VulkanContext& context = scene.context();
    const std::uint64_t cells = n * bands;
    // The only one of the four made with transfer usage, which the clear below depends on.
    out.state_soa = make_state_buffer(context, 4 * kTurbidStateBlocks * n, true);
    out.convergence = make_state_buffer(context, 4 * n, false);
    out.direct_spectrum = make_state_buffer(context, 4 * cells, false);
    out.diffuse_spectrum = make_state_buffer(context, 4 * cells, false);
    // Cleared before the assembly, so any block the phases leave unwritten reads as zero and not
    // as stale memory.
    clear_state_buffer(context, *out.state_soa);
    // The assembly takes out as const yet fills the device buffers it points to; the groups are
    // assigned after it returns.
    out.groups = assemble_turbid_radiation_device(scene, *holder, samples, owner_offsets, rrt, domain, contract, out);
}

}  // namespace vorn::vulkan
