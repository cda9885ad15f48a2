/*
 * Solves the physiology of the sunlit and the shaded leaf of each Turbid sample on the host, from
 * a finished radiation state; no rays are traced here. The scene-facing entry point checks the
 * contract and the scene, then passes the work to the assembly function, which can also be called
 * without a scene. The assembly checks stage and sizes, then walks the samples owner by owner, so
 * that an owner's parameters, CO2 and humidity apply to its contiguous range of samples. Results
 * go into fresh tables, and the radiation state is only read.
 */
#include "resident/embree_turbid_physiology.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "resident/turbid_radiation_state.h"
#include "resident/turbid_sample_steps.h"

namespace vorn::embree {

turbid::TurbidStateData run_turbid_static_physiology(const EmbreeSceneManager& scene,
                                                     const turbid::TurbidDomain& domain,
                                                     const turbid::StaticPhysiologyContract& contract,
                                                     const turbid::TurbidState& radiation_state) {
    turbid::validate_static_physiology_contract(contract, domain.definition.descriptor);
    if (!scene.is_built() || scene.description().num_optical_turbid_media() <= 0) {
        throw std::runtime_error("Embree StaticPhysiology requires a built optical scene. No fallback was performed.");
    }
    return assemble_turbid_static_physiology_cpu(domain, contract, radiation_state);
}

turbid::TurbidStateData assemble_turbid_static_physiology_cpu(const turbid::TurbidDomain& domain,
                                                              const turbid::StaticPhysiologyContract& contract,
                                                              const turbid::TurbidState& radiation_state) {
    // The stage has to be tested separately, because a state of another stage can hold arrays of
    // exactly the right sizes.
    if (radiation_state.token.stage != turbid::TurbidWorkflowStage::radiation) {
        throw std::invalid_argument("StaticPhysiology requires a compatible radiation-state token");
    }
    const std::uint64_t n = domain.samples.samples.size();
    if (radiation_state.sample_ids.size() != n || radiation_state.p_sun.size() != n) {
        throw std::invalid_argument("StaticPhysiology radiation state sample count mismatch");
    }
    radiation_state.sunlit.validate(n);
    radiation_state.shaded.validate(n);
    turbid::require_domain_owner_offsets(domain);
    const turbid::TurbidSampleSet& set = domain.samples;
    // The contract's per-owner arrays are indexed by o below without a bounds check, so the counts
    // must agree first.
    if (set.owners.size() != contract.owner_count) {
        throw std::invalid_argument("StaticPhysiology owners must match domain components");
    }

    turbid::TurbidStateData data;
    data.stage = turbid::TurbidWorkflowStage::static_physiology;
    data.workflow_revision = contract.workflow_revision;
    data.p_sun = radiation_state.p_sun;
    data.spectrum = radiation_state.spectrum;
    data.sunlit = turbid::TurbidStateTable(n);
    data.shaded = turbid::TurbidStateTable(n);
    // The solver takes a signed count: a budget of 3000000000 is cut to 2147483647 here, where a
    // plain cast would turn it negative.
    const std::int32_t max_iterations = static_cast<std::int32_t>(
        std::min<std::uint32_t>(contract.max_iterations, std::numeric_limits<std::int32_t>::max()));

    const turbid::TurbidStateTables<const turbid::TurbidStateTable> source{&radiation_state.sunlit,
                                                                            &radiation_state.shaded};
    const turbid::TurbidStateTables<turbid::TurbidStateTable> target{&data.sunlit, &data.shaded};
    for (std::uint64_t o = 0; o < set.owners.size(); ++o) {
        // Offsets {0, 3, 3, 5} give owner 0 samples 0 to 2, owner 1 none and owner 2 samples 3 and
        // 4.
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            const std::uint32_t status = turbid::turbid_static_physiology_sample(
                source, target, contract.owners.data[o], contract.co2.data[o], contract.relative_humidity.data[o],
                max_iterations, contract.tolerance, s);
            // The status word carries one convergence bit per leaf. An unconverged leaf is
            // recorded as 0 and the loop goes on; it does not fail the run.
            data.sunlit.converged[s] = static_cast<std::uint8_t>((status >> turbid::kTurbidSunlitLeaf) & 1u);
            data.shaded.converged[s] = static_cast<std::uint8_t>((status >> turbid::kTurbidShadedLeaf) & 1u);
        }
    }
    data.sunlit.validate(n);
    data.shaded.validate(n);
    return data;
}

}  // namespace vorn::embree
