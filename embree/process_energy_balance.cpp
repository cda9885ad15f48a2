#include "embree/process_energy_balance.h"

#include <cstddef>
#include <stdexcept>

#include "embree/element_rt.h"
#include "core/leaf_physiology.h"
#include "core/thermal_override_restore.h"
#include "embree/process_physiology.h"

namespace vorn::embree {

namespace phys = vorn::physiology;

ElementRadiationResult EmbreeCoupledOperations::trace_energy_balance(
    const backend::EnergyBalanceTransportPass& pass) const {
    constexpr std::int32_t max_depth = 8;
    if (pass.band_type == 1) {
        return run_element_rt_cpu(scene, pass.n_samples, max_depth, 1, nullptr, nullptr, pass.sky_lw_radiance,
                                  pass.sun_dir_x, pass.sun_dir_y, pass.sun_dir_z, pass.two_sided, pass.albedo.data,
                                  nullptr, nullptr, nullptr, 0);
    }
    return run_element_rt_cpu(scene, pass.n_samples, max_depth, pass.band_type, &pass.sun_irradiance,
                              &pass.sky_diffuse_radiance, pass.sky_lw_radiance, pass.sun_dir_x, pass.sun_dir_y,
                              pass.sun_dir_z, pass.two_sided, pass.albedo.data, nullptr, nullptr, nullptr, 0);
}

PhysiologyResult EmbreeCoupledOperations::run_physiology(const PhysiologyRequest& request) const {
    return solve_coupled_physiology_pass(scene, request);
}

backend::EnergyBalanceStep solve_fixed_energy(const EnergyBalanceProcessRequest& r,
                                              const std::vector<float>& temperature,
                                              const std::vector<float>& absorbed_shortwave,
                                              const std::vector<float>& absorbed_longwave, bool solve) {
    if (r.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::int64_t n = r.n_elements;
    const std::size_t size = static_cast<std::size_t>(n);
    backend::EnergyBalanceStep f;
    f.temperature.assign(size, 0.0f);
    f.net_radiation.assign(size, 0.0f);
    f.sensible_heat.assign(size, 0.0f);
    f.latent_heat.assign(size, 0.0f);
    f.emitted_longwave.assign(size, 0.0f);
    f.converged.assign(size, 0);

#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        const auto e = static_cast<std::uint64_t>(i);
        phys::LeafEnergyBalanceInput in{};
        in.initial_temperature = temperature[k];
        in.absorbed_shortwave = absorbed_shortwave[k];
        in.absorbed_longwave = absorbed_longwave[k];
        in.air_temperature = r.air_temperature;
        in.vapor_pressure = r.vapor_pressure;
        in.emissivity = r.emissivity[e];
        in.sidedness = r.sidedness[e];
        in.sensible_derivative = r.sensible_derivative[e];
        in.latent_coefficient = r.latent_coefficient[e];
        in.ground_heat = r.ground_heat[e];
        in.max_iterations = solve ? r.newton_max_iterations : 0;
        in.tolerance = r.newton_tolerance;
        const phys::LeafEnergyBalanceOutput o = phys::solve_fixed_energy_element(r.active[e] != 0, in);
        f.temperature[k] = o.temperature;
        f.net_radiation[k] = o.net_radiation;
        f.sensible_heat[k] = o.sensible_heat;
        f.latent_heat[k] = o.latent_heat;
        f.emitted_longwave[k] = o.emitted_longwave;
        f.converged[k] = o.converged;
    }
    return f;
}

EnergyBalanceProcessResult execute_energy_balance_process(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request) {
    validate_energy_balance_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    if (request.n_elements != scene.n_primitives())
        throw std::invalid_argument("energy balance element count must match the scene");
    // Refused here, before the overrides change, rather than by the first transport.
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    backend::ThermalOverrideRestore restore(scene.description());
    scene.description().set_primitive_emissivities(
        std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    EmbreeCoupledOperations ops{scene, &request};
    EnergyBalanceProcessResult result;
    backend::run_energy_balance_process_coupled(result, request, ops, NativeBackend::embree,
                                                "embree.cpu.energy_balance_process");
    restore.keep_changes();
    return result;
}

}  // namespace vorn::embree
