#include "embree/python/forward_bindings.h"

#include <pybind11/numpy.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "embree/flux_tracer.h"
#include "embree/forward_tracer.h"
#include "embree/scene_manager.h"
#include "module/python/envelopes.h"
#include "module/python/progress.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

std::size_t extent(std::int32_t n) { return static_cast<std::size_t>(n); }

py::dict simulate_forward_body(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                               const FloatArray& layer_heights, std::int32_t num_photons, std::int32_t num_bands,
                               bool per_leaf, const FloatArray& brf_directions, std::int32_t num_brf_dirs,
                               float prob_sun, std::int32_t max_depth, std::int32_t terrain_instance_id,
                               const py::object& progress) {
    const auto heights_view = layer_heights.unchecked<1>();
    const std::vector<float> heights(layer_heights.data(), layer_heights.data() + heights_view.shape(0));

    const float* directions = nullptr;
    if (num_brf_dirs >= 1 && brf_directions.size() >= 1) {
        brf_directions.unchecked<1>();  // the binding layer's dimension-count error for other ranks
        directions = brf_directions.data();
    }
    // The tracer reads 3 values per direction and nothing else tells it how many there are.
    const py::ssize_t expected = num_brf_dirs >= 1 ? 3 * static_cast<py::ssize_t>(num_brf_dirs) : 0;
    if (brf_directions.size() != expected) {
        throw std::invalid_argument("brf_directions must hold 3 * num_brf_dirs values (x, y, z per direction)");
    }

    const ForwardRadiationResult r =
        run_forward_cpu(scene, nx, ny, heights, num_photons, num_bands, per_leaf, prob_sun, directions, num_brf_dirs,
                        max_depth, 3, 0, borrow_progress(progress), terrain_instance_id);

    const std::size_t bands = extent(num_bands);
    const std::vector<std::size_t> volume{extent(r.nz), extent(r.ny), extent(r.nx), extent(r.n_bands)};
    const std::vector<std::size_t> per_band{bands};
    py::dict d;
    d["grid"] = make_float_array_shaped(volume, r.grid);
    if (per_leaf && !r.leaf.empty()) d["leaf"] = make_float_array_shaped({r.leaf.size() / bands, bands}, r.leaf);
    if (!r.brf.empty()) d["brf"] = make_float_array_shaped({extent(num_brf_dirs), bands}, r.brf);
    if (!r.albedo.empty()) d["albedo"] = make_float_array_shaped(per_band, r.albedo);
    if (!r.terrain.empty()) d["terrain"] = make_float_array_shaped(per_band, r.terrain);
    if (!r.escaped.empty()) d["escaped"] = make_float_array_shaped(per_band, r.escaped);
    if (!r.incident.empty()) d["incident"] = make_float_array_shaped(per_band, r.incident);
    if (!r.grid_direct.empty()) d["grid_direct"] = make_float_array_shaped(volume, r.grid_direct);
    if (!r.grid_diffuse.empty()) d["grid_diffuse"] = make_float_array_shaped(volume, r.grid_diffuse);
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

py::dict simulate_flux_body(const EmbreeSceneManager& scene, std::int32_t nx, std::int32_t ny,
                            std::int32_t num_photons, std::int32_t num_bands, float prob_sun, std::int32_t max_bounces,
                            std::int32_t max_depth, std::int32_t rr_depth, bool decompose, const py::object& progress) {
    const FluxResult r = run_flux_cpu(scene, nx, ny, num_photons, num_bands, prob_sun, max_bounces, max_depth,
                                      rr_depth, 0, borrow_progress(progress), decompose);

    const std::size_t bands = extent(num_bands);
    const std::vector<std::size_t> columns{extent(r.ny), extent(r.nx), extent(r.n_bands)};
    const std::vector<std::size_t> per_band{bands};
    py::dict d;
    d["downwelling"] = make_float_array_shaped(columns, r.downwelling);
    d["upwelling"] = make_float_array_shaped(columns, r.upwelling);
    if (decompose) {
        d["downwelling_direct"] = make_float_array_shaped(columns, r.downwelling_direct);
        d["downwelling_diffuse"] = make_float_array_shaped(columns, r.downwelling_diffuse);
    }
    if (!r.grid.empty()) d["grid"] = make_float_array_shaped(columns, r.grid);
    if (!r.leaf.empty()) d["leaf"] = make_float_array_shaped({r.leaf.size() / bands, bands}, r.leaf);
    if (!r.terrain.empty()) d["terrain"] = make_float_array_shaped(per_band, r.terrain);
    if (!r.escaped.empty()) d["escaped"] = make_float_array_shaped(per_band, r.escaped);
    if (!r.incident.empty()) d["incident"] = make_float_array_shaped(per_band, r.incident);
    if (!r.grid_direct.empty()) d["grid_direct"] = make_float_array_shaped(columns, r.grid_direct);
    if (!r.grid_diffuse.empty()) d["grid_diffuse"] = make_float_array_shaped(columns, r.grid_diffuse);
    d["_execution"] = identity_to_dict(r.execution);
    return d;
}

}  // namespace

void bind_simulate_forward_cpu(py::module_& m) {
    m.def("simulate_forward_cpu", &simulate_forward_body, py::arg("scene"), py::arg("nx") = 1, py::arg("ny") = 1,
          py::arg("layer_heights"), py::arg("num_photons") = 10000000, py::arg("num_bands") = 1,
          py::arg("per_leaf") = false, py::arg("brf_directions") = py::array_t<float>(0), py::arg("num_brf_dirs") = 0,
          py::arg("prob_sun") = 1.0f, py::arg("max_depth") = 16, py::arg("terrain_instance_id") = -1,
          py::arg("progress") = py::none());
}

void bind_simulate_flux_cpu(py::module_& m) {
    m.def("simulate_flux_cpu", &simulate_flux_body, py::arg("scene"), py::arg("nx"), py::arg("ny"),
          py::arg("num_photons"), py::arg("num_bands"), py::arg("prob_sun") = 1.0f, py::arg("max_bounces") = 0,
          py::arg("max_depth") = 16, py::arg("rr_depth") = 3, py::arg("decompose") = false,
          py::arg("progress") = py::none());
}

}  // namespace vorn::embree
