/*
 * Binds the plant-process functions that take a request dict and give back a dict. The shared
 * converters turn the dict into a typed request, call the executor they are handed and convert its
 * result. Four functions go straight to the simulator through one adapter. The two coupled ones,
 * dynamic photosynthesis and energy balance, get a tracer instead, a callable that runs one
 * radiation pass and returns host arrays, so their bodies need no simulator of their own.
 */
#include "optix/python/optix_process_bindings.h"

#include <utility>

#include "module/python/busy_calls.h"
#include "core/python/process_requests.h"
#include "module/python/owner_process_caster.h"
#include "optix/optix_context.h"
#include "optix/physiology.h"
#include "optix/optix_scene_manager.h"
#include "optix/sif_processes.h"
#include "optix/simulator.h"

namespace py = pybind11;

namespace vorn::optix {

namespace pb = vorn::process_binding;

namespace {

// An executor of the form (simulator, result, request) -> result& as the converters' (simulator, request)
// -> result.
template <class Result, class Request, Result& (*Execute)(Simulator&, Result&, const Request&)>
Result run(Simulator& simulator, const Request& request) {
    simulator.context().make_current();  // the kernels run on the current device
    Result result;
    // The executor fills the local, and the reference it returns is dropped. Returning the local
    // by name moves it or builds it in place, where returning that reference would copy it.
    Execute(simulator, result, request);
    return result;
}

// The simulator's energy-balance ray tracing of `scene`, one pass per call.
EnergyBalanceTracer simulator_tracer(Simulator& simulator, SceneManager& scene) {
    // Both objects are held by reference, so the tracer must not outlive them. The bindings below
    // build it as a temporary for a single call, while Python's arguments are still held.
    return [&simulator, &scene](const backend::EnergyBalanceTransportPass& pass) {
        TracedRadiation traced;
        simulator.run_energy_balance_to_host(scene, energy_balance_pass_request(pass), traced.top, traced.bottom);
        return traced;
    };
}

}  // namespace

py::dict run_photosynthesis_dynamic_optix(const EnergyBalanceTracer& tracer, backend::SceneDescription& scene,
                                          bool scene_built, const py::dict& request) {
    // The lambda captures the tracer and the flag by reference, so the converter has to call it
    // before it returns. The scene comes back as the lambda's own parameter and is not captured.
    return pb::run_photosynthesis_dynamic_request(
        scene, request, [&](backend::SceneDescription& s, const PhotosynthesisDynamicRequest& r) {
            PhotosynthesisDynamicResult result;
            execute_photosynthesis_process_dynamic(tracer, s, scene_built, result, r);
            return result;
        });
}

py::dict run_energy_balance_process_optix(const EnergyBalanceTracer& tracer, backend::SceneDescription& scene,
                                          bool scene_built, const py::dict& request) {
    // Same shape as the photosynthesis body above: the executor writes into a local result, which
    // leaves the lambda by value for the converter to turn into a dict.
    return pb::run_energy_balance_process_request(
        scene, request, [&](backend::SceneDescription& s, const EnergyBalanceProcessRequest& r) {
            EnergyBalanceProcessResult result;
            execute_energy_balance_process(tracer, s, scene_built, result, r);
            return result;
        });
}

void bind_solve_physiology_optix(py::module_& m) {
    m.def(
        "solve_physiology_optix",
        marks_busy("solve_physiology_optix", [](Simulator& simulator, const py::dict& request) {
            // The executor is a template argument, so this names an ordinary function of
            // (simulator, request), the form the converter expects, with no state to keep alive.
            return pb::solve_physiology_request(simulator, request,
                                                run<PhysiologyResult, PhysiologyRequest, solve_physiology>);
        }),
        py::arg("simulator"), py::arg("request"));
}

void bind_execute_photosynthesis_process_static_optix(py::module_& m) {
    m.def(
        "execute_photosynthesis_process_static_optix",
        marks_busy("execute_photosynthesis_process_static_optix", [](Simulator& simulator, const py::dict& request) {
            return pb::run_photosynthesis_static_request(
                simulator, request,
                run<PhotosynthesisStaticResult, PhotosynthesisStaticRequest, execute_photosynthesis_process_static>);
        }),
        py::arg("simulator"), py::arg("request"));
}

void bind_execute_photosynthesis_process_dynamic_optix(py::module_& m) {
    m.def("execute_photosynthesis_process_dynamic_optix",
          marks_busy("execute_photosynthesis_process_dynamic_optix",
                     [](Simulator& simulator, SceneManager& scene, const py::dict& request) {
                         // The built flag is read once, before the request is converted, and stays
                         // the same for the whole run. The description is passed by reference, so
                         // what the process changes in it is changed in the manager's scene.
                         return run_photosynthesis_dynamic_optix(simulator_tracer(simulator, scene),
                                                                 scene.description(), scene.is_built(), request);
                     }),
          py::arg("simulator"), py::arg("scene"), py::arg("request"));
}

void bind_execute_energy_balance_process_optix(py::module_& m) {
    m.def("execute_energy_balance_process_optix",
          marks_busy("execute_energy_balance_process_optix",
                     [](Simulator& simulator, SceneManager& scene, const py::dict& request) {
                         return run_energy_balance_process_optix(simulator_tracer(simulator, scene),
                                                                 scene.description(), scene.is_built(), request);
                     }),
          py::arg("simulator"), py::arg("scene"), py::arg("request"));
}

void bind_finalize_sif_process_optix(py::module_& m) {
    m.def(
        "finalize_sif_process_optix",
        marks_busy("finalize_sif_process_optix", [](Simulator& simulator, const py::dict& request) {
            return pb::finalize_sif_process_request(simulator, request,
                                                    run<SifFinalizeResult, SifFinalizeRequest, finalize_sif_process>);
        }),
        py::arg("simulator"), py::arg("request"));
}

void bind_assemble_sif_source_optix(py::module_& m) {
    m.def(
        "assemble_sif_source_optix",
        marks_busy("assemble_sif_source_optix", [](Simulator& simulator, const py::dict& request) {
            // This goes through the same adapter as the other simulator-only functions, so the
            // simulator's context is made current before the executor runs.
            return pb::assemble_sif_source_request(
                simulator, request, run<SifSourceAssemblyResult, SifSourceAssemblyRequest, assemble_sif_source>);
        }),
        py::arg("simulator"), py::arg("request"));
}

}  // namespace vorn::optix
