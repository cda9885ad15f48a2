#include "embree/process_dynamic.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "core/leaf_physiology.h"
#include "embree/process_energy_balance.h"
#include "embree/process_physiology.h"
#include "module/process_fixed_point.h"

namespace vorn::embree {

namespace {

// The physiology passes of one call, over the loop's current temperatures and absorbed longwave.
struct PhysiologyPasses {
    EmbreeSceneManager& scene;
    const PhotosynthesisDynamicRequest& request;
    build_coupled_physiology_request build;

    PhysiologyResult run(const ProcessView<float>& apar, const ProcessView<float>& shortwave,
                         const DynamicPhotosynthesisLoopState& s, bool solve_leaf_temperature) const {
        return solve_coupled_physiology_pass(
            scene, build(apar.data, shortwave.data, s.temperature.data(), s.absorbed_longwave.data(), true,
                         solve_leaf_temperature, !solve_leaf_temperature));
    }
    PhysiologyResult temperature_pass(const DynamicPhotosynthesisLoopState& s) const {
        return run(request.apar, request.absorbed_shortwave, s, true);
    }
    PhysiologyResult flux_pass(const DynamicPhotosynthesisLoopState& s) const {
        return run(request.apar, request.absorbed_shortwave, s, false);
    }
};

DynamicPhotosynthesisLoopState iterate_dynamic_photosynthesis(EmbreeSceneManager& scene,
                                                              const coupled_loop::LoopElements& e,
                                                              const PhotosynthesisDynamicRequest& r,
                                                              const PhysiologyPasses& passes) {
    DynamicPhotosynthesisLoopState state;
    auto dynamic_photosynthesis_longwave_closure = [&](DynamicPhotosynthesisLoopState& s) {
        coupled_loop::trace_longwave(scene, e, s);
    };
    auto dynamic_photosynthesis_step_closure = [&](DynamicPhotosynthesisLoopState& s,
                                                   const closure_convergence_metric& metric) {
        return coupled_loop::damped_step(scene, e, s, s.physiology, metric, [&] { return passes.temperature_pass(s); });
    };
    auto dynamic_photosynthesis_diagnostic_closure = [&](DynamicPhotosynthesisLoopState& s,
                                                         const closure_convergence_metric& metric) {
        return coupled_loop::final_diagnostic(
            scene, e, s, s.physiology, metric, [&] { return passes.temperature_pass(s); },
            [&] { return passes.flux_pass(s); });
    };
    coupled_loop::iterate(scene, e, r.initial_temperature, state, dynamic_photosynthesis_longwave_closure,
                          dynamic_photosynthesis_step_closure, dynamic_photosynthesis_diagnostic_closure);
    return state;
}

}  // namespace

PhotosynthesisDynamicResult run_dynamic_photosynthesis_coupled(const PhotosynthesisDynamicRequest& r,
                                                               EmbreeSceneManager& scene, NativeBackend backend,
                                                               const char* executor) {
    validate_dynamic_photosynthesis_request(r);
    if (r.n_elements < 1) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    const std::size_t n = static_cast<std::size_t>(r.n_elements);
    const coupled_loop::LoopElements e = coupled_loop::loop_elements(r);
    const CoupledPhysiologyArrays arrays = make_coupled_physiology_arrays(r);
    const PhysiologyPasses passes{scene, r, build_coupled_physiology_request{r, e.n, arrays}};

    DynamicPhotosynthesisLoopState state = iterate_dynamic_photosynthesis(scene, e, r, passes);

    PhotosynthesisDynamicResult result;
    PhysiologyResult& p = state.physiology;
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
    result.emitted_longwave.assign(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = state.temperature[i];
        result.emitted_longwave[i] = r.sidedness[i] * r.emissivity[i] * physiology::stefan_boltzmann * t * t * t * t;
    }
    std::vector<float>* const blended[] = {
        &result.an,         &result.gs, &result.ci, &result.phi_f, &result.net_radiation, &result.sensible_heat,
        &result.latent_heat};
    for (std::size_t i = 0; i < n; ++i) {
        if (r.active[i] != 0) continue;
        for (std::vector<float>* v : blended) (*v)[i] = 0.0f;
        result.element_converged[i] = 0;
    }

    if (r.conditional) {
        result.sunlit_fraction.assign(r.sunlit_fraction.data, r.sunlit_fraction.data + n);
        result.apar_sunlit.assign(r.apar_sunlit.data, r.apar_sunlit.data + n);
        result.apar_shaded.assign(r.apar_shaded.data, r.apar_shaded.data + n);
        const PhysiologyResult s = passes.run(r.apar_sunlit, r.shortwave_sunlit, state, false);
        const PhysiologyResult h = passes.run(r.apar_shaded, r.shortwave_shaded, state, false);
        result.temperature_sunlit = s.temperature;
        result.temperature_shaded = h.temperature;
        result.an_sunlit = s.an;
        result.an_shaded = h.an;
        const std::vector<float>* const sunlit[] = {
            &s.an, &s.gs, &s.ci, &s.phi_f, &s.net_radiation, &s.sensible_heat, &s.latent_heat};
        const std::vector<float>* const shaded[] = {
            &h.an, &h.gs, &h.ci, &h.phi_f, &h.net_radiation, &h.sensible_heat, &h.latent_heat};
        for (std::size_t i = 0; i < n; ++i) {
            const float f = r.sunlit_fraction[i];
            for (std::size_t v = 0; v < std::size(blended); ++v)
                (*blended[v])[i] = f * (*sunlit[v])[i] + (1.0f - f) * (*shaded[v])[i];
            if (r.active[i] != 0 && (s.converged[i] == 0 || h.converged[i] == 0)) result.element_converged[i] = 0;
        }
    }

    result.temperature = std::move(state.temperature);
    result.iterations = state.iterations;
    result.converged = state.converged && coupled_loop::all_active_converged(r.active, result.element_converged);
    result.final_max_temperature_change = state.final_max_temperature_change;
    result.identity =
        ExecutionIdentity{backend, NativeWorkflow::photosynthesis_process_dynamic, std::string(executor), true};
    return result;
}

PhotosynthesisDynamicResult execute_photosynthesis_process_dynamic(EmbreeSceneManager& scene,
                                                                   const PhotosynthesisDynamicRequest& request) {
    validate_dynamic_photosynthesis_request(request);
    if (request.n_elements <= 0) throw std::invalid_argument("dynamic photosynthesis n_elements must be positive");
    if (request.n_elements != scene.n_primitives())
        throw std::invalid_argument("dynamic photosynthesis element count must match the scene");
    // Refused here, before the overrides change, rather than by the first transport.
    if (!scene.is_built()) throw std::runtime_error("Embree: build the scene before tracing rays");
    const std::size_t n = static_cast<std::size_t>(request.n_elements);
    scene.description().set_primitive_emissivities(std::vector<float>(request.emissivity.data, request.emissivity.data + n));
    return run_dynamic_photosynthesis_coupled(request, scene, NativeBackend::embree,
                                              "embree.cpu.photosynthesis_process_dynamic");
}

}  // namespace vorn::embree
