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

// The ray count N of origins and directions of matching shape (N, 3).
inline std::size_t ray_rows(const ContiguousFloats& origins, const ContiguousFloats& directions) {
    if (!rows_of(origins, 3) || !rows_of(directions, 3) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    return static_cast<std::size_t>(origins.shape(0));
}

// One ray per row of origins and directions (both (N, 3)), between t_min and t_max.
inline std::vector<TraceRay> trace_rays_of(const ContiguousFloats& origins, const ContiguousFloats& directions,
                                           float t_min, float t_max) {
    const std::size_t n = ray_rows(origins, directions);
    std::vector<TraceRay> rays = make_trace_rays(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(rays[i].origin, origins.data() + 3 * i, 3 * sizeof(float));
        std::memcpy(rays[i].direction, directions.data() + 3 * i, 3 * sizeof(float));
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    return rays;
}

// The result arrays of a batch of hits, one row per ray, and the columns that write into them:
// "t", "instance_id", "primitive_id", "global_primitive_id", "hit", "is_back_face", "normal",
// "geometric_normal", "material_id".
struct HitArrays {
    explicit HitArrays(pybind11::ssize_t rows)
        : t(rows),
          instance_id(rows),
          primitive_id(rows),
          global_primitive_id(rows),
          hit(rows),
          is_back_face(rows),
          normal({rows, pybind11::ssize_t{3}}),
          geometric_normal({rows, pybind11::ssize_t{3}}),
          material_id(rows) {}

    // Raw views of the arrays; valid while they live, usable without the interpreter lock.
    HitColumns columns() {
        return {t.mutable_data(),           instance_id.mutable_data(), primitive_id.mutable_data(),
                global_primitive_id.mutable_data(), hit.mutable_data(), is_back_face.mutable_data(),
                normal.mutable_data(),      geometric_normal.mutable_data(), material_id.mutable_data()};
    }

    pybind11::dict dict() const {
        pybind11::dict d;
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

    pybind11::array_t<float> t;
    pybind11::array_t<std::int32_t> instance_id;
    pybind11::array_t<std::int32_t> primitive_id;
    pybind11::array_t<std::int32_t> global_primitive_id;
    pybind11::array_t<bool> hit;
    pybind11::array_t<bool> is_back_face;
    pybind11::array_t<float> normal;
    pybind11::array_t<float> geometric_normal;
    pybind11::array_t<std::int32_t> material_id;
};

// The arrays of HitArrays filled from hit records.
inline pybind11::dict hit_dict(const std::vector<HitRecord>& hits) {
    HitArrays arrays(static_cast<pybind11::ssize_t>(hits.size()));
    const HitColumns columns = arrays.columns();
    columns.write(0, hits.data(), hits.size());
    return arrays.dict();
}

}  // namespace vorn::backend
