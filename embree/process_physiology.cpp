/*
 * Evaluates the leaf model for each element in a parallel loop, either for the general physiology
 * solver or for the static photosynthesis process. The two physiology entries differ in their
 * validation and then share one solver, which sizes the outputs, describes inputs and outputs as
 * raw pointers and calls the per-element routine. The static process takes its own route, with
 * helpers that size the result and store each element. Validation comes first in every entry,
 * because the loops index the arrays without further checks. No state is kept between calls.
 */
#include "embree/process_physiology.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/leaf_physiology_arrays.h"
#include "module/execution_identity.h"
#include "module/owner_process.h"

namespace vorn::embree {

namespace phys = vorn::physiology;

namespace {

// The solver behind both entries; the request has passed one of the two physiology validators.
PhysiologyResult solve_validated_physiology(const PhysiologyRequest& request) {
    // Checked before the cast to an unsigned size, where a count of -1 would turn into a huge
    // allocation request.
    if (request.n_elements <= 0) throw std::invalid_argument("n_elements must be positive");
    const std::int64_t n = request.n_elements;
    const bool dynamic = request.dynamic_energy_balance;
    const std::size_t size = static_cast<std::size_t>(n);

    PhysiologyResult result;
    // Outputs are allocated in full here because the loop below writes through raw pointers and
    // cannot grow them.
    result.an.assign(size, 0.0f);
    result.gs.assign(size, 0.0f);
    result.ci.assign(size, 0.0f);
    result.phi_f.assign(size, 0.0f);
    result.converged.assign(size, 0);
    // Without the energy balance these four vectors stay empty, which a caller must expect before
    // indexing them. The data pointer of an empty vector need not be null, so the temperature
    // output is passed below as an explicit nullptr in that case.
    if (dynamic) {
        result.temperature.assign(size, 0.0f);
        result.net_radiation.assign(size, 0.0f);
        result.sensible_heat.assign(size, 0.0f);
        result.latent_heat.assign(size, 0.0f);
    }

    // This is a view, not a copy: the request's arrays must stay alive and unchanged until the
    // loop has finished. The initialisers are matched by position, so their order must follow the
    // fields of the struct; swapping two float pointers would still compile.
    const phys::PhysiologyArrays arrays{request.n_elements,
                                        request.n_bands,
                                        request.apar.data,
                                        request.temperature.data,
                                        request.co2.data,
                                        request.relative_humidity.data,
                                        request.vcmax25.data,
                                        request.jmax25.data,
                                        request.rd25.data,
                                        request.ball_berry_slope.data,
                                        request.ball_berry_intercept.data,
                                        request.quantum_yield.data,
                                        dynamic ? 1u : 0u,
                                        request.solve_leaf_temperature ? 1u : 0u,
                                        request.absorbed_shortwave.data,
                                        request.absorbed_longwave.data,
                                        request.air_temperature.data,
                                        request.vapor_pressure.data,
                                        request.pressure.data,
                                        request.wind.data,
                                        request.emissivity.data,
                                        request.sidedness.data,
                                        request.leaf_width.data,
                                        request.stomata_sides.data,
                                        request.max_iterations,
                                        request.tolerance};
    // Without the energy balance its four outputs are neither made nor written.
    const phys::PhysiologyOutputArrays outputs{result.an.data(),
                                               result.gs.data(),
                                               result.ci.data(),
                                               result.phi_f.data(),
                                               result.converged.data(),
                                               dynamic ? result.temperature.data() : nullptr,
                                               result.net_radiation.data(),
                                               result.sensible_heat.data(),
                                               result.latent_heat.data()};
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        // The signed 64-bit index matches what the element routine takes. Elements are spread over
        // threads, so element i must not depend on the result of another element.
        for (std::int64_t i = 0; i < n; ++i) phys::solve_physiology_at(arrays, outputs, i);
    });

    result.identity = make_execution_identity(NativeBackend::embree, NativeWorkflow::physiology_solver, "cpu");
    return result;
}

}  // namespace

PhysiologyResult solve_physiology(const EmbreeSceneManager& /*scene*/, const PhysiologyRequest& request) {
    validate_physiology_request(request);
    return solve_validated_physiology(request);
}

// Only the validator separates this from solve_physiology; a change to the shared solver reaches
// the coupled loop as well.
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
    // The result has to be sized before the parallel loop, since growing a vector from several
    // threads would be a data race.
    PhotosynthesisStaticResult result = phys::sized_static_photosynthesis_result(static_cast<std::size_t>(n));
    const phys::PhotosynthesisProcessArrays arrays = phys::static_photosynthesis_arrays(request);
    run_parallel_region([&] {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) {
            // The element is computed into a temporary and then stored under its own index, so
            // threads share the result object but need no lock as long as the store touches entry
            // i alone.
            phys::store_static_photosynthesis_element(result, static_cast<std::size_t>(i),
                                                      phys::execute_photosynthesis_process_static_at(arrays, i));
        }
    });

    result.identity =
        make_execution_identity(NativeBackend::embree, NativeWorkflow::photosynthesis_process_static, "cpu");
    return result;
}

}  // namespace vorn::embree
