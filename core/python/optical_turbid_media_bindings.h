/*
 * Turns numpy arrays and scalars from Python into calls on a scene's media table, and turns the
 * native results back into dicts or floats. bind_optical_turbid_media registers one method per
 * call, chosen by name, and what it registers reaches the table through scene.description(). The
 * setter replaces that table from copied arrays; the other functions read it, so a medium must
 * have been set before its id can be queried. Shapes, ids and finite values are checked here
 * before a native routine sees raw pointers, and a failed check leaves as a C++ exception that
 * pybind11 maps to a Python one.
 */
#pragma once
// The Python face of a scene manager's optical turbid media, written once for every backend. Each
// template takes the scene manager by reference and is registered by pointer as a method; the manager
// provides description(), the shared scene description that holds the media table.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/optical_turbid_media.h"
#include "core/python/scene_binding_style.h"
#include "core/workflow_input_checks.h"

namespace vorn::backend {

using OpticalMediaFloatArray = ContiguousFloats;
using OpticalMediaIntArray = ContiguousInts;

namespace optical_media_detail {

// Directions may come in any shape of at least one dimension holding three values in all.
inline bool holds_three_values(const OpticalMediaFloatArray& array) { return array.ndim() >= 1 && array.size() == 3; }

// Negative ids are out of range like ids past the end (IndexError in Python).
inline const OpticalTurbidMedium& medium_at(const OpticalTurbidMediaTable& table, std::int32_t medium_id) {
    // With three media in the table, ids 0 to 2 pass while -1 and 3 throw. The sign is tested
    // before the cast because -1 becomes a huge number once it is unsigned.
    if (medium_id < 0 || static_cast<std::size_t>(medium_id) >= table.media.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    // The result refers to an element of the table's own storage, so it must not be kept beyond a
    // call that replaces the table.
    return table.media[static_cast<std::size_t>(medium_id)];
}

}  // namespace optical_media_detail

// Replaces the manager's media table; the manager keeps its previous table when building fails.
template <typename Manager>
void set_optical_turbid_media_binding(Manager& scene, OpticalMediaFloatArray leaf_area_density,
                                      OpticalMediaIntArray leaf_angle_types, OpticalMediaIntArray orientations,
                                      OpticalMediaFloatArray leaf_characteristic_lengths,
                                      OpticalMediaIntArray material_medium_ids) {
    // The two float arrays and the three integer arrays have the same types among themselves, so a
    // swapped pair would still compile: the order here has to follow the parameter order of the
    // scene description's setter.
    scene.description().set_optical_turbid_media(flat_copy(leaf_area_density), flat_copy(leaf_angle_types),
                                                 flat_copy(orientations), flat_copy(leaf_characteristic_lengths),
                                                 flat_copy(material_medium_ids));
}

// Copies one medium into a new dict, so later changes to the table do not show in a dict Python
// already holds. A bad id throws from medium_at before a Python object is built.
template <typename Manager>
pybind11::dict optical_turbid_medium_dict(const Manager& scene, std::int32_t medium_id) {
    const OpticalTurbidMedium& medium = optical_media_detail::medium_at(scene.description().optical_turbid_media_table(), medium_id);
    // A list made with a size starts with unset slots, so the loop below has to fill each index
    // before the list reaches Python.
    pybind11::list projection_g(kProjectionGSize);
    for (int i = 0; i < kProjectionGSize; ++i) {
        // Python floats are doubles, so a stored 0.1f reads back as about 0.100000001 rather than
        // 0.1.
        projection_g[static_cast<std::size_t>(i)] = pybind11::float_(static_cast<double>(medium.projection_g[i]));
    }
    pybind11::dict result;
    result["leaf_area_density"] = pybind11::float_(static_cast<double>(medium.leaf_area_density));
    result["leaf_characteristic_length"] = pybind11::float_(static_cast<double>(medium.leaf_characteristic_length));
    result["leaf_angle_type"] = pybind11::int_(medium.leaf_angle_type);
    result["orientation"] = pybind11::int_(medium.orientation);
    result["material_id"] = pybind11::int_(medium.material_id);
    // The list is handed over here and must not be used after this line.
    result["projection_g"] = std::move(projection_g);
    return result;
}

// Draws one free path through several overlapping media for given random numbers, which makes the
// native sampler repeatable from Python. The checks run from shape to ids to values, so the first
// failing one decides the message.
template <typename Manager>
pybind11::dict sample_combined_free_path_binding(const Manager& scene, OpticalMediaIntArray active_medium_ids,
                                                 OpticalMediaFloatArray direction, float distance_sample,
                                                 float selection_sample) {
    if (active_medium_ids.ndim() != 1) throw std::invalid_argument("active medium ids must be one-dimensional");
    // The limit is tested before the ids are read. The message spells the number out, so it has to
    // be edited together with kMaxOverlappingMedia.
    if (active_medium_ids.size() > kMaxOverlappingMedia) {
        throw std::invalid_argument("At most 8 overlapping active turbid media are supported.");
    }
    if (!optical_media_detail::holds_three_values(direction)) {
        throw std::invalid_argument("direction must contain three values");
    }
    const OpticalTurbidMediaTable& table = scene.description().optical_turbid_media_table();
    // The narrowing cannot lose anything, because the size was just bounded by
    // kMaxOverlappingMedia.
    const auto count = static_cast<std::int32_t>(active_medium_ids.size());
    const std::int32_t* ids = active_medium_ids.data();
    // An empty id array passes this loop untouched and reaches the sampler with a count of 0.
    // Repeated ids are accepted too, since each slot is tested on its own.
    for (std::int32_t slot = 0; slot < count; ++slot) {
        if (ids[slot] < 0 || static_cast<std::size_t>(ids[slot]) >= table.media.size()) {
            // A bad id inside an array is a ValueError in Python, unlike the IndexError medium_at
            // gives for a single id argument.
            throw std::invalid_argument("active medium ids contains an invalid id");
        }
    }
    // The native sampler reads a NaN direction as vertical and a NaN selection as 0.
    require_finite_values(direction.data(), 3, "direction");
    // A uniform sample outside [0, 1] gives a negative free path, or an infinite one.
    require_value_in(distance_sample, core::kFractionRange, "distance_sample");
    // Unlike distance_sample, this value is tested for being finite but not for lying in a range.
    require_finite_value(selection_sample, "selection_sample");
    // The sampler gets raw pointers into the table and the numpy buffers; the by-value array
    // arguments keep those buffers alive until this function returns.
    const CombinedFreePathSample sample = sample_combined_free_path_native(
        table.media.data(), static_cast<std::int32_t>(table.media.size()), ids, count, direction.data(),
        distance_sample, selection_sample);
    pybind11::dict result;
    result["distance"] = pybind11::float_(static_cast<double>(sample.distance));
    result["sigma_total"] = pybind11::float_(static_cast<double>(sample.sigma_total));
    result["selected_slot"] = pybind11::int_(sample.selected_slot);
    result["medium_id"] = pybind11::int_(sample.medium_id);
    return result;
}

// Evaluates the native transmittance of one medium for a source and an observation direction. The
// vectors are passed on as given, with no normalisation here.
template <typename Manager>
float conditional_hotspot_transmittance_binding(const Manager& scene, std::int32_t medium_id, float optical_depth,
                                                float initial_medium_distance, float observation_distance,
                                                OpticalMediaFloatArray source_direction,
                                                OpticalMediaFloatArray observation_direction) {
    // Both directions are checked before the id is looked up, so a call with a short direction and
    // a bad id reports the direction. A shape of (3,) or (1, 3) passes, and (2, 3) does not.
    if (!optical_media_detail::holds_three_values(source_direction) ||
        !optical_media_detail::holds_three_values(observation_direction)) {
        throw std::invalid_argument("source and observation directions need 3 values");
    }
    const OpticalTurbidMedium& medium = optical_media_detail::medium_at(scene.description().optical_turbid_media_table(), medium_id);
    // A NaN fails the native comparisons and gives a transmittance as if that value were absent.
    require_finite_value(optical_depth, "optical_depth");
    require_finite_value(initial_medium_distance, "initial_medium_distance");
    require_finite_value(observation_distance, "observation_distance");
    require_finite_values(source_direction.data(), 3, "source_direction");
    require_finite_values(observation_direction.data(), 3, "observation_direction");
    // Braces fill the fields in their declared order, so reordering HotspotSourcePath would
    // silently swap the two floats here.
    const HotspotSourcePath path{optical_depth, initial_medium_distance, false};
    return path.conditional_hotspot_transmittance_native(medium, source_direction.data(), observation_direction.data(),
                                                         observation_distance);
}

// set_optical_turbid_media, num_optical_turbid_media, material_medium_ids, optical_turbid_medium,
// sample_combined_free_path, conditional_hotspot_transmittance. False when `name` is not one of them.
template <class Manager, class Class>
bool bind_optical_turbid_media(Class& cls, std::string_view name) {
    namespace py = pybind11;
    // The names are compared one by one and the first match registers exactly one method on cls,
    // so a caller binds the whole set by calling once per name. A new method needs a branch here.
    if (name == "set_optical_turbid_media") {
        cls.def("set_optical_turbid_media", &set_optical_turbid_media_binding<Manager>, py::arg("leaf_area_density"),
                py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
                py::arg("material_medium_ids"));
    } else if (name == "num_optical_turbid_media") {
        cls.def("num_optical_turbid_media",
                [](const Manager& s) { return s.description().num_optical_turbid_media(); });
    } else if (name == "material_medium_ids") {
        cls.def("material_medium_ids", [](const Manager& s) { return s.description().material_medium_ids(); });
    } else if (name == "optical_turbid_medium") {
        cls.def("optical_turbid_medium", &optical_turbid_medium_dict<Manager>, py::arg("medium_id"));
    } else if (name == "sample_combined_free_path") {
        cls.def("sample_combined_free_path", &sample_combined_free_path_binding<Manager>, py::arg("active_medium_ids"),
                py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
    } else if (name == "conditional_hotspot_transmittance") {
        cls.def("conditional_hotspot_transmittance", &conditional_hotspot_transmittance_binding<Manager>,
                py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
                py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
    } else {
        // Nothing has been registered at this point, so the caller can offer the name to another
        // binder.
        return false;
    }
    return true;
}

}  // namespace vorn::backend
