#pragma once
// Pieces shared by the damped fixed-point loops of the coupled plant processes: the status of one
// step, the report the loop writes, the loop itself, the temperature convergence metric and the
// builder of the physiology requests handed to the physiology executor in every step.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "module/process_contracts.h"
#include "module/progress.h"

namespace vorn {

struct FixedPointStep {
    float temperature_change = 0;  // largest (weighted) temperature change over the active elements
    bool converged = false;        // every active element's inner solver converged
    float energy_residual = 0;
    float physiology_change = 0;
    // Stable ids of the elements where the three values occurred; 0 for temperature-only steps.
    std::uint64_t temperature_change_element = 0;
    std::uint64_t energy_residual_element = 0;
    std::uint64_t physiology_change_element = 0;
};

struct FixedPointReport {
    std::vector<float> temperature_change_history;
    std::vector<float> energy_residual_history;
    std::vector<float> physiology_change_history;
    std::int32_t iterations = 0;
    // The last step's values, not maxima over the history.
    float max_temperature_change = 0;
    float max_energy_residual = 0;
    float max_physiology_change = 0;
    std::uint64_t temperature_change_element = 0;
    std::uint64_t energy_residual_element = 0;
    std::uint64_t physiology_change_element = 0;
    bool converged = false;
    std::vector<std::uint8_t> element_converged;  // left to the caller; the loop does not write it
};

namespace backend {

// transport() then step() per iteration until the step converges within all three tolerances (a NaN
// never does) or max_iterations steps ran; diagnostic() runs once afterwards in every case, also when
// max_iterations <= 0. The call's Ctrl-C check (check_for_interrupt) runs before every iteration and before
// and after diagnostic(), so that an interrupted loop ends before its caller keeps anything of it.
template <class Transport, class Step, class Diagnostic>
FixedPointReport run_damped_fixed_point(std::int32_t max_iterations, float temperature_tolerance,
                                        float energy_tolerance, float physiology_tolerance, Transport&& transport,
                                        Step&& step, Diagnostic&& diagnostic) {
    // The histories grow with the steps taken: max_iterations is a cap, often far above them.
    FixedPointReport report;
    for (std::int32_t i = 0; i < max_iterations; ++i) {
        check_for_interrupt();
        transport();
        const FixedPointStep s = step();
        report.iterations = i + 1;
        report.temperature_change_history.push_back(s.temperature_change);
        report.energy_residual_history.push_back(s.energy_residual);
        report.physiology_change_history.push_back(s.physiology_change);
        report.max_temperature_change = s.temperature_change;
        report.max_energy_residual = s.energy_residual;
        report.max_physiology_change = s.physiology_change;
        report.temperature_change_element = s.temperature_change_element;
        report.energy_residual_element = s.energy_residual_element;
        report.physiology_change_element = s.physiology_change_element;
        if (s.converged && s.temperature_change <= temperature_tolerance && s.energy_residual <= energy_tolerance &&
            s.physiology_change <= physiology_tolerance) {
            report.converged = true;
            break;
        }
    }
    check_for_interrupt();
    diagnostic();
    check_for_interrupt();
    return report;
}

}  // namespace backend

// The change that the relaxed update T_prev + weight * (T_new - T_prev) applies, over the active
// elements, and whether all of them converged. Reads the `temperature` and `converged` vectors of a
// step result (a PhysiologyResult or a per-element energy-balance pass). `previous` is read at call
// time, so it follows the loop's current temperatures.
struct closure_convergence_metric {
    std::uint64_t n_elements = 0;
    const std::uint8_t* active = nullptr;  // n_elements flags
    float weight = 1;
    const float* previous = nullptr;  // n_elements temperatures

    template <class StepResult>
    FixedPointStep operator()(const StepResult& result) const {
        if (result.temperature.size() != n_elements || result.converged.size() != n_elements)
            throw std::runtime_error("native closure result length does not match elements");
        FixedPointStep step;
        step.converged = true;
        for (std::uint64_t i = 0; i < n_elements; ++i) {
            if (active[i] == 0) continue;
            const float change = std::fabs(result.temperature[i] - previous[i]) * weight;
            if (change > step.temperature_change) step.temperature_change = change;
            // A NaN or infinite new temperature is a failed element, never a converged one.
            if (!std::isfinite(change) || result.converged[i] == 0) step.converged = false;
        }
        return step;
    }
};

// Per-element inputs of the coupled physiology requests that the dynamic-photosynthesis request gives
// only as scalars, owned by the loop for one call.
struct CoupledPhysiologyArrays {
    std::vector<float> co2;
    std::vector<float> relative_humidity;
    std::vector<float> vpd;  // zeros
    std::vector<float> pressure;
    std::vector<float> wind;
    std::vector<float> quantum_yield;  // 0 unless the element is both active and fluorescent
    std::vector<float> air_temperature;
    std::vector<float> vapor_pressure;
};

// The request's scalars repeated per element and its quantum yield masked by active and fluorescent;
// the request must have passed validate_dynamic_photosynthesis_request.
CoupledPhysiologyArrays make_coupled_physiology_arrays(const PhotosynthesisDynamicRequest& request);

// Builds the one-band physiology requests of the dynamic-photosynthesis loops; copies no data, so the
// four arrays passed to a call (n_elements values each) and the captured ones must outlive the
// request. The physiology executor validates what it is handed.
struct build_coupled_physiology_request {
    const PhotosynthesisDynamicRequest& request;
    std::uint64_t n_elements;
    const CoupledPhysiologyArrays& arrays;

    PhysiologyRequest operator()(const float* apar, const float* absorbed_shortwave, const float* temperature,
                                 const float* absorbed_longwave, bool dynamic_energy_balance,
                                 bool solve_leaf_temperature, bool download_photosynthesis) const;
};

}  // namespace vorn
