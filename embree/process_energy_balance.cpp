#include "embree/process_energy_balance.h"

#include <cstddef>
#include <string>

#include "core/leaf_physiology.h"

namespace vorn::embree {

namespace phys = vorn::physiology;

namespace coupled_loop {

bool all_active_converged(const ProcessView<std::uint8_t>& active, const std::vector<std::uint8_t>& converged) {
    for (std::uint64_t i = 0; i < active.count; ++i) {
        if (active[i] != 0 && (i >= converged.size() || converged[i] == 0)) return false;
    }
    return true;
}

}  // namespace coupled_loop

namespace {

struct AbsorbedShortwave {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> total;
};

// Traced once per call unless the request brings the absorbed values; a single-sided element never
// absorbs on its bottom face.
AbsorbedShortwave energy_balance_process_shortwave_closure(EmbreeSceneManager& scene,
                                                           const EnergyBalanceProcessRequest& r) {
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    AbsorbedShortwave sw{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    if (r.precomputed_shortwave) {
        sw.top.assign(r.absorbed_shortwave_top.data, r.absorbed_shortwave_top.data + n);
        sw.bottom.assign(r.absorbed_shortwave_bottom.data, r.absorbed_shortwave_bottom.data + n);
    } else {
        const float sun = r.sw_direct;
        const float sky = r.sw_diffuse_radiance;
        const ElementRadiationResult traced =
            run_element_rt_cpu(scene, r.n_samples, 8, 0, &sun, &sky, 0.0f, r.sun_dir_x, r.sun_dir_y, r.sun_dir_z, true,
                               r.sw_albedo.data, nullptr, nullptr, nullptr, 0);
        if (traced.top.size() != n || traced.bottom.size() != n)
            throw std::runtime_error("native shortwave result length does not match elements");
        for (std::size_t i = 0; i < n; ++i) {
            const float absorptance = 1.0f - r.sw_albedo[i];
            sw.top[i] = absorptance * traced.top[i];
            sw.bottom[i] = r.sidedness[i] > 1.0f ? absorptance * traced.bottom[i] : 0.0f;
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (r.sidedness[i] <= 1.0f) sw.bottom[i] = 0.0f;
        sw.total[i] = sw.top[i] + sw.bottom[i];
    }
    return sw;
}

}  // namespace

FixedEnergyResult solve_fixed_energy(const EnergyBalanceProcessRequest& r, const std::vector<float>& temperature,
                                     const std::vector<float>& absorbed_shortwave,
                                     const std::vector<float>& absorbed_longwave, bool solve) {
    if (r.n_elements <= 0) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::int64_t n = r.n_elements;
    const std::size_t size = static_cast<std::size_t>(n);
    FixedEnergyResult f;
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
        if (r.active[e] == 0) {
            f.temperature[k] = temperature[k];
            continue;
        }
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
        const phys::LeafEnergyBalanceOutput o = phys::solve_leaf_energy_balance(in);
        f.temperature[k] = o.temperature;
        f.net_radiation[k] = o.net_radiation;
        f.sensible_heat[k] = o.sensible_heat;
        f.latent_heat[k] = o.latent_heat;
        f.emitted_longwave[k] = o.emitted_longwave;
        f.converged[k] = o.converged;
    }
    return f;
}

EnergyBalanceLoopState iterate_energy_balance_process(EmbreeSceneManager& scene, const EnergyBalanceProcessRequest& r,
                                                      const std::vector<float>& absorbed_shortwave) {
    const coupled_loop::LoopElements e = coupled_loop::loop_elements(r);
    EnergyBalanceLoopState state;
    auto solve_pass = [&](EnergyBalanceLoopState& s) {
        return solve_fixed_energy(r, s.temperature, absorbed_shortwave, s.absorbed_longwave, true);
    };
    auto energy_balance_process_longwave_closure = [&](EnergyBalanceLoopState& s) {
        coupled_loop::trace_longwave(scene, e, s);
    };
    auto energy_balance_process_step_closure = [&](EnergyBalanceLoopState& s,
                                                   const closure_convergence_metric& metric) {
        return coupled_loop::damped_step(scene, e, s, s.fluxes, metric, [&] { return solve_pass(s); });
    };
    auto energy_balance_process_diagnostic_closure = [&](EnergyBalanceLoopState& s,
                                                         const closure_convergence_metric& metric) {
        return coupled_loop::final_diagnostic(
            scene, e, s, s.fluxes, metric, [&] { return solve_pass(s); },
            [&] { return solve_fixed_energy(r, s.temperature, absorbed_shortwave, s.absorbed_longwave, false); });
    };
    coupled_loop::iterate(scene, e, r.initial_temperature, state, energy_balance_process_longwave_closure,
                          energy_balance_process_step_closure, energy_balance_process_diagnostic_closure);
    return state;
}

EnergyBalanceProcessResult run_energy_balance_process_coupled(const EnergyBalanceProcessRequest& r,
                                                              EmbreeSceneManager& scene, NativeBackend backend,
                                                              const char* executor) {
    validate_energy_balance_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(r.n_elements);

    AbsorbedShortwave sw = energy_balance_process_shortwave_closure(scene, r);
    EnergyBalanceLoopState state = iterate_energy_balance_process(scene, r, sw.total);

    EnergyBalanceProcessResult result;
    result.temperature = std::move(state.temperature);
    result.absorbed_shortwave_top = std::move(sw.top);
    result.absorbed_shortwave_bottom = std::move(sw.bottom);
    result.absorbed_shortwave = std::move(sw.total);
    result.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    result.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    result.absorbed_longwave = std::move(state.absorbed_longwave);
    result.emitted_longwave = std::move(state.fluxes.emitted_longwave);
    result.net_radiation = std::move(state.fluxes.net_radiation);
    result.sensible_heat = std::move(state.fluxes.sensible_heat);
    result.latent_heat = std::move(state.fluxes.latent_heat);
    result.ground_heat.assign(r.ground_heat.data, r.ground_heat.data + n);
    result.max_dt_history = std::move(state.max_dt_history);
    result.active_mask.assign(r.active.data, r.active.data + n);
    result.element_converged = std::move(state.element_converged);
    for (std::size_t i = 0; i < n; ++i) {
        if (r.active[i] != 0) continue;
        result.ground_heat[i] = 0.0f;
        result.latent_heat[i] = 0.0f;
        result.sensible_heat[i] = 0.0f;
        result.net_radiation[i] = 0.0f;
        if (i < result.element_converged.size()) result.element_converged[i] = 0;
    }
    result.iterations = state.iterations;
    result.converged = state.converged && coupled_loop::all_active_converged(r.active, result.element_converged);
    result.final_max_temperature_change = state.final_max_temperature_change;
    result.identity = ExecutionIdentity{backend, NativeWorkflow::energy_balance_process, std::string(executor), true};
    return result;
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
    scene.description().set_primitive_emissivities(std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    return run_energy_balance_process_coupled(request, scene, NativeBackend::embree,
                                              "embree.cpu.energy_balance_process");
}

}  // namespace vorn::embree
