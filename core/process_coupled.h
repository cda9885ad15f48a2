#pragma once
// The coupled plant processes, written once for every backend: the energy-balance process and the
// dynamic photosynthesis process solve all element temperatures by one damped fixed-point iteration
// in which a longwave transport through the scene alternates with independent per-element leaf
// solves. A backend instantiates the drivers with its operations type, a plain struct with these
// members (no base class):
//
//   // Installs the element temperatures (K, n_elements values) as the scene's primitive temperatures.
//   void push_temperatures(const std::vector<float>& temperature);
//   // Energy-balance transport to the host: radiation arriving at the top and bottom face of every
//   // element, in members `top` and `bottom` of n_elements values each.
//   TracedRadiation trace_energy_balance(const EnergyBalanceTransportPass& pass);
//   // Energy-balance process only: the per-element energy balance at fixed exchange coefficients
//   // from `temperature`; with `iterating` false the fluxes at `temperature` (unconverged).
//   EnergyBalanceStep solve_energy_balance_step(const std::vector<float>& temperature,
//                                               const std::vector<float>& absorbed_shortwave,
//                                               const std::vector<float>& absorbed_longwave, bool iterating);
//   // Dynamic photosynthesis only: one physiology solve of a request that
//   // build_coupled_physiology_request made (emissivity 0 allowed).
//   PhysiologyResult run_physiology(const PhysiologyRequest& request);
//
// The executors of each backend validate the request, match it to the scene, install the request's
// emissivities and own the device state the operations use; the drivers do the rest.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/physical_constants.h"
#include "module/execution_identity.h"
#include "module/process_contracts.h"
#include "module/process_energy_sif.h"
#include "module/process_fixed_point.h"

