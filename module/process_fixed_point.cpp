/*
 * Prepares the inputs of the physiology requests that the coupled photosynthesis loops issue in
 * each step. make_coupled_physiology_arrays runs first and spreads the request's scalars into
 * per-element vectors. build_coupled_physiology_request then points views at those vectors and at
 * the arrays of the current step, so repeated calls reuse the same storage and differ only in the
 * four pointers and three flags.
 */
#include "module/process_fixed_point.h"

namespace vorn {

CoupledPhysiologyArrays make_coupled_physiology_arrays(const PhotosynthesisDynamicRequest& request) {
    // A negative count becomes 0 here, because cast directly to size_t it would turn into a huge
    // length for the assigns below.
    const std::size_t n = request.n_elements > 0 ? static_cast<std::size_t>(request.n_elements) : 0;
    CoupledPhysiologyArrays arrays;
    arrays.co2.assign(n, request.co2);
    arrays.relative_humidity.assign(n, request.relative_humidity);
    arrays.vpd.assign(n, 0.0f);
    arrays.pressure.assign(n, request.pressure);
    arrays.wind.assign(n, request.wind);
    arrays.air_temperature.assign(n, request.air_temperature);
    arrays.vapor_pressure.assign(n, request.vapor_pressure);
    arrays.quantum_yield.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        // The active flag is tested first, so for an inactive element neither the fluorescent flag
        // nor the yield is read.
        if (request.active[i] != 0 && request.fluorescent[i] != 0) arrays.quantum_yield[i] = request.quantum_yield[i];
    }
    return arrays;
}

PhysiologyRequest build_coupled_physiology_request::operator()(const float* apar, const float* absorbed_shortwave,
                                                               const float* temperature,
                                                               const float* absorbed_longwave,
                                                               bool dynamic_energy_balance,
                                                               bool solve_leaf_temperature,
                                                               bool download_photosynthesis) const {
    const std::uint64_t n = n_elements;
    // Every view gets the length n_elements, while the request's own count comes from
    // request.n_elements, so the two must agree.
    auto view = [n](const float* values) { return ProcessView<float>{values, n}; };
    PhysiologyRequest r;
    r.n_elements = request.n_elements;
    r.n_bands = 1;
    r.apar = view(apar);
    r.temperature = view(temperature);
    r.co2 = view(arrays.co2.data());
    r.relative_humidity = view(arrays.relative_humidity.data());
    r.vpd = view(arrays.vpd.data());
    r.pressure = view(arrays.pressure.data());
    r.wind = view(arrays.wind.data());
    r.vcmax25 = request.vcmax25;
    r.jmax25 = request.jmax25;
    r.rd25 = request.rd25;
    r.ball_berry_slope = request.ball_berry_slope;
    r.ball_berry_intercept = request.ball_berry_intercept;
    r.quantum_yield = view(arrays.quantum_yield.data());
    r.dynamic_energy_balance = dynamic_energy_balance;
    r.solve_leaf_temperature = solve_leaf_temperature;
    r.download_photosynthesis = download_photosynthesis;
    // Without the dynamic energy balance these fields keep their defaults, and the two
    // absorbed-radiation pointers passed in are ignored.
    if (dynamic_energy_balance) {
        r.absorbed_shortwave = view(absorbed_shortwave);
        r.absorbed_longwave = view(absorbed_longwave);
        r.air_temperature = view(arrays.air_temperature.data());
        r.vapor_pressure = view(arrays.vapor_pressure.data());
        r.emissivity = request.emissivity;
        r.sidedness = request.sidedness;
        r.leaf_width = request.leaf_width;
        r.stomata_sides = request.stomata_sides;
    }
    r.max_iterations = request.physiology_max_iterations;
    r.tolerance = request.physiology_tolerance;
    return r;
}

}  // namespace vorn
