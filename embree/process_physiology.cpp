#include "embree/process_physiology.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/leaf_physiology.h"
#include "module/execution_identity.h"

namespace vorn::embree {

namespace phys = vorn::physiology;

namespace {

// The solver behind both entries; the request has passed one of the two physiology validators.
PhysiologyResult solve_validated_physiology(const PhysiologyRequest& request) {
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const std::int64_t n = request.n_elements;
    const std::int64_t n_bands = request.n_bands;
    const bool dynamic = request.dynamic_energy_balance;
    const std::size_t size = static_cast<std::size_t>(n);

    PhysiologyResult result;
    result.an.assign(size, 0.0f);
    result.gs.assign(size, 0.0f);
    result.ci.assign(size, 0.0f);
    result.phi_f.assign(size, 0.0f);
    result.converged.assign(size, 0);
    if (dynamic) {
        result.temperature.assign(size, 0.0f);
        result.net_radiation.assign(size, 0.0f);
        result.sensible_heat.assign(size, 0.0f);
        result.latent_heat.assign(size, 0.0f);
    }

#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        float apar = 0.0f;
        for (std::int64_t b = 0; b < n_bands; ++b) apar += request.apar[static_cast<std::uint64_t>(i * n_bands + b)];
        const auto e = static_cast<std::uint64_t>(i);
        phys::LeafPhotosynthesisInput in{};
        in.apar = apar;
        in.temperature = request.temperature[e];
        in.co2 = request.co2[e];
        in.relative_humidity = request.relative_humidity[e];
        in.vcmax25 = request.vcmax25[e];
        in.jmax25 = request.jmax25[e];
        in.rd25 = request.rd25[e];
        in.ball_berry_slope = request.ball_berry_slope[e];
        in.ball_berry_intercept = request.ball_berry_intercept[e];
        in.quantum_yield = request.quantum_yield[e];
        in.max_iterations = request.max_iterations;
        in.tolerance = request.tolerance;

        phys::LeafMicroclimate mc{};
        if (dynamic) {
            mc.absorbed_shortwave = request.absorbed_shortwave[e];
            mc.absorbed_longwave = request.absorbed_longwave[e];
            mc.air_temperature = request.air_temperature[e];
            mc.vapor_pressure = request.vapor_pressure[e];
            mc.pressure = request.pressure[e];
            mc.wind = request.wind[e];
            mc.emissivity = request.emissivity[e];
            mc.sidedness = request.sidedness[e];
            mc.leaf_width = request.leaf_width[e];
            mc.stomata_sides = request.stomata_sides[e];
        }
        const phys::LeafPhysiologyOutput o =
            phys::solve_physiology_element(in, mc, dynamic, request.solve_leaf_temperature);
        const std::size_t k = static_cast<std::size_t>(i);
        result.an[k] = o.an;
        result.gs[k] = o.gs;
        result.ci[k] = o.ci;
        result.phi_f[k] = o.phi_f;
        result.converged[k] = o.converged;
        if (!dynamic) continue;
        result.temperature[k] = o.temperature;
        result.net_radiation[k] = o.net_radiation;
        result.sensible_heat[k] = o.sensible_heat;
        result.latent_heat[k] = o.latent_heat;
    }

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::physiology_solver, "cpu");
    return result;
}

}  // namespace

PhysiologyResult solve_physiology(const EmbreeSceneManager& /*scene*/, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    return solve_validated_physiology(request);
}

PhysiologyResult solve_coupled_physiology_pass(const EmbreeSceneManager& /*scene*/, const PhysiologyRequest& request) {
    validate_coupled_physiology_request(request);
    return solve_validated_physiology(request);
}

PhotosynthesisStaticResult execute_photosynthesis_process_static(const EmbreeSceneManager& /*scene*/,
                                                                 const PhotosynthesisStaticRequest& request) {
    validate_static_photosynthesis_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("photosynthesis n_elements must be positive");
    if (request.n_bands <= 0) throw std::invalid_argument("photosynthesis n_bands must be positive");
    const std::int64_t n = request.n_elements;
    const std::int64_t n_bands = request.n_bands;
    const std::size_t size = static_cast<std::size_t>(n);

    PhotosynthesisStaticResult result;
    for (std::vector<float>* v :
         {&result.temperature, &result.an, &result.gs, &result.phi_f, &result.apar, &result.temperature_sunlit,
          &result.temperature_shaded, &result.sunlit_fraction, &result.apar_sunlit, &result.apar_shaded,
          &result.an_sunlit, &result.an_shaded})
        v->assign(size, 0.0f);
    result.active_mask.assign(size, 0);
    result.converged.assign(size, 0);

#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const auto e = static_cast<std::uint64_t>(i);
        const std::int32_t m = request.material_ids[e];
        const auto material = static_cast<std::uint64_t>(m);
        const bool active = m >= 0 && request.material_active[material] != 0;
        const bool fluorescent = active && request.material_fluorescent[material] != 0;
        phys::LeafParameters leaf{};
        if (active) {
            leaf.vcmax25 = request.vcmax25[material];
            leaf.jmax25 = request.jmax25[material];
            leaf.rd25 = request.rd25[material];
            leaf.ball_berry_slope = request.ball_berry_slope[material];
            leaf.ball_berry_intercept = request.ball_berry_intercept[material];
            leaf.quantum_yield = request.quantum_yield[material];
        }
        const std::uint64_t row = e * static_cast<std::uint64_t>(n_bands);
        const phys::PhotosynthesisElementOutputs o = phys::evaluate_static_photosynthesis_element(
            request.n_bands, request.absorbed_top.data + row, request.absorbed_bottom.data + row,
            request.absorbed_direct.data + row, request.wavelengths.data, request.sunlit_fraction[e],
            request.temperature_sunlit[e], request.temperature_shaded[e], active, fluorescent, leaf, request.co2,
            request.relative_humidity, request.max_iterations, request.tolerance);

        const std::size_t k = static_cast<std::size_t>(i);
        result.temperature[k] = o.temperature;
        result.an[k] = o.an;
        result.gs[k] = o.gs;
        result.phi_f[k] = o.phi_f;
        result.apar[k] = o.apar;
        result.temperature_sunlit[k] = o.temperature_sunlit;
        result.temperature_shaded[k] = o.temperature_shaded;
        result.sunlit_fraction[k] = o.sunlit_fraction;
        result.apar_sunlit[k] = o.apar_sunlit;
        result.apar_shaded[k] = o.apar_shaded;
        result.an_sunlit[k] = o.an_sunlit;
        result.an_shaded[k] = o.an_shaded;
        result.active_mask[k] = o.active;
        result.converged[k] = o.converged;
    }

    result.identity =
        make_execution_identity(NativeBackend::embree, NativeWorkflow::photosynthesis_process_static, "cpu");
    return result;
}

}  // namespace vorn::embree
