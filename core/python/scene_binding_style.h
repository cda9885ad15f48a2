#pragma once
// What every backend's Python scene-manager class shares besides the method bodies: the array types its
// arguments convert to, and the arguments that scripts name in two ways. Where the backends once named an
// argument differently, each class takes both names: the first by position or keyword, the other by
// keyword alone.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

using ContiguousFloats = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using ContiguousInts = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;
using StridedFloats = pybind11::array_t<float, pybind11::array::forcecast>;

// The value given for an argument of two names (None when not given): `value` under `name`, `other` under
// `other_name`. One of them, else TypeError, as Python refuses a missing or repeated argument.
inline pybind11::object given_once(const char* call, const pybind11::object& value, const char* name,
                                   const pybind11::object& other, const char* other_name) {
    const bool named = !value.is_none();
    const bool other_named = !other.is_none();
    if (named && other_named) {
        throw pybind11::type_error(std::string(call) + "() got " + name + " and " + other_name +
                                   ", two names of one argument: give one of them");
    }
    if (!named && !other_named) {
        throw pybind11::type_error(std::string(call) + "() missing required argument '" + name + "' (or '" +
                                   other_name + "')");
    }
    return named ? value : other;
}

// The name under which the caller gave an argument of two names, for the refusals that name it.
inline const char* given_name(const pybind11::object& value, const char* name, const char* other_name) {
    return value.is_none() ? other_name : name;
}

// What a value of T is, for the TypeError of one that converts to none.
template <typename T>
constexpr const char* kind_of_value() {
    if constexpr (std::is_integral_v<T>) {
        return "an integer";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "a number";
    } else {
        return "an array of numbers";
    }
}

// `value` converted as a typed argument would be, else TypeError naming the argument.
template <typename T>
T converted(const char* call, const pybind11::object& value, const char* name) {
    pybind11::detail::make_caster<T> caster;
    if (!caster.load(value, true)) {
        throw pybind11::type_error(std::string(call) + "(): " + name + " must be " + kind_of_value<T>() + ", not " +
                                   std::string(pybind11::str(pybind11::type::handle_of(value).attr("__name__"))));
    }
    return pybind11::detail::cast_op<T>(std::move(caster));
}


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
