#include "resident/embree_turbid_physiology.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/leaf_physiology.h"
#include "resident/turbid_radiation_state.h"

namespace vorn::embree {

using turbid::TurbidStateField;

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
    const std::int32_t max_iterations = static_cast<std::int32_t>(
        std::min<std::uint32_t>(contract.max_iterations, std::numeric_limits<std::int32_t>::max()));

    constexpr TurbidStateField copied[] = {TurbidStateField::absorbed_sw_top, TurbidStateField::absorbed_sw_bottom,
                                           TurbidStateField::absorbed_sw_direct, TurbidStateField::apar};
    for (std::uint64_t o = 0; o < set.owners.size(); ++o) {
        const turbid::StaticPhysiologyOwner& owner = contract.owners.data[o];
        physiology::LeafPhotosynthesisInput in{};
        in.co2 = contract.co2.data[o];
        in.relative_humidity = contract.relative_humidity.data[o];
        in.vcmax25 = owner.vcmax25;
        in.jmax25 = owner.jmax25;
        in.rd25 = owner.rd25;
        in.ball_berry_slope = owner.ball_berry_slope;
        in.ball_berry_intercept = owner.ball_berry_intercept;
        in.quantum_yield = owner.fluorescent != 0 ? owner.quantum_yield : 0.0f;
        in.max_iterations = max_iterations;
        in.tolerance = contract.tolerance;
        for (std::uint64_t s = set.owner_offsets[o]; s < set.owner_offsets[o + 1]; ++s) {
            for (const TurbidStateField f : copied) {
                data.sunlit.column(f)[s] = radiation_state.sunlit.column(f)[s];
                data.shaded.column(f)[s] = radiation_state.shaded.column(f)[s];
            }
            data.sunlit.column(TurbidStateField::temperature)[s] = owner.temperature_sunlit;
            data.shaded.column(TurbidStateField::temperature)[s] = owner.temperature_shaded;
            if (owner.active == 0) continue;  // an, gs, ci, phi_f stay 0 and converged 1
            const auto solve = [&](turbid::TurbidStateTable& table, float apar, float temperature) {
                in.apar = apar;
                in.temperature = temperature;
                const physiology::LeafPhotosynthesisOutput out = physiology::solve_photosynthesis(in);
                table.column(TurbidStateField::an)[s] = out.an;
                table.column(TurbidStateField::gs)[s] = out.gs;
                table.column(TurbidStateField::ci)[s] = out.ci;
                table.column(TurbidStateField::phi_f)[s] = out.phi_f;
                table.converged[s] = out.converged;
            };
            solve(data.sunlit, radiation_state.sunlit.column(TurbidStateField::apar)[s], owner.temperature_sunlit);
            solve(data.shaded, radiation_state.shaded.column(TurbidStateField::apar)[s], owner.temperature_shaded);
        }
    }
    data.sunlit.validate(n);
    data.shaded.validate(n);
    return data;
}

}  // namespace vorn::embree
