#include "optix/python/optix_scene_manager_bindings.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/python/scene_description_bindings.h"
#include "core/python/traced_verdicts_bindings.h"
#include "module/python/owner_process_caster.h"
#include "optix/optix_context.h"
#include "optix/optix_scene_manager.h"

namespace py = pybind11;

namespace vorn::optix {

namespace {

using Manager = SceneManager;

constexpr std::string_view kOptixSceneMethods[] = {
    // meshes and instances
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    // materials and spectral table
    "add_material", "upload_spectral_params", "update_spectral_params", "set_num_bands",
    // building and reuse
    "build", "build_reuse_gas", "build_reuse_geometry", "refit_ias", "refit_instances", "clear_for_reuse",
    // queries
    "is_built", "geometry_build_revision", "has_meshes", "has_gpu_meshes", "num_instances", "total_triangles",
    "n_primitives", "instance_triangle_counts", "max_height", "min_height", "aabb", "get_instance_primitive_offsets",
    "get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids",
    // emitter, sensor, sky, tiling, measurement plane
    "set_emitter", "update_emitter_direction", "num_emitters", "set_sensor", "set_sky", "set_directional_sky",
    "set_hw_sky", "set_repetitive", "set_measurement_plane",
    // thermal and SIF-only modes
    "set_thermal_mode", "thermal_mode", "band_wavelengths", "set_sif_only_mode",
    // per-primitive tables and overrides
    "set_populate_primitive_soa", "is_populate_primitive_soa", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_emissivities",
    "clear_primitive_emissivities", "set_primitive_sif_spectra", "clear_primitive_sif_spectra",
    // per-instance state
    "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    // optical turbid media
    "set_optical_turbid_media", "num_optical_turbid_media", "material_medium_ids", "optical_turbid_medium",
    "sample_combined_free_path", "conditional_hotspot_transmittance",
};

template <typename T, typename Source>
py::array_t<T> array_of(const std::vector<Source>& values) {
    py::array_t<T> result(static_cast<py::ssize_t>(values.size()));
    T* out = result.mutable_data();
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<T>(values[i]);
    return result;
}

// A per-primitive table that no build made (`made` false: a build without set_populate_primitive_soa(True)
// makes no areas or normals, and without thermal or SIF-only mode no offsets or material ids either) is
// refused, naming the switch, while the scene has triangles. A table a build made is the scene
// description's, as on every backend: it counts an instance added since from add_instance() on.
void require_primitive_table(const Manager& s, bool made, const char* name) {
    if (made) return;
    const std::int32_t primitives = s.description().n_primitives();
    if (primitives == 0) return;
    throw std::runtime_error(std::string(name) + ": no build() has made the per-primitive tables of the scene's " +
                             std::to_string(primitives) +
                             " primitives; call set_populate_primitive_soa(True) before build()");
}

// The methods whose rule is this backend's own: device meshes, the emitter on the device and the switch
// that asks a build for the per-primitive tables.
struct OptixMethods {
    template <class Class>
    bool operator()(Class& cls, std::string_view name) const {
        if (name == "has_meshes" || name == "has_gpu_meshes") {
            cls.def(name == "has_meshes" ? "has_meshes" : "has_gpu_meshes", &Manager::has_meshes);
        } else if (name == "num_emitters") {
            cls.def("num_emitters", &Manager::num_emitters);
        } else if (name == "get_instance_primitive_offsets") {
            cls.def("get_instance_primitive_offsets", [](const Manager& s) {
                require_primitive_table(s, s.primitive_tables().ids_made(), "get_instance_primitive_offsets");
                return array_of<std::int32_t>(s.description().get_instance_primitive_offsets());
            });
        } else if (name == "get_primitive_areas") {
            cls.def("get_primitive_areas", [](const Manager& s) {
                require_primitive_table(s, s.primitive_tables().geometry_made(), "get_primitive_areas");
                return backend::array_copy(s.description().get_primitive_areas());
            });
        } else if (name == "get_primitive_normals") {
            cls.def("get_primitive_normals", [](const Manager& s) {
                require_primitive_table(s, s.primitive_tables().geometry_made(), "get_primitive_normals");
                return backend::primitive_binding_detail::primitive_normals(s.description().build_primitive_table());
            });
        } else if (name == "get_primitive_mat_ids") {
            cls.def("get_primitive_mat_ids", [](const Manager& s) {
                require_primitive_table(s, s.primitive_tables().ids_made(), "get_primitive_mat_ids");
                return backend::array_copy(s.description().get_primitive_mat_ids());
            });
        } else {
            return false;
        }
        return true;
    }
};

}  // namespace

void bind_optix_scene_manager(py::module_& m) {
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "SceneManager");
    cls.def(py::init<OptiXContext&>(), py::arg("context"), py::pos_only(), py::keep_alive<1, 2>());
    backend::bind_scene_description<Manager>(cls, kOptixSceneMethods, &Manager::build_reuse_gas, OptixMethods{});
#if defined(VORN_TRACED_SCENE_HOOKS)
    backend::bind_traced_verdicts<Manager>(m);  // test builds only
#endif
}

}  // namespace vorn::optix
