/*
 * Registers the plant-process solvers that run on a Vulkan scene as Python functions. Each
 * function takes a scene and a request dictionary and passes them to a shared converter in
 * process_binding, along with the executor to run. The run template adapts the executors, which
 * fill a result passed by reference, to the form the converters call, which returns the result by
 * value. The wrappers hold no state of their own.
 */
#include "vulkan/python/vulkan_process_bindings.h"

#include "module/python/busy_calls.h"
#include "core/python/process_requests.h"
#include "module/python/owner_process_caster.h"
#include "vulkan/vulkan_coupled_processes.h"
#include "vulkan/leaf_processes.h"
#include "vulkan/physiology_solver.h"
#include "vulkan/vulkan_scene_manager.h"
#include "vulkan/sif_source_assembly.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace pb = vorn::process_binding;

namespace {

// An executor of the form (scene, result, request) -> result& as the converters' (scene, request) -> result.
template <class Result, class Request, Result& (*Execute)(VulkanSceneManager&, Result&, const Request&)>
Result run(VulkanSceneManager& scene, const Request& request) {
    // The result lives here for the whole call and is returned by value, so the reference that
    // Execute returns can be ignored. Since Execute is a template argument, each instantiation is
    // a plain function that captures nothing.
    Result result;
    Execute(scene, result, request);
    return result;
}

}  // namespace

// The name is given twice, once to Python and once to marks_busy, and the two should stay equal.
// The same holds for the other registrations below.
void bind_solve_physiology_vulkan(py::module_& m) {
    m.def(
        "solve_physiology_vulkan",
        marks_busy("solve_physiology_vulkan", [](VulkanSceneManager& scene, const py::dict& request) {
            // Naming solve_physiology as a template argument makes the compiler check its
            // signature against the result and request types listed before it, so a mismatched
            // pair fails to compile.
            return pb::solve_physiology_request(scene, request,
                                                run<PhysiologyResult, PhysiologyRequest, solve_physiology>);
        }),
        py::arg("scene"), py::arg("request"));
}

// Uses the static request and result types; the dynamic variant below has its own types and
// converter, so the two request dictionaries are not handled by the same code.
void bind_execute_photosynthesis_process_static_vulkan(py::module_& m) {
    m.def("execute_photosynthesis_process_static_vulkan",
          marks_busy("execute_photosynthesis_process_static_vulkan",
                     [](VulkanSceneManager& scene, const py::dict& request) {
                         return pb::run_photosynthesis_static_request(
                             scene, request,
                             run<PhotosynthesisStaticResult, PhotosynthesisStaticRequest,
                                 execute_photosynthesis_process_static>);
                     }),
          py::arg("scene"), py::arg("request"));
}

// The converter, both types and the executor must all be the dynamic ones, because run fixes the
// types that the converter passes in and gets back.
void bind_execute_photosynthesis_process_dynamic_vulkan(py::module_& m) {
    m.def("execute_photosynthesis_process_dynamic_vulkan",
          marks_busy("execute_photosynthesis_process_dynamic_vulkan",
                     [](VulkanSceneManager& scene, const py::dict& request) {
                         return pb::run_photosynthesis_dynamic_request(
                             scene, request,
                             run<PhotosynthesisDynamicResult, PhotosynthesisDynamicRequest,
                                 execute_photosynthesis_process_dynamic>);
                     }),
          py::arg("scene"), py::arg("request"));
}

// Here the scene goes to the converter as well as to the executor, since the converter is what
// calls run with the scene and the converted request.
void bind_execute_energy_balance_process_vulkan(py::module_& m) {
    m.def(
        "execute_energy_balance_process_vulkan",
        marks_busy("execute_energy_balance_process_vulkan", [](VulkanSceneManager& scene, const py::dict& request) {
            return pb::run_energy_balance_process_request(
                scene, request,
                run<EnergyBalanceProcessResult, EnergyBalanceProcessRequest, execute_energy_balance_process>);
        }),
        py::arg("scene"), py::arg("request"));
}

// Takes the scene like the other process functions, so Python callers use the same scene and
// request keywords throughout.
void bind_finalize_sif_process_vulkan(py::module_& m) {
    m.def(
        "finalize_sif_process_vulkan",
        marks_busy("finalize_sif_process_vulkan", [](VulkanSceneManager& scene, const py::dict& request) {
            return pb::finalize_sif_process_request(scene, request,
                                                    run<SifFinalizeResult, SifFinalizeRequest, finalize_sif_process>);
        }),
        py::arg("scene"), py::arg("request"));
}

// The executor returns a SifSourceAssemblyResult, a separate type from the SifFinalizeResult
// above, so the two SIF steps are separate calls with their own requests.
void bind_assemble_sif_source_vulkan(py::module_& m) {
    m.def(
        "assemble_sif_source_vulkan",
        marks_busy("assemble_sif_source_vulkan", [](VulkanSceneManager& scene, const py::dict& request) {
            return pb::assemble_sif_source_request(
                scene, request, run<SifSourceAssemblyResult, SifSourceAssemblyRequest, assemble_sif_source>);
        }),
        py::arg("scene"), py::arg("request"));
}

}  // namespace vorn::vulkan
