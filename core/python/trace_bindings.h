#pragma once
// The arrays of the closest-hit batches every backend's trace_closest takes and returns.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/python/scene_binding_style.h"

namespace vorn::backend {

// One ray per row of origins and directions (both (N, 3)), between t_min and t_max.
inline std::vector<TraceRay> trace_rays_of(const ContiguousFloats& origins, const ContiguousFloats& directions,
                                           float t_min, float t_max) {
    if (!rows_of(origins, 3) || !rows_of(directions, 3) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    const auto n = static_cast<std::size_t>(origins.shape(0));
    std::vector<TraceRay> rays = make_trace_rays(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(rays[i].origin, origins.data() + 3 * i, 3 * sizeof(float));
        std::memcpy(rays[i].direction, directions.data() + 3 * i, 3 * sizeof(float));
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    return rays;
}

// "t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
// "geometric_normal", "material_id": one row per hit record.
inline pybind11::dict hit_dict(const std::vector<HitRecord>& hits) {
    namespace py = pybind11;
    const auto rows = static_cast<py::ssize_t>(hits.size());
    py::array_t<float> t(rows);
    py::array_t<std::int32_t> instance_id(rows);
    py::array_t<std::int32_t> primitive_id(rows);
    py::array_t<std::int32_t> global_primitive_id(rows);
    py::array_t<bool> hit(rows);
    py::array_t<bool> is_back_face(rows);
    py::array_t<float> normal({rows, py::ssize_t{3}});
    py::array_t<float> geometric_normal({rows, py::ssize_t{3}});
    py::array_t<std::int32_t> material_id(rows);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const HitRecord& h = hits[i];
        t.mutable_data()[i] = h.t;
        instance_id.mutable_data()[i] = h.instance_id;
        primitive_id.mutable_data()[i] = h.primitive_id;
        global_primitive_id.mutable_data()[i] = h.global_primitive_id;
        hit.mutable_data()[i] = h.hit != 0;
        is_back_face.mutable_data()[i] = h.is_back_face != 0;
        std::memcpy(normal.mutable_data() + 3 * i, h.normal, sizeof(h.normal));
        std::memcpy(geometric_normal.mutable_data() + 3 * i, h.geometric_normal, sizeof(h.geometric_normal));
        material_id.mutable_data()[i] = h.material_id;
    }
    py::dict d;
    d["t"] = t;
    d["instance_id"] = instance_id;
    d["primitive_id"] = primitive_id;
    d["global_primitive_id"] = global_primitive_id;
    d["hit"] = hit;
    d["is_back_face"] = is_back_face;
    d["normal"] = normal;
    d["geometric_normal"] = geometric_normal;
    d["material_id"] = material_id;
    return d;
}

}  // namespace vorn::backend
