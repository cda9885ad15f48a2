#pragma once
// The resident Turbid workflows of a VulkanSceneManager: radiation, static physiology and energy balance
// of one resident domain. Each publishes a new device-resident state into a staged copy of the scene's
// state store, computes it into device buffers made for it and reduces its per-owner groups on the
// device; nothing resident changes until the scene's Turbid residency commits the result.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "resident/turbid_radiation_state.h"
#include "turbid/domain_store.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_state.h"
#include "vulkan/buffer.h"
#include "vulkan/workflow_resources.h"

namespace vorn::vulkan {

class VulkanContext;
class VulkanSceneManager;

using SharedBuffer = std::shared_ptr<Buffer>;

// 30 blocks of n floats, n convergence words, and for radiation n x bands floats twice (sample-major).
struct ResidentRadiationResult {
    turbid::TurbidStateStore staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidRadiationGroup> groups;
    SharedBuffer state_soa;
    SharedBuffer convergence;
    SharedBuffer direct_spectrum;
    SharedBuffer diffuse_spectrum;
    std::uint32_t band_count = 0;
};

struct ResidentStateResult {
    turbid::TurbidStateStore staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidGroupAggregate> groups;
    SharedBuffer state_soa;
    SharedBuffer convergence;
};

// 40 bytes per owner, the device form of a StaticPhysiologyOwner.
struct StaticPhysiologyOwnerRecord {
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    std::uint32_t active;
    std::uint32_t fluorescent;
    float temperature_sunlit;
    float temperature_shaded;
};
static_assert(sizeof(StaticPhysiologyOwnerRecord) == 40, "turbid_physiology_assemble.spv reads 40-byte owners");

// 40 bytes per owner, the device form of a TurbidEnergyBalanceOwnerParameters.
struct EnergyBalanceOwnerRecord {
    std::int32_t transport_medium_id;
    std::int32_t transport_instance_id;
    std::uint32_t active;
    float emissivity;
    float sidedness;
    float leaf_width;
    float stomata_sides;
    float sensible_derivative;
    float latent_coefficient;
    float ground_heat;
};
static_assert(sizeof(EnergyBalanceOwnerRecord) == 40, "turbid_energy_balance_assemble.spv reads 40-byte owners");

// The radiation-stage state of the domain's samples from the leaf RRT outputs `rrt` (phases 0 to 2 of
// turbid_radiation_assemble.spv in one submission, with the contract's owner optics and wavelengths)
// into the four buffers of `out`; returns the domain's groups in owner order. The holder's slots 0 to 6
// and 12 to 16 hold what the tracing unpacked.
std::vector<turbid::TurbidRadiationGroup> assemble_turbid_radiation_device(
    VulkanSceneManager& scene, TurbidRadiationResources& holder, const Buffer& samples, const Buffer& owner_offsets,
    const TurbidLeafRrtDeviceResult& rrt, const turbid::TurbidDomain& domain,
    const turbid::TurbidRadiationContract& contract, const ResidentRadiationResult& out);

void run_turbid_radiation(VulkanSceneManager& scene, ResidentRadiationResult& out, const turbid::TurbidDomain& domain,
                          const turbid::TurbidRadiationContract& contract);
void run_turbid_static_physiology(VulkanSceneManager& scene, ResidentStateResult& out,
                                  const turbid::TurbidDomain& domain, const turbid::StaticPhysiologyContract& contract,
                                  const turbid::TurbidStateToken& radiation_token);
// The bytes of one resident Turbid energy balance of n samples, `owners` owners and `instances` instances,
// before any device work: the new state's blocks; the ranges the device must bind (the states, the owner
// offsets, the owner records, a per-sample and a per-instance array); and each slot of the holder
// (TurbidEnergyBalanceResources), 0 for the slots it does not use. An empty list still holds one entry.
struct TurbidEnergyBalancePlan {
    std::uint64_t state_bytes = 0;
    std::array<std::uint64_t, 5> ranges{};
    std::array<std::uint64_t, TurbidEnergyBalanceResources::kSlots> slots{};
};
TurbidEnergyBalancePlan plan_turbid_energy_balance(std::uint64_t n, std::uint64_t owners, std::uint64_t instances);

void run_turbid_energy_balance(VulkanSceneManager& scene, ResidentStateResult& out, const turbid::TurbidDomain& domain,
                               const turbid::TurbidEnergyBalanceContract& contract,
                               const turbid::TurbidStateToken& source_token);
ResidentStateResult execute_turbid_energy_balance(VulkanSceneManager& scene, const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidStateToken& source_token);

// A new state buffer of at least 4 bytes, host-visible and coherent, device-local when available; the
// 30-block state buffers also take the transfer usages (cleared when made, copied from by the energy
// balance), the others storage usage only.
SharedBuffer make_state_buffer(VulkanContext& context, std::uint64_t bytes, bool state_blocks);
// Zeros over the whole buffer, in one submission, visible to the compute passes that follow.
void clear_state_buffer(VulkanContext& context, const Buffer& buffer);

// The 32-bit ray seed of a contract's 64-bit seed: the SplitMix64 finaliser, high word XOR low word.
std::uint32_t turbid_ray_seed(std::uint64_t seed);

}  // namespace vorn::vulkan
