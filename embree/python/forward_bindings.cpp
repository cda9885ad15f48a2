/*
 * Runs the two CPU forward photon tracers for Python. The body functions check their array
 * arguments, resolve the optional sun fraction, warn about questionable input, run the tracer,
 * warn about lost photons and turn the result struct into a dict. The bind functions wrap those
 * bodies in marks_busy under the Python name and attach argument names and defaults. The scene is
 * passed by const reference throughout, so a run reads it and leaves its description alone.
 */
#include "embree/python/forward_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/python/slip_warnings.h"
#include "embree/flux_tracer.h"
#include "embree/forward_tracer.h"
#include "embree/embree_scene_manager.h"
#include "module/python/array_shapes.h"
#include "module/python/busy_calls.h"
#include "module/python/envelopes.h"
#include "module/python/progress_argument.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::dict simulate_forward_body(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                               const FloatArray& layer_heights, std::int64_t num_photons, std::int32_t num_bands,
                               bool per_leaf, const FloatArray& brf_directions, std::int32_t num_brf_dirs,
                               std::optional<float> prob_sun_argument, std::int32_t max_depth, std::int32_t terrain_instance_id,
                               const py::object& progress) {
    // None becomes 1.0 for the tracer, while warn_forward_run below still receives the optional
    // itself and can tell an omitted value from an explicit 1.0.
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    require_flat(layer_heights, "layer_heights", "a flat array of layer boundary heights (m)");
    const auto heights_view = layer_heights.unchecked<1>();
    const std::vector<float> heights(layer_heights.data(), layer_heights.data() + heights_view.shape(0));

    const float* directions = nullptr;
    // The pointer stays null unless both a count and values are given. A count without values is
    // not let through: the size test below then compares 0 with at least 3 and throws.
    if (num_brf_dirs >= 1 && brf_directions.size() >= 1) {
        require_flat(brf_directions, "brf_directions", "flat (3 * num_brf_dirs,): x0, y0, z0, x1, ... (np.ravel it)");
        directions = brf_directions.data();
    }
    // The tracer reads 3 values per direction and nothing else tells it how many there are.
    const py::ssize_t expected = num_brf_dirs >= 1 ? 3 * static_cast<py::ssize_t>(num_brf_dirs) : 0;
    // With num_brf_dirs = 2 the array must hold 6 values. A count of 0 or less expects 0, so
    // directions passed without their count are refused instead of being silently ignored. The
    // product is formed in py::ssize_t, since 3 * count could overflow 32 bits.
    if (brf_directions.size() != expected) {
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values (x, y, z per direction)");
    }

    backend::warn_forward_run(scene, prob_sun_argument, "simulate_forward_cpu", terrain_instance_id, per_leaf);
    backend::warn_layer_heights(scene, heights.data(), heights.size());
    ForwardRadiationResult r =
        run_forward_cpu(scene, nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, directions, num_brf_dirs,
                        max_depth, 3, 0, borrow_batch_report(progress), terrain_instance_id);
    // The counters must be read before the return statement, which moves r into the conversion.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, terrain_instance_id,
                                 "simulate_forward_cpu");
    return forward_radiation_result_to_dict(std::move(r));
}

py::dict simulate_flux_body(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                            std::int64_t num_photons, std::int32_t num_bands, std::optional<float> prob_sun_argument, std::int32_t max_bounces,
                            std::int32_t max_depth, std::int32_t rr_depth, bool decompose, const py::object& progress) {
    const float prob_sun = prob_sun_argument.value_or(1.0f);
    backend::warn_forward_run(scene, prob_sun_argument, "simulate_flux_cpu");
    FluxResult r = run_flux_cpu(scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                rr_depth, 0, borrow_batch_report(progress), decompose);
    // This workflow takes no terrain instance, so it passes -1, the value simulate_forward_cpu
    // uses as its default.
    backend::warn_forward_losses(r.emitted, r.depth_limited, r.terrain_below, max_depth, -1, "simulate_flux_cpu");
    // The same decompose flag steers the run and the conversion; the two must agree.
    return flux_result_to_dict(std::move(r), decompose);
}

}  // namespace

void bind_simulate_forward_cpu(py::module_& m) {
    // layer_heights has no default although nx and ny before it do, so a caller who leaves those
    // out has to pass it by keyword.
    m.def("simulate_forward_cpu", marks_busy("simulate_forward_cpu", &simulate_forward_body), py::arg("scene"),
          py::arg("nx") = 1, py::arg("ny") = 1, py::arg("layer_heights"), py::arg("num_photons") = 10000000,
          py::arg("num_bands") = 1, py::arg("per_leaf") = false, py::arg("brf_directions") = py::array_t<float>(0),
          py::arg("num_brf_dirs") = 0, py::arg("prob_sun") = py::none(), py::arg("max_depth") = 16,
          py::arg("terrain_instance_id") = -1, py::arg("progress") = py::none());
}

void bind_simulate_flux_cpu(py::module_& m) {
    m.def("simulate_flux_cpu", marks_busy("simulate_flux_cpu", &simulate_flux_body), py::arg("scene"), py::arg("nx"),
          py::arg("ny"), py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = py::none(),
          py::arg("max_bounces") = 0, py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
          py::arg("progress") = py::none());
}

}  // namespace vorn::embree
