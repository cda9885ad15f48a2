/*
 * Solves the energy balance of the scene's elements by coupling ray-traced radiation with a Newton
 * solve per element. The entry function checks the request, puts its emissivities on the scene and
 * hands an operations object to the shared coupled driver. Through that object the driver pushes
 * temperatures, traces radiation and solves the elements. The scene's override state links these
 * steps, because the transport is given the scene and not the temperatures. A guard object decides
 * whether the changed overrides survive the call.
 */
#include "embree/process_energy_balance.h"

#include <cstddef>
#include <stdexcept>

#include "embree/element_rt.h"
#include "core/leaf_physiology_arrays.h"
#include "core/thermal_override_restore.h"
#include "embree/process_physiology.h"
#include "module/owner_process.h"

namespace vorn::embree {

namespace phys = vorn::physiology;

ElementRadiationResult EmbreeCoupledOperations::trace_energy_balance(
    const backend::EnergyBalanceTransportPass& pass) const {
    constexpr std::int32_t max_depth = 8;
    // Band type 1 is the longwave pass: the sun and shortwave sky inputs are null and the sky
    // contributes through sky_lw_radiance alone.
    if (pass.band_type == 1) {
        return run_element_rt_cpu(scene, pass.n_samples, max_depth, 1, nullptr, nullptr, pass.sky_lw_radiance,
                                  pass.sun_dir_x, pass.sun_dir_y, pass.sun_dir_z, pass.two_sided, pass.albedo.data,
                                  nullptr, nullptr, nullptr, 0, interrupt_batch_report());
    }
    // The two irradiance arguments are addresses of single values inside the pass, so the pass
    // must stay alive until the transport returns.
    return run_element_rt_cpu(scene, pass.n_samples, max_depth, pass.band_type, &pass.sun_irradiance,
                              &pass.sky_diffuse_radiance, pass.sky_lw_radiance, pass.sun_dir_x, pass.sun_dir_y,
                              pass.sun_dir_z, pass.two_sided, pass.albedo.data, nullptr, nullptr, nullptr, 0,
                              interrupt_batch_report());
}

PhysiologyResult EmbreeCoupledOperations::run_physiology(const PhysiologyRequest& request) const {
    return solve_coupled_physiology_pass(scene, request);
}

// Turns one set of temperatures and absorbed fluxes into a complete step. The solve flag only
// selects the iteration limit: with newton_max_iterations at 20, true passes 20 and false passes
// 0, so the same element routine serves both cases. The three vectors are read by raw pointer and
// need one entry per element; their sizes are not checked here.
backend::EnergyBalanceStep solve_fixed_energy(const EnergyBalanceProcessRequest& r,
                                              const std::vector<float>& temperature,
                                              const std::vector<float>& absorbed_shortwave,
                                              const std::vector<float>& absorbed_longwave, bool solve) {
    if (r.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::int64_t n = r.n_elements;
    const std::size_t size = static_cast<std::size_t>(n);
    backend::EnergyBalanceStep f;
    // Every output gets its final size before its address is taken below; a later resize could
    // move the storage and leave the output pointers dangling.
    f.temperature.assign(size, 0.0f);
    f.net_radiation.assign(size, 0.0f);
    f.sensible_heat.assign(size, 0.0f);
    f.latent_heat.assign(size, 0.0f);
    f.emitted_longwave.assign(size, 0.0f);
    f.converged.assign(size, 0);

    // The shortwave and longwave are the step's; the element coefficients the request's.
    const phys::FixedEnergyArrays arrays{r.n_elements,
                                         r.active.data,
                                         temperature.data(),
                                         absorbed_shortwave.data(),
                                         absorbed_longwave.data(),
                                         r.emissivity.data,
                                         r.sidedness.data,
                                         r.sensible_derivative.data,
                                         r.latent_coefficient.data,
                                         r.ground_heat.data,
                                         r.air_temperature,
                                         r.vapor_pressure,
                                         solve ? r.newton_max_iterations : 0,
                                         r.newton_tolerance};
    const phys::FixedEnergyOutputArrays outputs{f.temperature.data(),   f.net_radiation.data(), f.sensible_heat.data(),
                                                f.latent_heat.data(),   f.emitted_longwave.data(), f.converged.data()};
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        // Iterations may run on different threads, so the element routine must write only to entry
        // i of the outputs.
        for (std::int64_t i = 0; i < n; ++i) phys::solve_fixed_energy_at(arrays, outputs, i);
    });
    return f;
}

EnergyBalanceProcessResult execute_energy_balance_process(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request) {
    validate_energy_balance_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    // Element i is primitive i throughout, so a differing count would misalign the emissivity and
    // temperature overrides with the geometry.
    require_scene_element_count("energy balance", request.n_elements, scene.description().n_primitives(),
                                "\"primitive_material_ids\"");
    // Refused here, before the overrides change, rather than by the first transport.
    if (!scene.is_built()) throw std::runtime_error(scene.unbuilt_refusal());
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    backend::ThermalOverrideRestore restore(scene.description());
    // Copies the first n values into a vector of its own, leaving the request's array untouched.
    scene.description().set_primitive_emissivities(
        std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    // The request is borrowed by address for solve_energy_balance_step; it outlives the operations
    // object, which ends with this call.
    EmbreeCoupledOperations ops{scene, &request};
    EnergyBalanceProcessResult result;
    backend::run_energy_balance_process_coupled(result, request, ops, NativeBackend::embree,
                                                "embree.cpu.energy_balance_process");
    restore.keep_changes_of(request.active);
    return result;
}

}  // namespace vorn::embree
