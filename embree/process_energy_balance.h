#pragma once
// CPU energy-balance process: longwave transport over the whole scene alternates with independent
// per-element Newton solves, damped, until the temperatures stop moving. The loop pieces that the
// dynamic-photosynthesis process shares live in `coupled_loop`.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "embree/element_rt.h"
#include "embree/scene_manager.h"
#include "module/execution_identity.h"
#include "module/process_energy_sif.h"
#include "module/process_fixed_point.h"

namespace vorn::embree {

// One per-element pass over all elements.
struct FixedEnergyResult {
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> emitted_longwave;
    std::vector<std::uint8_t> converged;
};

struct EnergyBalanceLoopState {
    std::vector<float> temperature;  // current element temperatures, K
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> max_dt_history;
    std::vector<std::uint8_t> element_converged;
    FixedEnergyResult fluxes;  // the last per-element pass
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0;
};

// Validates, requires n_elements == the scene's primitive count and a built scene (both refused before
// the scene is touched), installs the request's emissivities as the scene's per-primitive emissivity
// override and runs the coupled solve. The scene keeps that override and the temperature override of
// the last longwave pass.
EnergyBalanceProcessResult execute_energy_balance_process(EmbreeSceneManager& scene,
                                                          const EnergyBalanceProcessRequest& request);

EnergyBalanceProcessResult run_energy_balance_process_coupled(const EnergyBalanceProcessRequest& request,
                                                              EmbreeSceneManager& scene, NativeBackend backend,
                                                              const char* executor);

// Newton per active element from `temperature` (solve) or the fluxes at `temperature` (no solve, all
// unconverged); inactive elements keep their temperature and report zeros.
FixedEnergyResult solve_fixed_energy(const EnergyBalanceProcessRequest& request, const std::vector<float>& temperature,
                                     const std::vector<float>& absorbed_shortwave,
                                     const std::vector<float>& absorbed_longwave, bool solve);

// The damped fixed-point loop of the process over the given total absorbed shortwave (n values).
EnergyBalanceLoopState iterate_energy_balance_process(EmbreeSceneManager& scene,
                                                      const EnergyBalanceProcessRequest& request,
                                                      const std::vector<float>& absorbed_shortwave);

namespace coupled_loop {

// Per-element inputs every coupled loop reads; views of n values.
struct LoopElements {
    std::uint64_t n = 0;
    ProcessView<std::uint8_t> active;
    ProcessView<float> emissivity;
    ProcessView<float> sidedness;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0;
    float damping = 1;
    std::int32_t n_samples = 0;  // longwave rays per element and face
    float sky_lw_radiance = 0;
};

// The loop inputs of an energy-balance or dynamic-photosynthesis request (same field names).
template <class Request>
LoopElements loop_elements(const Request& r) {
    LoopElements e;
    e.n = static_cast<std::uint64_t>(r.n_elements);
    e.active = r.active;
    e.emissivity = r.emissivity;
    e.sidedness = r.sidedness;
    e.max_iterations = r.max_iterations;
    e.convergence_tolerance = r.convergence_tolerance;
    e.damping = r.damping;
    e.n_samples = r.n_samples;
    e.sky_lw_radiance = r.sky_lw_radiance;
    return e;
}

// Installs `temperature` as the scene's temperature override, traces longwave at it and stores the
// absorbed longwave: top = emissivity x irradiance, bottom likewise for elements with more than one
// side (else 0), and their sum.
template <class State>
void trace_longwave(EmbreeSceneManager& scene, const LoopElements& e, State& state) {
    scene.description().set_primitive_temperatures(state.temperature);
    const ElementRadiationResult lw = run_element_rt_cpu(scene, e.n_samples, 8, 1, nullptr, nullptr, e.sky_lw_radiance,
                                                         0.0f, 0.0f, 1.0f, true, nullptr, nullptr, nullptr, nullptr, 0);
    if (lw.top.size() != e.n || lw.bottom.size() != e.n)
        throw std::runtime_error("native longwave result length does not match elements");
    for (std::uint64_t i = 0; i < e.n; ++i) {
        const float top = e.emissivity[i] * lw.top[i];
        const float bottom = e.sidedness[i] > 1.0f ? e.emissivity[i] * lw.bottom[i] : 0.0f;
        state.absorbed_longwave_top[i] = top;
        state.absorbed_longwave_bottom[i] = bottom;
        state.absorbed_longwave[i] = top + bottom;
    }
}

// One damped step: pass() solves every element at the loop's temperatures (its result goes to
// `stored`), the active elements move by `damping` toward the solution, and once the largest move is
// below the tolerance a second transport and pass confirm it through the metric.
template <class State, class PassResult, class Pass>
FixedPointStep damped_step(EmbreeSceneManager& scene, const LoopElements& e, State& state, PassResult& stored,
                           const closure_convergence_metric& metric, Pass&& pass) {
    stored = pass();
    if (stored.temperature.size() != e.n || stored.converged.size() != e.n)
        throw std::runtime_error("native closure result length does not match elements");
    float change = 0.0f;
    for (std::uint64_t i = 0; i < e.n; ++i) {
        if (e.active[i] == 0) continue;
        const float previous = state.temperature[i];
        state.temperature[i] = e.damping * stored.temperature[i] + (1.0f - e.damping) * previous;
        const float moved = std::fabs(state.temperature[i] - previous);
        // A non-finite move is never small enough to stop on.
        if (!std::isfinite(moved))
            change = std::numeric_limits<float>::infinity();
        else if (moved > change)
            change = moved;
    }
    scene.description().set_primitive_temperatures(state.temperature);
    if (change >= e.convergence_tolerance) {
        FixedPointStep step;
        step.temperature_change = change;
        return step;
    }
    trace_longwave(scene, e, state);
    stored = pass();
    const FixedPointStep step = metric(stored);
    state.element_converged = stored.converged;
    return step;
}

// Final transport and pass at the last temperatures: returns their metric and leaves the reported
// per-element values (report_pass) in `stored`.
template <class State, class PassResult, class Pass, class ReportPass>
FixedPointStep final_diagnostic(EmbreeSceneManager& scene, const LoopElements& e, State& state, PassResult& stored,
                                const closure_convergence_metric& metric, Pass&& pass, ReportPass&& report_pass) {
    trace_longwave(scene, e, state);
    const PassResult solved = pass();
    const FixedPointStep final_metric = metric(solved);
    state.element_converged = solved.converged;
    stored = report_pass();
    if (stored.temperature.size() != e.n)
        throw std::runtime_error("native closure diagnostic length does not match elements");
    return final_metric;
}

// The loop driver of both processes: start at `initial`, zero longwave, run the damped fixed point with
// only the temperature change deciding, and take the final metric as the last history entry.
template <class State, class Transport, class Step, class Diagnostic>
void iterate(EmbreeSceneManager& scene, const LoopElements& e, const ProcessView<float>& initial, State& state,
             Transport&& transport, Step&& step, Diagnostic&& diagnostic) {
    const std::size_t n = static_cast<std::size_t>(e.n);
    state.temperature.assign(initial.data, initial.data + n);
    state.absorbed_longwave_top.assign(n, 0.0f);
    state.absorbed_longwave_bottom.assign(n, 0.0f);
    state.absorbed_longwave.assign(n, 0.0f);
    state.max_dt_history.reserve(e.max_iterations > 0 ? static_cast<std::size_t>(e.max_iterations) : 0);
    scene.description().set_primitive_temperatures(state.temperature);
    const closure_convergence_metric metric{e.n, e.active.data, e.damping, state.temperature.data()};

    FixedPointStep final_metric;
    constexpr float unbounded = std::numeric_limits<float>::infinity();
    const FixedPointReport report = backend::run_damped_fixed_point(
        e.max_iterations, e.convergence_tolerance, unbounded, unbounded, [&] { transport(state); },
        [&] { return step(state, metric); }, [&] { final_metric = diagnostic(state, metric); });

    state.iterations = report.iterations;
    state.max_dt_history = report.temperature_change_history;
    state.final_max_temperature_change = final_metric.temperature_change;
    if (!state.max_dt_history.empty()) state.max_dt_history.back() = final_metric.temperature_change;
    state.converged = e.convergence_tolerance > final_metric.temperature_change && final_metric.converged;
}

// False when any active element's converged byte is 0.
bool all_active_converged(const ProcessView<std::uint8_t>& active, const std::vector<std::uint8_t>& converged);

}  // namespace coupled_loop

}  // namespace vorn::embree
