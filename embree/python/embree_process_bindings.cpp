/*
 * Connects the plant-process solvers of the CPU backend to Python. Each function takes a scene and
 * a request dict and passes both to a shared helper together with a small callback. The helper
 * calls back with a typed request, the callback runs the Embree solver on it, and what the helper
 * returns goes to Python. Only the callback is specific to this backend.
 */
#include "embree/python/embree_process_bindings.h"

#include "embree/process_dynamic.h"
#include "embree/process_energy_balance.h"
#include "embree/process_physiology.h"
#include "embree/process_sif.h"
#include "embree/embree_scene_manager.h"
#include "module/python/busy_calls.h"
#include "core/python/process_requests.h"

namespace py = pybind11;

namespace vorn::embree {

namespace pb = vorn::process_binding;

// The name is written twice, once for Python and once for marks_busy, and the two should stay
// equal when either changes.
void bind_solve_physiology_cpu(py::module_& m) {
    m.def(
        "solve_physiology_cpu",
        marks_busy("solve_physiology_cpu", [](EmbreeSceneManager& scene, const py::dict& request) {
            // The callback captures nothing: scene and request both arrive as arguments, so it
            // depends on no state of the outer lambda.
            return pb::solve_physiology_request(scene, request, [](EmbreeSceneManager& s, const PhysiologyRequest& r) {
                return solve_physiology(s, r);
            });
        }),
        py::arg("scene"), py::arg("request"));
}

// Static and dynamic photosynthesis use different helpers and request types, so a dict made for
// one is not converted by the code of the other.
void bind_execute_photosynthesis_process_static_cpu(py::module_& m) {
    m.def(
        "execute_photosynthesis_process_static_cpu",
        marks_busy("execute_photosynthesis_process_static_cpu", [](EmbreeSceneManager& scene, const py::dict& request) {
            return pb::run_photosynthesis_static_request(
                scene, request, [](EmbreeSceneManager& s, const PhotosynthesisStaticRequest& r) {
                    return execute_photosynthesis_process_static(s, r);
                });
        }),
        py::arg("scene"), py::arg("request"));
}

void bind_execute_photosynthesis_process_dynamic_cpu(py::module_& m) {
    m.def("execute_photosynthesis_process_dynamic_cpu",
          marks_busy("execute_photosynthesis_process_dynamic_cpu",
                     [](EmbreeSceneManager& scene, const py::dict& request) {
                         return pb::run_photosynthesis_dynamic_request(
                             scene, request, [](EmbreeSceneManager& s, const PhotosynthesisDynamicRequest& r) {
                                 return execute_photosynthesis_process_dynamic(s, r);
                             });
                     }),
          py::arg("scene"), py::arg("request"));
}

// Unlike the element tracers, which take a const scene, the process functions take it by mutable
// reference.
void bind_execute_energy_balance_process_cpu(py::module_& m) {
    m.def(
        "execute_energy_balance_process_cpu",
        marks_busy("execute_energy_balance_process_cpu", [](EmbreeSceneManager& scene, const py::dict& request) {
            return pb::run_energy_balance_process_request(
                scene, request, [](EmbreeSceneManager& s, const EnergyBalanceProcessRequest& r) {
                    return execute_energy_balance_process(s, r);
                });
        }),
        py::arg("scene"), py::arg("request"));
}

// Takes a SifFinalizeRequest, a type separate from the one used for assembling the source below.
void bind_finalize_sif_process_cpu(py::module_& m) {
    m.def(
        "finalize_sif_process_cpu",
        marks_busy("finalize_sif_process_cpu", [](EmbreeSceneManager& scene, const py::dict& request) {
            return pb::finalize_sif_process_request(
                scene, request,
                [](EmbreeSceneManager& s, const SifFinalizeRequest& r) { return finalize_sif_process(s, r); });
        }),
        py::arg("scene"), py::arg("request"));
}

// Follows the same pattern with its own helper, so a change to the accepted dict keys belongs in
// that helper and not here.
void bind_assemble_sif_source_cpu(py::module_& m) {
    m.def(
        "assemble_sif_source_cpu",
        marks_busy("assemble_sif_source_cpu", [](EmbreeSceneManager& scene, const py::dict& request) {
            return pb::assemble_sif_source_request(
                scene, request,
                [](EmbreeSceneManager& s, const SifSourceAssemblyRequest& r) { return assemble_sif_source(s, r); });
        }),
        py::arg("scene"), py::arg("request"));
}

}  // namespace vorn::embree
