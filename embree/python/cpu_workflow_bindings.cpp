/*
 * Exposes the CPU image and BRF simulations to Python. Each body checks its arguments and the
 * scene, runs the tracer with a progress hook and packs the result into a dictionary. The bind
 * functions register these bodies under their Python names, wrapped by marks_busy, and set the
 * default arguments.
 */
#include "embree/python/cpu_workflow_bindings.h"

#include <pybind11/numpy.h>

#include <stdexcept>

#include "core/python/slip_warnings.h"
#include "embree/backward_tracer.h"
#include "embree/brf.h"
#include "embree/embree_scene_manager.h"
#include "module/out_of_memory.h"
#include "module/python/array_shapes.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/progress_argument.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::dict simulate_cpu_body(const EmbreeSceneManager& scene, std::int32_t spp, std::int32_t max_depth,
                           const py::object& progress, const py::iterable& outputs, std::int32_t max_output_order) {
    const ProgressCallback callback = borrow_batch_report(progress);
    // Output names are parsed before the scene check and the trace, so a bad selection is refused
    // before any rays are spent.
    const OpticalOutputSelection selection = parse_optical_outputs(outputs, max_output_order);
    backend::check_scene_before_image(scene, "simulate_cpu()", "simulate_cpu", spp);
    return backward_result_to_dict(run_backward_cpu(scene, spp, max_depth, 3, 0, callback, selection));
}

py::dict simulate_brf_cpu_body(const EmbreeSceneManager& scene, const FloatArray& directions, std::int64_t num_photons,
                               std::int32_t max_depth, const py::object& progress) {
    backend::warn_tiled_layout(scene, "simulate_brf_cpu");
    backend::warn_backward_setup(scene, false, "simulate_brf_cpu");
    // The array type converts element type and memory order but not shape, so shape is checked
    // here. A flat array of 6 values passes as two directions; 7 values, an empty array or a (2,
    // 3) array are refused.
    if (directions.ndim() != 1 || directions.size() == 0 || directions.size() % 3 != 0) {
        throw std::invalid_argument("directions must be a nonempty flat float3 array, not shape " +
                                    shape_text(directions) + " (np.ravel an (N, 3) array)");
    }
    // the interpreter lock is held for the whole call, so the callable is called directly; each view ends
    // with a check for Ctrl-C, callable or not
    const BrfProgress after_direction = [&progress](std::int64_t completed, std::int64_t total, float elapsed_ms) {
        if (progress.is_none()) {
            raise_pending_signals();
        } else {
            invoke_progress_owned(progress.ptr(), completed, total, elapsed_ms);
        }
    };
    // The size passed is the number of floats, 6 for two directions. The progress lambda holds a
    // reference to the argument, which stays valid because it is used within this call.
    const BrfResult result =
        run_brf_cpu(scene, directions.data(), directions.size(), num_photons, max_depth, after_direction);
    backend::warn_brf_depth_limit(result.brf, result.n_bands, result.depth_limited, max_depth, "simulate_brf_cpu");
    py::dict d;
    // Clamping the band count at 0 keeps a negative value from wrapping to a huge unsigned
    // dimension. Two directions and four bands give shape (2, 4).
    d["brf"] = make_float_array_shaped(
        {static_cast<std::size_t>(result.n_directions), static_cast<std::size_t>(std::max(result.n_bands, 0))},
        result.brf);
    d["_execution"] = identity_to_dict(result.execution);
    return d;
}

}  // namespace

void bind_simulate_cpu(py::module_& m) {
    // The names are paired with the body's parameters by position, so both lists must change
    // together.
    m.def("simulate_cpu", marks_busy("simulate_cpu", &simulate_cpu_body), py::arg("scene"), py::arg("spp") = 16,
          py::arg("max_depth") = 16, py::arg("progress") = py::none(), py::arg("outputs") = py::make_tuple("radiance"),
          py::arg("max_output_order") = 0);
}

void bind_simulate_brf_cpu(py::module_& m) {
    // Directions and photon count have no default, so the caller must supply both.
    m.def("simulate_brf_cpu", marks_busy("simulate_brf_cpu", &simulate_brf_cpu_body), py::arg("scene"),
          py::arg("directions"), py::arg("num_photons"), py::arg("max_depth") = 16, py::arg("progress") = py::none());
}

}  // namespace vorn::embree
