#pragma once
// The resident Turbid workflows of an OptiX SceneManager: radiation, static physiology and energy balance
// of one resident domain. Each publishes a new device-resident state into a staged copy of the scene's state store,
// computes it into CUDA buffers made for it and reduces its per-owner groups on the device; nothing
// resident changes until a result commit hands the buffers to the scene's Turbid tables.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "resident/optix_turbid_residency.h"
#include "turbid/domain_store.h"
#include "turbid/turbid_process_contracts.h"
#include "turbid/turbid_radiation_media.h"
#include "turbid/turbid_state.h"

namespace vorn {
class Simulator;
class SceneManager;
}  // namespace vorn

namespace vorn::optix {

// 30 blocks of n floats, n convergence words, and for radiation n x bands floats twice (sample-major).
// The result owns its buffers until a commit takes them; a result dropped uncommitted frees them.
template <class Buffer>
struct BasicResidentRadiationResult {
    turbid::TurbidStateStore staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidRadiationGroup> groups;
    Buffer state_soa;
    Buffer convergence;
    Buffer direct_spectrum;
    Buffer diffuse_spectrum;
    std::uint32_t band_count = 0;
};

template <class Buffer>
struct BasicResidentStateResult {
    turbid::TurbidStateStore staged;
    turbid::TurbidStateToken token;
    std::vector<turbid::TurbidGroupAggregate> groups;
    Buffer state_soa;
    Buffer convergence;
};

using ResidentRadiationResult = BasicResidentRadiationResult<CudaTableAllocator::Buffer>;
using ResidentStateResult = BasicResidentStateResult<CudaTableAllocator::Buffer>;

// The result's state becomes resident with its buffers; the result lets go of them only once the commit
// has succeeded, so a refused or failed commit leaves them with the result.
template <class Residency, class Buffer>
void commit_radiation_result(Residency& tables, BasicResidentRadiationResult<Buffer>& result) {
    tables.commit_radiation_state(result.staged, result.token, result.state_soa, result.convergence,
                                  result.direct_spectrum, result.diffuse_spectrum, result.band_count);
    result.state_soa = {};
    result.convergence = {};
    result.direct_spectrum = {};
    result.diffuse_spectrum = {};
}

template <class Residency, class Buffer>
void commit_physiology_result(Residency& tables, BasicResidentStateResult<Buffer>& result) {
    tables.commit_physiology_state(result.staged, result.token, result.state_soa, result.convergence);
    result.state_soa = {};
    result.convergence = {};
}

// A fresh CUDA buffer of `bytes` (at least 4) for a workflow result; a failure reads
// "OptiX resident Turbid radiation: <step> failed: <CUDA error string>".
CudaTableAllocator::Buffer allocate_result(std::uint64_t bytes, const std::string& step);

// What the resident workflows ask of the scene before any device work.
struct ResidentProcessScene {
    bool built = false;
    std::int32_t optical_turbid_media = 0;
    std::int32_t instances = 0;              // instances of the description
    std::uint32_t table_instances = 0;       // instances of the device lookup tables
};

// The facts of `scene`, its lookup tables made first (SceneManager::make_element_tables).
ResidentProcessScene resident_process_scene(SceneManager& scene);

// "OptiX Turbid <workflow> requires a built optical scene. No fallback was performed.", then
// "... requires resident instance lookup tables prepared by the process scene build. ...".
void require_resident_process_scene(const ResidentProcessScene& scene, const char* workflow);

// The resident entry of `domain_id` in `tables`: a stale id fails in the domain store, a missing entry or
// one without samples or owner offsets with "Resident OptiX TurbidDomain has no device buffers. No
// fallback was performed."
template <class Tables>
const typename Tables::DomainEntry& require_resident_domain(const Tables& tables, std::uint64_t domain_id) {
    tables.turbid_domains().domain_by_id(domain_id);
    const auto entry = tables.domain_table().find(domain_id);
    if (entry == tables.domain_table().end() || !entry->second.samples || !entry->second.owner_offsets) {
        throw std::runtime_error("Resident OptiX TurbidDomain has no device buffers. No fallback was performed.");
    }
    return entry->second;
}

// The resident entry of a radiation-stage state for static physiology: the token's stage, its resolution
// in the store, then the entry and its state and convergence buffers.
template <class Tables>
const typename Tables::StateEntry& require_radiation_source(const Tables& tables,
                                                            const turbid::TurbidStateToken& token) {
    if (token.stage != turbid::TurbidWorkflowStage::radiation) {
        throw std::invalid_argument("OptiX StaticPhysiology requires a compatible radiation token");
    }
    tables.turbid_states().resolve(token, tables.turbid_domains());
    const auto entry = tables.state_table().find(token.state_id);
    if (entry == tables.state_table().end()) {
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    }
    if (!entry->second.state_soa || !entry->second.convergence) {
        throw std::runtime_error(
            "OptiX StaticPhysiology requires resident radiation device buffers. No fallback was performed.");
    }
    return entry->second;
}

// The resident entry of the energy balance's source state: the token resolved in the store, then the
// entry ("Resident TurbidState has no device buffers. ...") and its state and convergence buffers.
template <class Tables>
const typename Tables::StateEntry& require_energy_balance_source(const Tables& tables,
                                                                 const turbid::TurbidStateToken& token) {
    tables.turbid_states().resolve(token, tables.turbid_domains());
    const auto entry = tables.state_table().find(token.state_id);
    if (entry == tables.state_table().end()) {
        throw std::runtime_error("Resident TurbidState has no device buffers. No fallback was performed.");
    }
    if (!entry->second.state_soa || !entry->second.convergence) {
        throw std::runtime_error(
            "OptiX Turbid energy balance requires resident source device buffers. No fallback was performed.");
    }
    return entry->second;
}

// The grey-body media of the resident energy balance's thermal tracing for `resident_medium_count` media:
// one band, reflectance = back reflectance = 1 - emissivity of the first owner naming each medium,
// transmittance 0. Each owner's samples see the owner's medium followed by that of every distinct owner
// its overlaps name (an overlap naming no owner: std::invalid_argument "OptiX energy-balance overlap
// references an unknown owner").
turbid::TurbidRadiationMedia assemble_thermal_media_with_overlaps(const turbid::TurbidDomain& domain,
                                                                 const turbid::TurbidEnergyBalanceContract& contract,
                                                                 std::uint64_t resident_medium_count,
                                                                 float sky_lw_radiance);

void run_turbid_radiation(Simulator& simulator, SceneManager& scene, ResidentRadiationResult& out,
                          const turbid::TurbidDomain& domain, const turbid::TurbidRadiationContract& contract);
void run_turbid_static_physiology(SceneManager& scene, ResidentStateResult& out, const turbid::TurbidDomain& domain,
                                  const turbid::StaticPhysiologyContract& contract,
                                  const turbid::TurbidStateToken& radiation_token);
// The damped fixed point of the per-sample energy balance and the thermal tracing of the leaves' emission;
// the workspace lives for the call.
void run_turbid_energy_balance(Simulator& simulator, SceneManager& scene, ResidentStateResult& out,
                               const turbid::TurbidDomain& domain, const turbid::TurbidEnergyBalanceContract& contract,
                               const turbid::TurbidStateToken& source_token);
ResidentStateResult execute_turbid_energy_balance(Simulator& simulator, SceneManager& scene,
                                                  const turbid::TurbidDomain& domain,
                                                  const turbid::TurbidEnergyBalanceContract& contract,
                                                  const turbid::TurbidStateToken& source_token);

}  // namespace vorn::optix
