#pragma once
// What the backends' Python scene-manager classes state differently: argument names and which arguments
// are positional or have defaults; every check of an argument is shared. Every method body is shared; a
// backend's class binder passes its style to the family binders of this folder.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

using ContiguousFloats = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using ContiguousInts = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using StridedFloats = pybind11::array_t<float, pybind11::array::forcecast>;

struct SceneBindingStyle {
    // add_instance_xform and update_instance_transform take `transform_arg`, update_instance_transform
    // names its index `instance_id_arg`, add_instances_xform takes `transforms_arg`
    const char* transform_arg;
    const char* instance_id_arg;
    const char* transforms_arg;
    // upload_spectral_params and update_spectral_params name their values so; null: positional only
    const char* spectral_table_arg;
    const char* camera_transform_arg;
    const char* repetitions_arg;          // set_repetitive's count
    const char* populate_primitive_soa_arg;  // set_populate_primitive_soa's switch; null: positional
};

// All elements in row-major order, whatever the array's shape.
template <typename T>
std::vector<T> flat_copy(const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>& array) {
    return std::vector<T>(array.data(), array.data() + array.size());
}

// A new one-dimensional array holding a copy of `values`.
template <typename T>
pybind11::array_t<T> array_copy(const std::vector<T>& values) {
    pybind11::array_t<T> result(static_cast<pybind11::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(result.mutable_data(), values.data(), values.size() * sizeof(T));
    return result;
}

inline bool rows_of(const pybind11::array& a, pybind11::ssize_t columns) { return a.ndim() == 2 && a.shape(1) == columns; }

}  // namespace vorn::backend
