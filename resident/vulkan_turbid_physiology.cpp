// Resident static physiology and resident Turbid energy balance on Vulkan: per-sample device passes over
// a resident source state, each into a new state of its own, reduced per owner by the pinned
// turbid_state kernel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/buffer_checks.h"
#include "module/process_fixed_point.h"
#include "resident/turbid_energy_balance_assemble_bindings.h"
#include "resident/turbid_physiology_assemble_bindings.h"
#include "resident/turbid_radiation_state.h"
#include "resident/vulkan_turbid_processes.h"
#include "resident/vulkan_turbid_residency.h"
#include "turbid/turbid_radiation_media.h"
#include "vulkan/compute_job.h"
#include "vulkan/vulkan_context.h"
#include "vulkan/recording.h"
#include "vulkan/vulkan_scene_manager.h"

namespace vorn::vulkan {

namespace {

using turbid::TurbidStateField;
constexpr std::uint64_t kSampleBytes = 96;
// The state array is a run of blocks of n floats each, so a block number times n gives a float
// offset. Temperature is field 6 in the numbering that kEnergyBalanceFields uses. The sunlit
// fields start at block 1 and the shaded ones at block 15, which puts the two temperatures in
// blocks 7 and 21.
constexpr std::uint64_t kSunlitTemperatureBlock = 1 + static_cast<std::uint64_t>(TurbidStateField::temperature);
constexpr std::uint64_t kShadedTemperatureBlock = 15 + static_cast<std::uint64_t>(TurbidStateField::temperature);

// These numbers are the fields handed to the owner reduction after the physiology pass. They count
// from the first field of a leaf class, without the 1 or 15 that turns a field into a block
// number.
const std::vector<std::uint8_t> kStaticPhysiologyFields = {7, 8, 9, 10};        // an, gs, ci, phi_f
const std::vector<std::uint8_t> kEnergyBalanceFields = {6, 4, 11, 12, 13};      // temperature, absorbed_lw_top,
                                                                                // sensible, latent, emitted

// The per-sample passes index state blocks and samples with 32-bit words.
void require_state_words(std::uint64_t n, std::uint64_t owners, const char* workflow) {
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing. Once it
    // passes, n times the block count fits a 32-bit word, and so does the number of owner offsets,
    // which is one more than the owners.
    constexpr std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (n > limit / kTurbidStateBlocks || owners + 1 > limit) {
        throw std::overflow_error(std::string(workflow) + " exceeds 32-bit device indexing");
    }
}

// A resolved source state of the domain with device buffers of the domain's sample count: anything else
// would have the passes read past them.
void require_source_state(const turbid::TurbidState& state, const turbid::TurbidDomain& domain,
                          const turbid::ResidentStateBuffers<SharedBuffer>& entry, std::uint64_t n) {
    // A token can resolve to a state of another domain, or to one whose sample count differs from
    // this domain's. Both count as a stale token, not as a size error.
    if (state.domain_id != domain.domain_id || state.sample_ids.size() != n) turbid::throw_stale_state_token();
    // Both buffers are dereferenced here, so callers test them for null first. Sizes are lower
    // bounds of 4 bytes per float or word; a larger buffer passes because the bindings name their
    // own byte ranges.
    if (entry.state_soa->size() < 4 * kTurbidStateBlocks * n || entry.convergence->size() < 4 * n) {
        throw std::logic_error("Vulkan resident TurbidState buffers are smaller than its samples");
    }
}

template <class Holder>
Holder& holder_of(std::unique_ptr<Holder>& slot) {
    // The holder is created on first use and stays in the scene's slot, so later calls find the
    // buffers of earlier ones and need new ones just where capacity is short.
    if (!slot) slot = std::make_unique<Holder>();
    return *slot;
}

// --- static physiology ---------------------------------------------------------------------------------

struct PhysiologyPush {
    // The kernel reads these four words by position. Their order is therefore part of the
    // interface, and a change here needs the same change in the shader.
    std::uint32_t n;
    std::uint32_t owners;
    std::uint32_t max_iterations;
    float tolerance;
};
// This compares total size alone, here 16 bytes. Swapping two members of equal size would still
// compile and would feed the kernel the wrong values.
static_assert(sizeof(PhysiologyPush) == workflow_push_constant_bytes(WorkflowPipeline::turbid_physiology_assemble),
              "turbid_physiology_assemble.spv reads the push block of its pipeline shape");

// The records follow owner order, so record o belongs to the samples between owner offsets o and o
// + 1. Each has ten 4-byte words, matching the 40 bytes per owner used for the upload and the
// binding.
std::vector<StaticPhysiologyOwnerRecord> physiology_owner_records(const turbid::StaticPhysiologyContract& contract) {
    std::vector<StaticPhysiologyOwnerRecord> records;
    records.reserve(contract.owner_count);
    for (std::uint64_t o = 0; o < contract.owner_count; ++o) {
        const turbid::StaticPhysiologyOwner& p = contract.owners.data[o];
        // The two flags become whole words of exactly 0 or 1, whatever nonzero value the contract
        // holds.
        records.push_back({p.vcmax25, p.jmax25, p.rd25, p.ball_berry_slope, p.ball_berry_intercept, p.quantum_yield,
                           p.active != 0 ? 1u : 0u, p.fluorescent != 0 ? 1u : 0u, p.temperature_sunlit,
                           p.temperature_shaded});
    }
    return records;
}

// --- energy balance ------------------------------------------------------------------------------------

enum EnergySlot : std::size_t {
    // These values index both the holder's buffers and the plan's sizes, so the three must change
    // together. Number 5 has no name: the plan gives it size 0, and prepare_energy_slots then
    // skips it.
    kOwnerRecords = 0,
    kAbsorbedLongwave = 1,
    kTopLongwave = 2,
    kBottomLongwave = 3,
    kInstanceEmissivity = 4,
    kSunlitTemperature = 6,
    kShadedTemperature = 7,
    kInstanceSource = 8,
    kSampleChange = 9,
    kLargestChange = 10,
    kAllConverged = 11,
};

struct EnergyPush {
    std::uint32_t n;
    std::uint32_t owners;
    // The mode is the one word that changes between the dispatches of a balance. EnergyPasses::run
    // overwrites it each time, while the rest stays as energy_push filled it.
    std::uint32_t mode;
    float air_temperature;
    float vapor_pressure;
    std::uint32_t newton_max_iterations;
    float newton_tolerance;
    float damping;
    float convergence_tolerance;
};
// The nine words make 36 bytes. As with the physiology block, the check covers size but not member
// order.
static_assert(sizeof(EnergyPush) == workflow_push_constant_bytes(WorkflowPipeline::turbid_energy_balance_assemble),
              "turbid_energy_balance_assemble.spv reads the push block of its pipeline shape");

// The numbers are what the kernel receives, not the running order. One iteration runs emit, then
// the longwave tracing, then absorb, solve and status.
enum EnergyMode : std::uint32_t { kSolve = 0, kEmit = 1, kAbsorb = 2, kStatus = 3 };

// Grey-body media for the thermal tracing: one band, reflectance = back reflectance = 1 - emissivity of
// the first owner of each medium, transmittance 0; each owner's samples see only its own medium, and no
// medium when the owner's is not one of the scene's.
turbid::TurbidRadiationMedia thermal_media(const turbid::TurbidDomain& domain,
                                           const turbid::TurbidEnergyBalanceContract& contract, std::uint64_t n_media,
                                           float sky_lw_radiance) {
    turbid::TurbidRadiationMedia media;
    media.reflectance.assign(n_media, 0.0f);
    media.back_reflectance.assign(n_media, 0.0f);
    media.transmittance.assign(n_media, 0.0f);
    // The active lists are stored end to end, with the entries of owner o between
    // active_offsets[o] and active_offsets[o + 1]; the leading 0 starts the first range.
    media.active_offsets.push_back(0);
    std::vector<bool> filled(n_media, false);
    const std::vector<std::uint64_t>& offsets = domain.samples.owner_offsets;
    for (std::uint64_t o = 0; o < contract.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& p = contract.owners.data[o];
        // These two lists take an entry for each owner, even one whose medium is not in the scene,
        // so they can be indexed by owner. The active lists below skip such owners.
        media.owner_transport_medium_ids.push_back(p.transport_medium_id);
        media.owner_transport_instance_ids.push_back(p.transport_instance_id);
        // The sign is tested before the cast because a negative id would otherwise turn into a
        // huge unsigned number. Ids from 0 to n_media - 1 pass.
        const bool resident = p.transport_medium_id >= 0 && static_cast<std::uint64_t>(p.transport_medium_id) < n_media;
        if (resident) {
            media.active_transport_medium_ids.push_back(p.transport_medium_id);
            media.active_transport_instance_ids.push_back(p.transport_instance_id);
            // The count is per sample and not per owner: an owner with offsets 100 and 350 adds
            // 250. The subtraction relies on ascending offsets, which is why the caller runs
            // require_domain_owner_offsets beforehand.
            media.expanded_active_count += offsets[o + 1] - offsets[o];
            const auto m = static_cast<std::size_t>(p.transport_medium_id);
            // The first owner of a medium decides its optics. If owners with emissivity 0.98 and
            // 0.95 share medium 0, its reflectance becomes 0.02 and the second owner leaves it
            // unchanged. A medium that no owner names keeps reflectance 0.
            if (!filled[m]) {
                media.reflectance[m] = 1.0f - p.emissivity;
                media.back_reflectance[m] = 1.0f - p.emissivity;
                filled[m] = true;
            }
        }
        // The end offset is pushed for owners without a scene medium too, which gives them an
        // empty range. With two media and owners naming 0, -1 and 1, the offsets become 0, 1, 1,
        // 2.
        media.active_offsets.push_back(static_cast<std::uint32_t>(media.active_transport_medium_ids.size()));
    }
    media.sky_radiance = {sky_lw_radiance};
    return media;
}

// Like the physiology records, these are in owner order and hold ten 4-byte words. energy_table
// binds 40 bytes per owner, so an added member must also change that number and the plan's owner
// size.
std::vector<EnergyBalanceOwnerRecord> energy_owner_records(const turbid::TurbidEnergyBalanceContract& contract) {
    std::vector<EnergyBalanceOwnerRecord> records;
    records.reserve(contract.owner_count);
    for (std::uint64_t o = 0; o < contract.owner_count; ++o) {
        const turbid::TurbidEnergyBalanceOwnerParameters& p = contract.owners.data[o];
        records.push_back({p.transport_medium_id, p.transport_instance_id, p.active != 0 ? 1u : 0u, p.emissivity,
                           p.sidedness, p.leaf_width, p.stomata_sides, p.sensible_derivative, p.latent_coefficient,
                           p.ground_heat});
    }
    return records;
}

// The source state, samples and owner offsets of an energy balance on the device, after the checks of the
// call in their order.
struct EnergyBalanceSource {
    // The handles are taken out of the residency tables once their checks have passed, so the rest
    // of the balance needs no further table lookups.
    SharedBuffer state;
    SharedBuffer samples;
    SharedBuffer owner_offsets;
};
EnergyBalanceSource resolve_energy_balance_source(VulkanSceneManager& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidStateToken& source_token) {
    turbid::validate_energy_balance_contract(contract, domain.definition.descriptor);
    if (!scene.is_built() || scene.description().num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires a built optical scene. No fallback was performed.");
    }
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    require_device_index(n, "Turbid energy-balance sample");
    require_device_index(owners, "Turbid energy-balance owner");
    VulkanTurbidResidency& residency = turbid_residency(scene);
    const turbid::TurbidState& source = residency.turbid_states().resolve(source_token, residency.turbid_domains());
    // Resolving the token yields the host's view of the state. Its device buffers sit in a
    // separate table and are looked up on their own, since the passes cannot run from host data
    // alone.
    const auto state_entry = residency.tables().state_table().find(source_token.state_id);
    if (state_entry == residency.tables().state_table().end() || !state_entry->second.state_soa ||
        !state_entry->second.convergence) {
        throw std::runtime_error(
            "Vulkan Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    const auto domain_entry = residency.tables().domain_table().find(domain.domain_id);
    if (domain_entry == residency.tables().domain_table().end() || !domain_entry->second.samples ||
        !domain_entry->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    // This must follow the null tests above because it reads the sizes of both state buffers.
    require_source_state(source, domain, state_entry->second, n);
    require_state_words(n, owners, "Vulkan resident Turbid energy balance");
    turbid::require_domain_owner_offsets(domain);
    // Later code walks the contract's owners while indexing the domain's offsets and filling
    // buffers sized by the domain's owners. Unequal counts would run past one or the other.
    if (contract.owner_count != owners) throw std::invalid_argument("TurbidEnergyBalance owners must match domain components");
    // The tracer counts rays and bounces in signed 32 bits.
    require_device_index(contract.rays_per_sample, "Turbid energy-balance rays per sample");
    require_device_index(contract.max_depth, "Turbid energy-balance depth");
    return {state_entry->second.state_soa, domain_entry->second.samples, domain_entry->second.owner_offsets};
}

EnergyPush energy_push(const turbid::TurbidEnergyBalanceContract& contract, std::uint64_t n, std::uint64_t owners) {
    // Narrowing n and the owner count loses nothing here, because require_state_words has already
    // bounded them. kSolve is just a starting value, as run sets the mode before each dispatch.
    return {static_cast<std::uint32_t>(n),
            static_cast<std::uint32_t>(owners),
            kSolve,
            contract.air_temperature,
            contract.vapor_pressure,
            static_cast<std::uint32_t>(contract.newton_max_iterations),
            contract.newton_tolerance,
            contract.damping,
            contract.convergence_tolerance};
}

// The holder's slots at the plan's sizes with the owners and the instance longwave uploaded, and the
// temperatures starting at the source's (0 K for a radiation-stage source).
void prepare_energy_slots(VulkanContext& context, TurbidEnergyBalanceResources& holder,
                          const TurbidEnergyBalancePlan& plan, const std::vector<EnergyBalanceOwnerRecord>& records,
                          const std::vector<float>& instance_source, const std::vector<float>& instance_emissivity,
                          const Buffer& source, std::uint64_t n) {
    auto& slots = holder.slots;
    for (std::size_t i = 0; i < TurbidEnergyBalanceResources::kSlots; ++i) {
        // A size of 0 marks a slot this workflow does not use. A slot in use has at least one
        // element, so this test does not skip it even when a count is zero.
        if (plan.slots[i] != 0) ensure_buffer_capacity(slots[i], &context, plan.slots[i]);
    }
    slots[kOwnerRecords]->upload(records.data(), sizeof(EnergyBalanceOwnerRecord) * records.size());
    slots[kInstanceSource]->upload(instance_source.data(), 4 * instance_source.size());
    slots[kInstanceEmissivity]->upload(instance_emissivity.data(), 4 * instance_emissivity.size());
    context.immediate_submit([&](VkCommandBuffer commands) {
        // Earlier compute writes have to be visible before the copies read the source state. The
        // second barrier does the same for the copied temperatures before the first compute pass.
        record_memory_barrier(commands, BarrierKind::compute_to_transfer_and_host);
        // The source offset is the block number times n floats. With 1000 samples the sunlit
        // temperatures start at byte 28000 and the shaded ones at byte 84000, each 4000 bytes
        // long.
        const VkBufferCopy sunlit{4 * kSunlitTemperatureBlock * n, 0, 4 * n};
        const VkBufferCopy shaded{4 * kShadedTemperatureBlock * n, 0, 4 * n};
        // The iteration works on copies in the holder's slots, so the source state keeps its own
        // temperatures and its token still describes it.
        vkCmdCopyBuffer(commands, source.handle(), slots[kSunlitTemperature]->handle(), 1, &sunlit);
        vkCmdCopyBuffer(commands, source.handle(), slots[kShadedTemperature]->handle(), 1, &shaded);
        record_memory_barrier(commands, BarrierKind::transfer_to_compute);
    });
}

std::vector<JobBinding> energy_table(const TurbidEnergyBalanceResources& holder, const EnergyBalanceSource& source,
                                     const ResidentStateResult& out, std::uint64_t n, std::uint64_t owners,
                                     const TurbidEnergyBalancePlan& plan) {
    const auto& slots = holder.slots;
    // Each binding gives an explicit byte range, since a reused slot may be larger than this call
    // needs. The source state appears twice, under two names the kernel declares. The instance
    // emissivity is absent because it goes to the tracer and not to this kernel.
    return {bind(turbid_energy_binding("Source"), *source.state, plan.state_bytes),
            bind(turbid_energy_binding("VornOwnerOffsets"), *source.owner_offsets, 8 * (owners + 1)),
            bind(turbid_energy_binding("Owners"), *slots[kOwnerRecords], 40 * owners),
            bind(turbid_energy_binding("SampleLongwave"), *slots[kAbsorbedLongwave], 4 * n),
            bind(turbid_energy_binding("TopLongwave"), *slots[kTopLongwave], 4 * n),
            bind(turbid_energy_binding("BottomLongwave"), *slots[kBottomLongwave], 4 * n),
            bind(turbid_energy_binding("SourceWeights"), *source.state, plan.state_bytes),
            bind(turbid_energy_binding("SunlitTemperature"), *slots[kSunlitTemperature], 4 * n),
            bind(turbid_energy_binding("ShadedTemperature"), *slots[kShadedTemperature], 4 * n),
            bind(turbid_energy_binding("InstanceSource"), *slots[kInstanceSource], plan.slots[kInstanceSource]),
            bind(turbid_energy_binding("State"), *out.state_soa, plan.state_bytes),
            bind(turbid_energy_binding("Convergence"), *out.convergence, 4 * n),
            bind(turbid_energy_binding("SampleChange"), *slots[kSampleChange], 4 * n),
            bind(turbid_energy_binding("LargestChange"), *slots[kLargestChange], 4),
            bind(turbid_energy_binding("AllConverged"), *slots[kAllConverged], 4)};
}

// The passes of one energy balance: each mode one dispatch (emission per owner, the others per sample),
// and a fixed-point step that solves, then reads the largest change and the all-converged flag of a
// status pass over freshly reset words.
struct EnergyPasses {
    // The job and the slots are references and must outlive this object. The push block is a value
    // of its own because run changes its mode.
    const ComputeJob& job;
    std::array<std::unique_ptr<Buffer>, TurbidEnergyBalanceResources::kSlots>& slots;
    EnergyPush push;
    std::uint64_t n;
    std::uint64_t owners;

    void run(EnergyMode mode) {
        push.mode = mode;
        // The barrier covers both kinds of follower: another pass that reads or writes the same
        // buffers, and the host, which downloads the two status words.
        job.dispatch(element_groups(mode == kEmit ? owners : n), push_bytes(push),
                     BarrierKind::compute_to_host_and_compute_rw);
    }
    void reset_status() {
        // The start values are neutral for what is gathered: 0 for a largest change and 1 for a
        // flag that holds while all samples have converged. Without the reset, results of the
        // previous iteration would carry over.
        const std::uint32_t largest = 0;
        const std::uint32_t all = 1;
        slots[kLargestChange]->upload(&largest, 4);
        slots[kAllConverged]->upload(&all, 4);
    }
    FixedPointStep step() {
        // The order matters: the solve produces the changes, the reset clears the words, and the
        // status pass gathers into them before the download. Resetting after the status pass would
        // discard its result.
        run(kSolve);
        reset_status();
        run(kStatus);
        float largest = 0.0f;
        std::uint32_t all = 0;
        slots[kLargestChange]->download(&largest, 4);
        slots[kAllConverged]->download(&all, 4);
        FixedPointStep s;
        s.temperature_change = largest;
        s.converged = all != 0;
        return s;
    }
};

}  // namespace

void run_turbid_static_physiology(VulkanSceneManager& scene, ResidentStateResult& out,
                                  const turbid::TurbidDomain& domain, const turbid::StaticPhysiologyContract& contract,
                                  const turbid::TurbidStateToken& radiation_token) {
    if (!scene.is_built() || scene.description().num_optical_turbid_media() <= 0) {
        throw std::runtime_error(
            "Vulkan Turbid static physiology requires a built optical scene. No fallback was performed.");
    }
    turbid::validate_static_physiology_contract(contract, domain.definition.descriptor);
    // Physiology starts from a radiation state alone, so tokens of later stages are refused. The
    // energy balance has no such test of its own and hands its source token on.
    if (radiation_token.stage != turbid::TurbidWorkflowStage::radiation) {
        throw std::invalid_argument("Vulkan StaticPhysiology requires a compatible radiation token");
    }
    VulkanTurbidResidency& residency = turbid_residency(scene);
    const turbid::TurbidState& source = residency.turbid_states().resolve(radiation_token, residency.turbid_domains());
    const auto state_entry = residency.tables().state_table().find(radiation_token.state_id);
    if (state_entry == residency.tables().state_table().end() || !state_entry->second.state_soa ||
        !state_entry->second.convergence) {
        throw std::runtime_error(
            "Vulkan StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    const auto domain_entry = residency.tables().domain_table().find(domain.domain_id);
    // Just the owner offsets are required here, because this kernel does not bind the domain's
    // samples as the energy balance does.
    if (domain_entry == residency.tables().domain_table().end() || !domain_entry->second.owner_offsets) {
        throw std::runtime_error("Resident Vulkan TurbidDomain has no device owner table. No fallback was performed.");
    }
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    require_source_state(source, domain, state_entry->second, n);
    require_state_words(n, owners, "Vulkan resident Turbid static physiology");
    turbid::require_domain_owner_offsets(domain);
    const Buffer& source_soa = *state_entry->second.state_soa;
    const Buffer& owner_offsets = *domain_entry->second.owner_offsets;
    TurbidPhysiologyResources& holder = holder_of(scene.turbid_physiology_resources());
    VulkanContext& context = scene.context();
    const std::uint64_t state_bytes = 4 * kTurbidStateBlocks * n;
    // These are the largest ranges of the job. The convergence words and the two per-owner inputs
    // are smaller than the state and the owner records, so they need no entries.
    const std::uint64_t sizes[] = {state_bytes, 8 * (owners + 1), 40 * owners};
    require_storage_ranges(context, sizes,
                           "Vulkan resident static physiology arrays exceed the device's storage-buffer range");

    // The checks above come before the caller's result is touched, so a refused call leaves it as
    // it was. From here on, a failure can leave it partly filled.
    out = ResidentStateResult{};
    out.staged = residency.turbid_states();
    // The new state is published in out.staged and not through the residency's own registry. The
    // token refers to that entry, so the two belong together.
    out.token = out.staged.publish_device_static_physiology_state(domain, contract.workflow_revision, radiation_token);
    out.state_soa = make_state_buffer(context, state_bytes, true);
    out.convergence = make_state_buffer(context, 4 * n, false);
    // The clear has to precede the dispatch, since afterwards it would wipe the kernel's results.
    clear_state_buffer(context, *out.state_soa);

    const std::vector<StaticPhysiologyOwnerRecord> records = physiology_owner_records(contract);
    ensure_buffer_capacity(holder.slots[0], &context, 40 * owners);
    ensure_buffer_capacity(holder.slots[1], &context, 4 * owners);
    ensure_buffer_capacity(holder.slots[2], &context, 4 * owners);
    // The uploads read as many entries as the domain has owners, so the contract's owner, CO2 and
    // humidity arrays must each hold at least that many.
    holder.slots[0]->upload(records.data(), 40 * owners);
    holder.slots[1]->upload(contract.co2.data, 4 * owners);
    holder.slots[2]->upload(contract.relative_humidity.data, 4 * owners);

    const ComputeJob job(context, scene.workflow_pipeline(WorkflowPipeline::turbid_physiology_assemble, kTurbidPhysiologyAssembleBindings),
                         "turbid physiology assemble",
                         {bind(turbid_physiology_binding("Source"), source_soa, state_bytes),
                          bind(turbid_physiology_binding("VornOwnerOffsets"), owner_offsets, 8 * (owners + 1)),
                          bind(turbid_physiology_binding("Owners"), *holder.slots[0], 40 * owners),
                          bind(turbid_physiology_binding("Co2"), *holder.slots[1], 4 * owners),
                          bind(turbid_physiology_binding("Humidity"), *holder.slots[2], 4 * owners),
                          bind(turbid_physiology_binding("State"), *out.state_soa, state_bytes),
                          bind(turbid_physiology_binding("Convergence"), *out.convergence, 4 * n)});
    const PhysiologyPush push{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(owners),
                              contract.max_iterations, contract.tolerance};
    // A single pass over the samples suffices, since iteration happens inside the kernel under
    // max_iterations and tolerance. The barrier makes its writes readable for the reduction that
    // follows.
    job.dispatch(element_groups(n), push_bytes(push), BarrierKind::compute_to_compute_read);
    out.groups = residency.reduce_device_state(*out.state_soa, *out.convergence, owner_offsets, domain.samples.owners,
                                               n, kStaticPhysiologyFields);
}

TurbidEnergyBalancePlan plan_turbid_energy_balance(std::uint64_t n, std::uint64_t owners, std::uint64_t instances) {
    TurbidEnergyBalancePlan plan;
    plan.state_bytes = 4 * kTurbidStateBlocks * n;
    // Each count is raised to at least 1 because Vulkan does not allow a buffer of size 0, and
    // because size 0 already means an unused slot in this plan.
    const std::uint64_t owner_bytes = 40 * std::max<std::uint64_t>(1, owners);
    const std::uint64_t sample_bytes = 4 * std::max<std::uint64_t>(1, n);
    const std::uint64_t instance_bytes = 4 * std::max<std::uint64_t>(1, instances);
    plan.ranges = {plan.state_bytes, 8 * (owners + 1), owner_bytes, sample_bytes, instance_bytes};
    // The order is that of EnergySlot. For 1000 samples, 2 owners and 3 instances, owner records
    // take 80 bytes, per-sample slots 4000 and per-instance slots 12, while the largest change and
    // the converged flag take one word each.
    plan.slots = {owner_bytes,  sample_bytes,   sample_bytes, sample_bytes, instance_bytes, 0,
                  sample_bytes, sample_bytes, instance_bytes, sample_bytes, 4,              4};
    return plan;
}

void run_turbid_energy_balance(VulkanSceneManager& scene, ResidentStateResult& out, const turbid::TurbidDomain& domain,
                               const turbid::TurbidEnergyBalanceContract& contract,
                               const turbid::TurbidStateToken& source_token) {
    // Contract, scene, token and sizes are checked here before out is reset, so a call refused at
    // this point leaves the caller's result alone.
    const EnergyBalanceSource source = resolve_energy_balance_source(scene, domain, contract, source_token);
    const std::uint64_t n = domain.samples.samples.size();
    const std::uint64_t owners = domain.samples.owners.size();
    VulkanContext& context = scene.context();
    TurbidEnergyBalanceResources& holder = holder_of(scene.turbid_energy_balance_resources());
    const auto instances = static_cast<std::uint64_t>(scene.description().num_instances());
    const turbid::TurbidRadiationMedia media =
        thermal_media(domain, contract, static_cast<std::uint64_t>(scene.description().num_optical_turbid_media()),
                      contract.sky_lw_radiance);
    std::vector<float> instance_source;
    std::vector<float> instance_emissivity;
    turbid::energy_balance_instance_longwave(contract, instances, instance_source, instance_emissivity);
    const TurbidEnergyBalancePlan plan = plan_turbid_energy_balance(n, owners, instances);
    require_storage_ranges(context, plan.ranges,
                           "Vulkan resident energy balance arrays exceed the device's storage-buffer range");

    out = ResidentStateResult{};
    out.staged = turbid_residency(scene).turbid_states();
    out.token = out.staged.publish_device_energy_balance_state(domain, contract.workflow_revision, source_token);
    out.state_soa = make_state_buffer(context, plan.state_bytes, true);
    out.convergence = make_state_buffer(context, 4 * n, false);
    clear_state_buffer(context, *out.state_soa);
    // This must run before the job is built: the binding table dereferences the slots, and a slot
    // that grew would no longer be the buffer bound earlier.
    prepare_energy_slots(context, holder, plan, energy_owner_records(contract), instance_source, instance_emissivity,
                         *source.state, n);

    auto& slots = holder.slots;
    const ComputeJob job(context, scene.workflow_pipeline(WorkflowPipeline::turbid_energy_balance_assemble, kTurbidEnergyBalanceAssembleBindings),
                         "turbid energy balance", energy_table(holder, source, out, n, owners, plan));
    EnergyPasses passes{job, slots, energy_push(contract, n, owners), n, owners};
    passes.reset_status();
    std::unique_ptr<TurbidRadiationResources>& radiation = scene.turbid_radiation_resources();
    if (!radiation) radiation = std::make_unique<TurbidRadiationResources>();

    // The owners' emission reaches the thermal tracing through the device instance source, so the leaves
    // exchange longwave at their current temperatures.
    const auto transport = [&] {
        // Emission comes first because the tracer reads the instance source this pass works on.
        // Tracing before it would use the longwave of the previous temperatures, or of the initial
        // upload in the first round.
        passes.run(kEmit);
        TurbidLeafRrtDeviceResult rrt;
        scene.run_turbid_leaf_rrt_resident(
            rrt, *radiation, *source.samples, *source.owner_offsets, media, static_cast<std::uint32_t>(n),
            static_cast<std::uint32_t>(owners), {0.0f}, {contract.sky_lw_radiance}, {}, 1,
            static_cast<std::int32_t>(contract.rays_per_sample), static_cast<std::int32_t>(contract.max_depth), 0.0f,
            0.0f, 1.0f, 0, true, nullptr, nullptr, slots[kInstanceSource].get(), slots[kInstanceEmissivity].get(), nullptr,
            nullptr);
        // The job's bindings are fixed to the holder's slots when it is built, while the tracer
        // hands back its own top and bottom buffers. Copying them over lets one job serve all
        // iterations.
        context.immediate_submit([&](VkCommandBuffer commands) {
            record_memory_barrier(commands, BarrierKind::compute_to_transfer_and_host);
            const VkBufferCopy face{0, 0, 4 * n};
            vkCmdCopyBuffer(commands, rrt.top->handle(), slots[kTopLongwave]->handle(), 1, &face);
            vkCmdCopyBuffer(commands, rrt.bottom->handle(), slots[kBottomLongwave]->handle(), 1, &face);
            record_memory_barrier(commands, BarrierKind::transfer_to_compute);
        });
        // The absorb pass needs the copied face values, so it has to follow the submission above.
        passes.run(kAbsorb);
    };
    // The step reports a temperature change and a flag and nothing else, so the two remaining
    // limits are infinite and put no finite bound on another measure.
    const float unbounded = std::numeric_limits<float>::infinity();
    // The contract counts in unsigned 32 bits and the loop in signed ones. A limit of 3000000000
    // is held to 2147483647, where a plain cast would turn negative.
    const auto max_iterations = static_cast<std::int32_t>(
        std::min<std::uint32_t>(contract.max_iterations, std::numeric_limits<std::int32_t>::max()));
    backend::run_damped_fixed_point(max_iterations, contract.convergence_tolerance, unbounded, unbounded, transport,
                                    [&] { return passes.step(); },
                                    [&] {
                                        // This last callable traces once more with the
                                        // temperatures then in the slots and solves again, so the
                                        // stored state rests on longwave that matches them. No
                                        // status pass follows, as its result would not be read.
                                        transport();
                                        passes.run(kSolve);
                                    });
    // The reduction runs after the loop because each solve works on the same state buffer, and the
    // owner groups should describe its final content.
    out.groups = turbid_residency(scene).reduce_device_state(*out.state_soa, *out.convergence, *source.owner_offsets,
                                                             domain.samples.owners, n, kEnergyBalanceFields);
}

ResidentStateResult execute_turbid_energy_balance(VulkanSceneManager& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidStateToken& source_token) {
    // The result is local until the run has finished, so an exception gives the caller no partly
    // filled state.
    ResidentStateResult result;
    run_turbid_energy_balance(scene, result, domain, contract, source_token);
    return result;
}

}  // namespace vorn::vulkan