namespace vorn::backend {

// One element-wise pass of the energy-balance process (n_elements values per vector).
struct EnergyBalanceStep {
    std::vector<float> temperature;
    std::vector<float> net_radiation;
    std::vector<float> sensible_heat;
    std::vector<float> latent_heat;
    std::vector<float> emitted_longwave;
    std::vector<std::uint8_t> converged;
};

// One call of the energy-balance transport: band type 0 shortwave (sun and diffuse sky, albedos of
// the elements), 1 longwave (sky longwave plus the elements' emission at the pushed temperatures).
struct EnergyBalanceTransportPass {
    std::int32_t band_type = 1;
    std::int32_t n_samples = 0;
    float sun_irradiance = 0;        // W m-2
    float sky_diffuse_radiance = 0;  // W m-2 sr-1
    float sky_lw_radiance = 0;       // W m-2 sr-1
    float sun_dir_x = 0;
    float sun_dir_y = 0;
    float sun_dir_z = 1;
    bool two_sided = true;
    ProcessView<float> albedo;  // n_elements shortwave albedos, or empty
};

// The working state of one call; `last` is the last element-wise pass (an EnergyBalanceStep or a
// PhysiologyResult).
template <class LastPass>
struct CoupledLoopState {
    std::vector<float> temperature;  // current element temperatures, K
    std::vector<float> absorbed_longwave_top;
    std::vector<float> absorbed_longwave_bottom;
    std::vector<float> absorbed_longwave;
    std::vector<float> max_dt_history;
    std::vector<std::uint8_t> element_converged;
    LastPass last;
    std::int32_t iterations = 0;
    bool converged = false;
    float final_max_temperature_change = 0;
};
using EnergyBalanceProcessState = CoupledLoopState<EnergyBalanceStep>;
using DynamicPhotosynthesisState = CoupledLoopState<PhysiologyResult>;

namespace coupled_detail {

// The inputs every coupled loop reads; views of n values.
struct LoopElements {
    std::uint64_t n = 0;
    ProcessView<std::uint8_t> active;
    ProcessView<float> emissivity;
    ProcessView<float> sidedness;
    std::int32_t max_iterations = 0;
    float convergence_tolerance = 0;
    float damping = 1;
    std::int32_t n_samples = 0;
    float sky_lw_radiance = 0;
};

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

// False when any active element's converged byte is 0 (or missing).
inline bool all_active_converged(const ProcessView<std::uint8_t>& active, const std::vector<std::uint8_t>& converged) {
    for (std::uint64_t i = 0; i < active.count; ++i) {
        if (active[i] != 0 && (i >= converged.size() || converged[i] == 0)) return false;
    }
    return true;
}

// Pushes the state's temperatures, traces longwave at them and stores the absorbed longwave: top =
// emissivity x irradiance, bottom likewise for elements with more than one side (else 0), and their sum.
template <class Operations, class State>
void longwave_closure(Operations& ops, const LoopElements& e, State& state) {
    ops.push_temperatures(state.temperature);
    EnergyBalanceTransportPass pass;
    pass.band_type = 1;
    pass.n_samples = e.n_samples;
    pass.sky_lw_radiance = e.sky_lw_radiance;
    const auto lw = ops.trace_energy_balance(pass);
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

// One damped step: pass() solves every element at the loop's temperatures (its result becomes the
// state's last pass), the active elements move by `damping` toward the solution, and once the largest
// move is below the tolerance a second transport and pass confirm it through the metric.
template <class Operations, class State, class Pass>
FixedPointStep damped_step(Operations& ops, const LoopElements& e, State& state,
                           const closure_convergence_metric& metric, Pass&& pass) {
    state.last = pass();
    if (state.last.temperature.size() != e.n || state.last.converged.size() != e.n)
        throw std::runtime_error("native closure result length does not match elements");
    float change = 0.0f;
    for (std::uint64_t i = 0; i < e.n; ++i) {
        if (e.active[i] == 0) continue;
        const float previous = state.temperature[i];
        state.temperature[i] = e.damping * state.last.temperature[i] + (1.0f - e.damping) * previous;
        const float moved = std::fabs(state.temperature[i] - previous);
        // A non-finite move is never small enough to stop on.
        if (!std::isfinite(moved))
            change = std::numeric_limits<float>::infinity();
        else if (moved > change)
            change = moved;
    }
    ops.push_temperatures(state.temperature);
    if (change >= e.convergence_tolerance) {
        FixedPointStep step;
        step.temperature_change = change;
        return step;
    }
    longwave_closure(ops, e, state);
    state.last = pass();
    const FixedPointStep step = metric(state.last);
    state.element_converged = state.last.converged;
    return step;
}

// An element has converged when its own leaf solve has and the damped move the final pass would still
// make, damping x |T_solved - T|, lies strictly below the tolerance: the loop's converged flag is then
// exactly "every active element converged", and an element still moving by the transport's Monte Carlo
// noise is not reported as converged. A NaN move never converges.
template <class Pass>
std::vector<std::uint8_t> elements_converged(const LoopElements& e, const std::vector<float>& temperature,
                                             const Pass& solved) {
    std::vector<std::uint8_t> converged(solved.converged);
    for (std::uint64_t i = 0; i < e.n && i < converged.size(); ++i) {
        const float moved = std::fabs(solved.temperature[i] - temperature[i]) * e.damping;
        if (!(moved < e.convergence_tolerance)) converged[i] = 0;
    }
    return converged;
}

// Final transport and pass at the last temperatures (not relaxed): returns their metric, takes their
// per-element convergence, and leaves the reported per-element values (report_pass) as the state's last
// pass.
template <class Operations, class State, class Pass, class ReportPass>
FixedPointStep final_closure(Operations& ops, const LoopElements& e, State& state,
                             const closure_convergence_metric& metric, Pass&& pass, ReportPass&& report_pass) {
    longwave_closure(ops, e, state);
    const auto solved = pass();
    const FixedPointStep final_metric = metric(solved);
    state.element_converged = elements_converged(e, state.temperature, solved);
    state.last = report_pass();
    if (state.last.temperature.size() != e.n)
        throw std::runtime_error("native closure diagnostic length does not match elements");
    return final_metric;
}

// The loop of both processes: start at `initial` with zero longwave, run the damped fixed point with
// only the temperature change deciding, and report the final closure's change as the last history
// entry; converged needs that change strictly below the tolerance.
template <class Operations, class State, class Transport, class Step, class Final>
void iterate(Operations& ops, const LoopElements& e, const ProcessView<float>& initial, State& state,
             Transport&& transport, Step&& step, Final&& final_pass) {
    const std::size_t n = static_cast<std::size_t>(e.n);
    state.temperature.assign(initial.data, initial.data + n);
    state.absorbed_longwave_top.assign(n, 0.0f);
    state.absorbed_longwave_bottom.assign(n, 0.0f);
    state.absorbed_longwave.assign(n, 0.0f);
    ops.push_temperatures(state.temperature);
    const closure_convergence_metric metric{e.n, e.active.data, e.damping, state.temperature.data()};

    FixedPointStep final_metric;
    constexpr float unbounded = std::numeric_limits<float>::infinity();
    const FixedPointReport report = run_damped_fixed_point(
        e.max_iterations, e.convergence_tolerance, unbounded, unbounded, [&] { transport(state); },
        [&] { return step(state, metric); }, [&] { final_metric = final_pass(state, metric); });

    state.iterations = report.iterations;
    state.max_dt_history = report.temperature_change_history;
    state.final_max_temperature_change = final_metric.temperature_change;
    if (!state.max_dt_history.empty()) state.max_dt_history.back() = final_metric.temperature_change;
    state.converged = e.convergence_tolerance > final_metric.temperature_change && final_metric.converged;
}

struct AbsorbedShortwave {
    std::vector<float> top;
    std::vector<float> bottom;
    std::vector<float> total;
};

// The request's absorbed shortwave, or one traced shortwave pass times (1 - albedo); a single-sided
// element never absorbs on its bottom face.
template <class Operations>
AbsorbedShortwave energy_balance_process_shortwave(Operations& ops, const EnergyBalanceProcessRequest& r) {
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    AbsorbedShortwave sw{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    if (r.precomputed_shortwave) {
        sw.top.assign(r.absorbed_shortwave_top.data, r.absorbed_shortwave_top.data + n);
        sw.bottom.assign(r.absorbed_shortwave_bottom.data, r.absorbed_shortwave_bottom.data + n);
    } else {
        EnergyBalanceTransportPass pass;
        pass.band_type = 0;
        pass.n_samples = r.n_samples;
        pass.sun_irradiance = r.sw_direct;
        pass.sky_diffuse_radiance = r.sw_diffuse_radiance;
        pass.sun_dir_x = r.sun_dir_x;
        pass.sun_dir_y = r.sun_dir_y;
        pass.sun_dir_z = r.sun_dir_z;
        pass.albedo = r.sw_albedo;
        const auto traced = ops.trace_energy_balance(pass);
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

}  // namespace coupled_detail

// The damped loop of the energy-balance process over the given total absorbed shortwave (n values).
template <class Operations>
EnergyBalanceProcessState iterate_energy_balance_process(Operations& ops, const EnergyBalanceProcessRequest& r,
                                                         const std::vector<float>& absorbed_shortwave) {
    namespace d = coupled_detail;
    const d::LoopElements e = d::loop_elements(r);
    EnergyBalanceProcessState state;
    auto solve_pass = [&](EnergyBalanceProcessState& s, bool iterating) {
        return ops.solve_energy_balance_step(s.temperature, absorbed_shortwave, s.absorbed_longwave, iterating);
    };
    auto energy_balance_process_longwave_closure = [&](EnergyBalanceProcessState& s) {
        d::longwave_closure(ops, e, s);
    };
    auto energy_balance_process_step_closure = [&](EnergyBalanceProcessState& s,
                                                   const closure_convergence_metric& metric) {
        return d::damped_step(ops, e, s, metric, [&] { return solve_pass(s, true); });
    };
    auto energy_balance_process_diagnostic_closure = [&](EnergyBalanceProcessState& s,
                                                         const closure_convergence_metric& metric) {
        return d::final_closure(
            ops, e, s, metric, [&] { return solve_pass(s, true); }, [&] { return solve_pass(s, false); });
    };
    d::iterate(ops, e, r.initial_temperature, state, energy_balance_process_longwave_closure,
               energy_balance_process_step_closure, energy_balance_process_diagnostic_closure);
    return state;
}

// The energy-balance process on a request that the executor validated and matched to the scene.
template <class Operations>
EnergyBalanceProcessResult& run_energy_balance_process_coupled(EnergyBalanceProcessResult& result,
                                                               const EnergyBalanceProcessRequest& r, Operations& ops,
                                                               NativeBackend backend, const std::string& executor) {
    namespace d = coupled_detail;
    validate_energy_balance_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("energy balance n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(r.n_elements);

    d::AbsorbedShortwave sw = d::energy_balance_process_shortwave(ops, r);
    EnergyBalanceProcessState state = iterate_energy_balance_process(ops, r, sw.total);

    result = EnergyBalanceProcessResult{};
    result.temperature = std::move(state.temperature);
    result.absorbed_shortwave_top = std::move(sw.top);
    result.absorbed_shortwave_bottom = std::move(sw.bottom);
    result.absorbed_shortwave = std::move(sw.total);
    result.absorbed_longwave_top = std::move(state.absorbed_longwave_top);
    result.absorbed_longwave_bottom = std::move(state.absorbed_longwave_bottom);
    result.absorbed_longwave = std::move(state.absorbed_longwave);
    result.emitted_longwave = std::move(state.last.emitted_longwave);
    result.net_radiation = std::move(state.last.net_radiation);
    result.sensible_heat = std::move(state.last.sensible_heat);
    result.latent_heat = std::move(state.last.latent_heat);
    result.ground_heat.assign(r.ground_heat.data, r.ground_heat.data + n);
    result.max_dt_history = std::move(state.max_dt_history);
    result.active_mask.assign(r.active.data, r.active.data + n);
    result.element_converged = std::move(state.element_converged);
    for (std::size_t i = 0; i < n; ++i) {
        if (r.active[i] != 0) continue;
        result.ground_heat[i] = 0.0f;
        if (i < result.latent_heat.size()) result.latent_heat[i] = 0.0f;
        if (i < result.sensible_heat.size()) result.sensible_heat[i] = 0.0f;
        if (i < result.net_radiation.size()) result.net_radiation[i] = 0.0f;
        if (i < result.element_converged.size()) result.element_converged[i] = 0;
    }
    result.iterations = state.iterations;
    result.converged = state.converged && d::all_active_converged(r.active, result.element_converged);
    result.final_max_temperature_change = state.final_max_temperature_change;
    result.identity = ExecutionIdentity{backend, NativeWorkflow::energy_balance_process, executor, true};
    check_for_interrupt();  // the last moment a Ctrl-C can still leave the scene as it was
    return result;
}

// The physiology passes of one dynamic-photosynthesis call over the loop's current temperatures and
// absorbed longwave: temperature passes solve the leaf temperature (flags 1, 1, 0), flux passes report
// photosynthesis and fluxes at the current temperatures (flags 1, 0, 1).
template <class Operations>
struct DynamicPhysiologyPasses {
    Operations& ops;
    const PhotosynthesisDynamicRequest& request;
    build_coupled_physiology_request build;

    PhysiologyResult run(const ProcessView<float>& apar, const ProcessView<float>& shortwave,
                         const std::vector<float>& temperature, const DynamicPhotosynthesisState& s,
                         bool solve_leaf_temperature) const {
        return ops.run_physiology(build(apar.data, shortwave.data, temperature.data(), s.absorbed_longwave.data(), true,
                                        solve_leaf_temperature, !solve_leaf_temperature));
    }
    PhysiologyResult run(const ProcessView<float>& apar, const ProcessView<float>& shortwave,
                         const DynamicPhotosynthesisState& s, bool solve_leaf_temperature) const {
        return run(apar, shortwave, s.temperature, s, solve_leaf_temperature);
    }
    // One leaf fraction (the sunlit or the shaded part of every element) under the loop's absorbed longwave:
    // its own leaf temperature is solved from the loop temperature, and its photosynthesis and fluxes are
    // those at that temperature, so each fraction's reported fluxes balance as the element's do. An inactive
    // element is not solved and stays at the loop temperature. `converged` is the temperature solve's.
    PhysiologyResult fraction_pass(const ProcessView<float>& apar, const ProcessView<float>& shortwave,
                                   const DynamicPhotosynthesisState& s) const {
        const PhysiologyResult solved = run(apar, shortwave, s, true);
        if (solved.temperature.size() != s.temperature.size() || solved.converged.size() != s.temperature.size())
            throw std::runtime_error("native closure diagnostic length does not match elements");
        std::vector<float> temperature(s.temperature);
        for (std::size_t i = 0; i < temperature.size(); ++i) {
            if (request.active[i] != 0) temperature[i] = solved.temperature[i];
        }
        PhysiologyResult fluxes = run(apar, shortwave, temperature, s, false);
        fluxes.converged = solved.converged;
        return fluxes;
    }
    PhysiologyResult temperature_pass(const DynamicPhotosynthesisState& s) const {
        return run(request.apar, request.absorbed_shortwave, s, true);
    }
    PhysiologyResult flux_pass(const DynamicPhotosynthesisState& s) const {
        return run(request.apar, request.absorbed_shortwave, s, false);
    }
};

template <class Operations>
DynamicPhotosynthesisState iterate_dynamic_photosynthesis(Operations& ops, const PhotosynthesisDynamicRequest& r,
                                                          const DynamicPhysiologyPasses<Operations>& passes) {
    namespace d = coupled_detail;
    const d::LoopElements e = d::loop_elements(r);
    DynamicPhotosynthesisState state;
    auto dynamic_photosynthesis_longwave_closure = [&](DynamicPhotosynthesisState& s) {
        d::longwave_closure(ops, e, s);
    };
    auto dynamic_photosynthesis_step_closure = [&](DynamicPhotosynthesisState& s,
                                                   const closure_convergence_metric& metric) {
        return d::damped_step(ops, e, s, metric, [&] { return passes.temperature_pass(s); });
    };
    auto dynamic_photosynthesis_diagnostic_closure = [&](DynamicPhotosynthesisState& s,
                                                         const closure_convergence_metric& metric) {
        return d::final_closure(
            ops, e, s, metric, [&] { return passes.temperature_pass(s); }, [&] { return passes.flux_pass(s); });
    };
    d::iterate(ops, e, r.initial_temperature, state, dynamic_photosynthesis_longwave_closure,
               dynamic_photosynthesis_step_closure, dynamic_photosynthesis_diagnostic_closure);
    return state;
}

// The dynamic photosynthesis process on a request that the executor validated and matched to the scene.
template <class Operations>
PhotosynthesisDynamicResult& run_dynamic_photosynthesis_coupled(PhotosynthesisDynamicResult& result,
                                                                const PhotosynthesisDynamicRequest& r,
                                                                Operations& ops, NativeBackend backend,
                                                                const std::string& executor) {
    namespace d = coupled_detail;
    validate_dynamic_photosynthesis_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    const CoupledPhysiologyArrays arrays = make_coupled_physiology_arrays(r);
    const DynamicPhysiologyPasses<Operations> passes{ops, r, build_coupled_physiology_request{r, n, arrays}};

    DynamicPhotosynthesisState state = iterate_dynamic_photosynthesis(ops, r, passes);

    result = PhotosynthesisDynamicResult{};
    PhysiologyResult& p = state.last;
    result.an = p.an;
    result.gs = p.gs;
    result.ci = p.ci;
    result.phi_f = p.phi_f;
    result.net_radiation = p.net_radiation;
    result.sensible_heat = p.sensible_heat;
    result.latent_heat = p.latent_heat;
    result.apar.assign(r.apar.data, r.apar.data + n);
    result.active_mask.assign(r.active.data, r.active.data + n);
    result.element_converged = state.element_converged;
    result.absorbed_longwave_top = state.absorbed_longwave_top;
    result.absorbed_longwave_bottom = state.absorbed_longwave_bottom;
    result.absorbed_longwave = state.absorbed_longwave;
    // grey-body emission of element i's faces at temperature t, W m-2 of leaf
    const auto emitted = [&r](std::size_t i, float t) {
        return r.sidedness[i] * r.emissivity[i] * core::kStefanBoltzmann * t * t * t * t;
    };
    result.emitted_longwave.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) result.emitted_longwave[i] = emitted(i, state.temperature[i]);
    std::vector<float>* const blended[] = {
        &result.an,         &result.gs, &result.ci, &result.phi_f, &result.net_radiation, &result.sensible_heat,
        &result.latent_heat};
    for (std::vector<float>* v : blended) {
        if (v->size() != n) throw std::runtime_error("native closure diagnostic length does not match elements");
    }
    if (result.element_converged.size() != n)
        throw std::runtime_error("native closure result length does not match elements");
    for (std::size_t i = 0; i < n; ++i) {
        if (r.active[i] != 0) continue;
        for (std::vector<float>* v : blended) (*v)[i] = 0.0f;
        result.element_converged[i] = 0;
    }

    if (r.conditional) {
        result.sunlit_fraction.assign(r.sunlit_fraction.data, r.sunlit_fraction.data + n);
        result.apar_sunlit.assign(r.apar_sunlit.data, r.apar_sunlit.data + n);
        result.apar_shaded.assign(r.apar_shaded.data, r.apar_shaded.data + n);
        const PhysiologyResult s = passes.fraction_pass(r.apar_sunlit, r.shortwave_sunlit, state);
        const PhysiologyResult h = passes.fraction_pass(r.apar_shaded, r.shortwave_shaded, state);
        const std::vector<float>* const sunlit[] = {
            &s.an, &s.gs, &s.ci, &s.phi_f, &s.net_radiation, &s.sensible_heat, &s.latent_heat};
        const std::vector<float>* const shaded[] = {
            &h.an, &h.gs, &h.ci, &h.phi_f, &h.net_radiation, &h.sensible_heat, &h.latent_heat};
        for (std::size_t v = 0; v < std::size(blended); ++v) {
            if (sunlit[v]->size() != n || shaded[v]->size() != n)
                throw std::runtime_error("native closure diagnostic length does not match elements");
        }
        if (s.temperature.size() != n || h.temperature.size() != n || s.converged.size() != n ||
            h.converged.size() != n)
            throw std::runtime_error("native closure diagnostic length does not match elements");
        result.temperature_sunlit = s.temperature;
        result.temperature_shaded = h.temperature;
        result.an_sunlit = s.an;
        result.an_shaded = h.an;
        for (std::size_t i = 0; i < n; ++i) {
            const float f = r.sunlit_fraction[i];
            for (std::size_t v = 0; v < std::size(blended); ++v)
                (*blended[v])[i] = f * (*sunlit[v])[i] + (1.0f - f) * (*shaded[v])[i];
            // each part emits at its own temperature, as its net radiation counts: the blend keeps absorbed -
            // emitted equal to net_radiation
            result.emitted_longwave[i] = f * emitted(i, s.temperature[i]) + (1.0f - f) * emitted(i, h.temperature[i]);
            if (r.active[i] != 0 && (s.converged[i] == 0 || h.converged[i] == 0)) result.element_converged[i] = 0;
        }
    }

    result.temperature = std::move(state.temperature);
    result.iterations = state.iterations;
    result.converged = state.converged && d::all_active_converged(r.active, result.element_converged);
    result.final_max_temperature_change = state.final_max_temperature_change;
    result.identity = ExecutionIdentity{backend, NativeWorkflow::photosynthesis_process_dynamic, executor, true};
    check_for_interrupt();  // the last moment a Ctrl-C can still leave the scene as it was
    return result;
}

}  // namespace vorn::backend
