/*
 * Takes numpy arrays from Python, flattens each into a vector and passes the vectors with their
 * integer sizes to the setter of the same purpose on the scene manager. The functions call the
 * manager itself, not a description object, so Manager must have these setters as members. Being
 * templates, they are compiled for a manager only where used. The array aliases and flat_copy work
 * together: the aliases make pybind11 deliver contiguous row-major data, which flat_copy relies
 * on.
 */
#pragma once
// Binding bodies of the per-primitive and per-instance SIF and thermal overrides, written once over the
// scene-manager type and bound by pointer by every backend's scene-manager class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace vorn::backend {

using ContiguousFloats = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;
using ContiguousInts = pybind11::array_t<std::int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

// All elements in row-major order, whatever the array's shape.
template <typename T>
std::vector<T> flat_copy(const pybind11::array_t<T, pybind11::array::c_style | pybind11::array::forcecast>& array) {
    // Reading size() elements from one pointer is right only because c_style guarantees contiguous
    // row-major storage; a strided slice is converted to such an array before it gets here. A (2,
    // 3) array gives 6 values with [1, 0] at index 3, and an empty array gives an empty vector.
    return std::vector<T>(array.data(), array.data() + array.size());
}

template <class Manager>
void set_primitive_sif_spectra_binding(Manager& scene, const ContiguousFloats& spectra, std::int32_t n_sif_bands) {
    // Only the flat values and the band count go on; the rank and the row length of the array do
    // not.
    scene.set_primitive_sif_spectra(flat_copy(spectra), n_sif_bands);
}

template <class Manager>
void set_instance_turbid_thermal_state_binding(Manager& scene, const ContiguousFloats& temperature_sunlit,
                                               const ContiguousFloats& temperature_shaded,
                                               const ContiguousFloats& sunlit_fraction,
                                               const ContiguousFloats& emissivity) {
    // The vectors are temporaries that own their data, so the setter does not depend on the numpy
    // buffers.
    scene.set_instance_turbid_thermal_state(flat_copy(temperature_sunlit), flat_copy(temperature_shaded),
                                            flat_copy(sunlit_fraction), flat_copy(emissivity));
}

template <class Manager>
void set_instance_sif_spectra_binding(Manager& scene, const ContiguousFloats& spectra, std::int32_t n_sif_bands) {
    scene.set_instance_sif_spectra(flat_copy(spectra), n_sif_bands);
}

template <class Manager>
void set_instance_sif_source_fields_binding(Manager& scene, const ContiguousFloats& spatial_spectra,
                                            const ContiguousFloats& orientation_spectra,
                                            const ContiguousFloats& joint_spectra,
                                            const ContiguousFloats& direct_joint_spectra,
                                            const ContiguousFloats& bounds_min, const ContiguousFloats& bounds_max,
                                            const ContiguousInts& grid_dims, std::int32_t n_sif_bands,
                                            std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins,
                                            std::int32_t orientation_phi_bins) {
    scene.set_instance_sif_source_fields(flat_copy(spatial_spectra), flat_copy(orientation_spectra),
                                         flat_copy(joint_spectra), flat_copy(direct_joint_spectra),
                                         flat_copy(bounds_min), flat_copy(bounds_max), flat_copy(grid_dims),
                                         n_sif_bands, spatial_cell_stride, orientation_theta_bins,
                                         orientation_phi_bins);
}

}  // namespace vorn::backend
