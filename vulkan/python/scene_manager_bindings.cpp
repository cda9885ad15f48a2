#include "vulkan/python/scene_manager_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "embree/python/optical_turbid_media_bindings.h"
#include "embree/python/scene_override_bindings.h"
#include "vulkan/context.h"
#include "vulkan/python/element_radiation_bindings.h"
#include "vulkan/scene_manager.h"

namespace py = pybind11;

namespace vorn::vulkan {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using backend::flat_copy;
using StridedFloatArray = py::array_t<float, py::array::forcecast>;
using Manager = VulkanSceneManager;

template <typename Record, typename T>
std::vector<Record> row_copy(const py::array_t<T, py::array::c_style | py::array::forcecast>& array) {
    std::vector<Record> rows(static_cast<std::size_t>(array.shape(0)));
    if (!rows.empty()) std::memcpy(rows.data(), array.data(), rows.size() * sizeof(Record));
    return rows;
}

bool is_rows_of(const py::array& array, py::ssize_t columns) { return array.ndim() == 2 && array.shape(1) == columns; }

const float* twelve_floats(const FloatArray& transform) {
    if (transform.ndim() < 1 || transform.size() != 12) throw std::invalid_argument("transform must contain 12 floats");
    return transform.data();
}

// The first three elements of a one-dimensional, possibly strided array; a shorter array is refused
// rather than read past its end.
std::array<float, 3> three_floats(const StridedFloatArray& direction) {
    const auto view = direction.unchecked<1>();
    if (view.shape(0) < 3) throw std::invalid_argument("direction must contain three values");
    return {view(0), view(1), view(2)};
}

std::vector<float> one_dimensional(const FloatArray& array, const char* message) {
    if (array.ndim() != 1) throw std::invalid_argument(message);
    return flat_copy(array);
}

template <typename T>
py::array_t<T> array_of(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> result(shape);
    if (!values.empty()) std::memcpy(result.mutable_data(), values.data(), values.size() * sizeof(T));
    return result;
}

py::dict primitive_geometry(const Manager& scene) {
    const std::vector<PrimitiveRecord> table = scene.build_primitive_table();
    const auto n = static_cast<py::ssize_t>(table.size());
    py::array_t<float> vertices({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({n, py::ssize_t{3}});
    py::array_t<float> areas(n);
    py::array_t<std::int32_t> material_ids(n);
    py::array_t<std::int32_t> instance_ids(n);
    py::array_t<std::int32_t> primitive_ids(n);
    float* v = vertices.mutable_data();
    float* nrm = normals.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PrimitiveRecord& r = table[i];
        std::memcpy(v + 9 * i, r.vertex0, sizeof(r.vertex0));
        std::memcpy(v + 9 * i + 3, r.vertex1, sizeof(r.vertex1));
        std::memcpy(v + 9 * i + 6, r.vertex2, sizeof(r.vertex2));
        std::memcpy(nrm + 3 * i, r.normal, sizeof(r.normal));
        areas.mutable_data()[i] = r.area;
        material_ids.mutable_data()[i] = r.material_id;
        instance_ids.mutable_data()[i] = r.instance_id;
        primitive_ids.mutable_data()[i] = r.primitive_id;
    }
    py::dict result;
    result["vertices"] = vertices;
    result["normals"] = normals;
    result["areas"] = areas;
    result["material_ids"] = material_ids;
    result["instance_ids"] = instance_ids;
    result["primitive_ids"] = primitive_ids;
    return result;
}

py::dict trace_closest(Manager& scene, const FloatArray& origins, const FloatArray& directions, float t_min,
                       float t_max) {
    if (!is_rows_of(origins, 3) || !is_rows_of(directions, 3) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    const auto n = static_cast<std::size_t>(origins.shape(0));
    std::vector<TraceRay> rays = backend::make_trace_rays(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(rays[i].origin, origins.data() + 3 * i, 3 * sizeof(float));
        std::memcpy(rays[i].direction, directions.data() + 3 * i, 3 * sizeof(float));
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    const std::vector<HitRecord> hits = scene.trace_closest(rays);

    const std::int32_t bands = scene.num_bands() > 0 ? scene.num_bands() : 0;
    const auto rows = static_cast<py::ssize_t>(n);
    py::array_t<float> t(rows);
    py::array_t<std::int32_t> instance_id(rows), primitive_id(rows), global_primitive_id(rows), material_id(rows);
    py::array_t<bool> hit(rows), is_back_face(rows);
    py::array_t<float> normal({rows, py::ssize_t{3}}), geometric_normal({rows, py::ssize_t{3}});
    py::array_t<float> reflectance({rows, static_cast<py::ssize_t>(bands)});
    float* reflectance_row = reflectance.mutable_data();
    for (std::size_t i = 0; i < n; ++i) {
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
        for (std::int32_t b = 0; b < bands; ++b) {
            reflectance_row[i * static_cast<std::size_t>(bands) + static_cast<std::size_t>(b)] =
                h.hit ? scene.material_reflectance_at_band(h.material_id, b, h.is_back_face != 0) : 0.0f;
        }
    }
    py::dict result;
    result["t"] = t;
    result["instance_id"] = instance_id;
    result["primitive_id"] = primitive_id;
    result["global_primitive_id"] = global_primitive_id;
    result["hit"] = hit;
    result["is_back_face"] = is_back_face;
    result["normal"] = normal;
    result["geometric_normal"] = geometric_normal;
    result["material_id"] = material_id;
    result["reflectance"] = reflectance;
    return result;
}

}  // namespace

void bind_vulkan_scene_manager(py::module_& m) {
    py::class_<Manager, std::unique_ptr<Manager>> cls(m, "VulkanSceneManager");
    cls.def(py::init([](VulkanContext& context, std::string trace_shader) {
                return std::make_unique<Manager>(context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());

    cls.def(
        "add_mesh",
        [](Manager& s, const FloatArray& vertices, const FloatArray& normals, const IntArray& indices,
           std::int32_t material_id) {
            if (!is_rows_of(vertices, 3) || !is_rows_of(normals, 3) || !is_rows_of(indices, 3)) {
                throw std::invalid_argument("vertices, normals, and indices must have shape (N, 3)");
            }
            return s.add_mesh(row_copy<Float3>(vertices), row_copy<Float3>(normals), row_copy<Index3>(indices),
                              material_id);
        },
        py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0);
    cls.def("add_instance", &Manager::add_instance, py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"),
            py::arg("scale") = 1.0f);
    cls.def(
        "add_instance_xform",
        [](Manager& s, std::int32_t mesh_id, const FloatArray& transform) {
            return s.add_instance_xform(mesh_id, twelve_floats(transform));
        },
        py::arg("mesh_id"), py::arg("transform"));
    cls.def(
        "add_instances_xform",
        [](Manager& s, std::int32_t mesh_id, const FloatArray& transforms) {
            if (!is_rows_of(transforms, 12)) throw std::invalid_argument("transforms must have shape (N, 12)");
            return s.add_instances_xform(mesh_id, transforms.data(), static_cast<std::uint64_t>(transforms.shape(0)));
        },
        py::arg("mesh_id"), py::arg("transforms"));
    cls.def(
        "update_instance_transform",
        [](Manager& s, std::int32_t instance_id, const FloatArray& transform) {
            s.update_instance_transform(instance_id, twelve_floats(transform));
        },
        py::arg("instance_id"), py::arg("transform"));
    cls.def("refit_ias", &Manager::refit_ias);
    cls.def("refit_instances", &Manager::refit_ias);
    cls.def("set_num_bands", &Manager::set_num_bands);
    cls.def(
        "add_material",
        [](Manager& s, std::int32_t type, std::int32_t offset, const py::list& scalar_params) {
            const std::int32_t index = s.add_material(type, offset);
            for (std::size_t i = 0; i < backend::kSettableMaterialParams && i < py::len(scalar_params); ++i) {
                s.set_material_param(index, static_cast<int>(i), scalar_params[i].cast<float>());
            }
            return index;
        },
        py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list());
    cls.def(
        "upload_spectral_params",
        [](Manager& s, const FloatArray& parameters) { s.upload_spectral_params(flat_copy(parameters)); },
        py::arg("parameters"));
    cls.def(
        "update_spectral_params",
        [](Manager& s, std::int32_t offset, const FloatArray& parameters) {
            s.update_spectral_params(offset, flat_copy(parameters));
        },
        py::arg("offset"), py::arg("parameters"));
    cls.def("set_optical_turbid_media", &backend::set_optical_turbid_media_binding<Manager>,
            py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
            py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
    cls.def("num_optical_turbid_media", &Manager::num_optical_turbid_media);
    cls.def("material_medium_ids", &Manager::material_medium_ids);
    cls.def("optical_turbid_medium", &backend::optical_turbid_medium_dict<Manager>, py::arg("medium_id"));
    cls.def("sample_combined_free_path", &backend::sample_combined_free_path_binding<Manager>,
            py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"),
            py::arg("selection_sample"));
    cls.def("conditional_hotspot_transmittance", &backend::conditional_hotspot_transmittance_binding<Manager>,
            py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
            py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
    cls.def("geometry_build_revision", &Manager::geometry_build_revision);
    cls.def(
        "set_emitter",
        [](Manager& s, std::int32_t type, const StridedFloatArray& direction, std::int32_t spectral_offset) {
            const auto d = three_floats(direction);
            s.set_emitter(type, d.data(), spectral_offset);
        },
        py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    cls.def(
        "update_emitter_direction",
        [](Manager& s, const StridedFloatArray& direction) {
            const auto d = three_floats(direction);
            s.update_emitter_direction(d.data());
        },
        py::arg("direction"));
    cls.def(
        "set_sensor",
        [](Manager& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w, float ortho_h,
           const StridedFloatArray& camera_transform, float fov, std::int32_t projection_type, bool terrain_following) {
            const auto matrix = camera_transform.unchecked<1>();
            SensorConfig sensor{};
            sensor.type = type;
            sensor.width = width;
            sensor.height = height;
            for (py::ssize_t k = 0; k < matrix.shape(0) && k < 16; ++k) sensor.camera_to_world[k] = matrix(k);
            sensor.fov = fov * 0.017453292f;
            sensor.ortho_width = ortho_w;
            sensor.ortho_height = ortho_h;
            sensor.projection_type = projection_type;
            s.set_sensor(sensor, terrain_following);
        },
        py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
        py::arg("camera_transform"), py::arg("fov") = 60.0f, py::arg("projection_type") = 0,
        py::arg("terrain_following") = false);
    cls.def("set_sky", &Manager::set_sky, py::arg("spectral_offset"));
    cls.def("set_directional_sky", &Manager::set_directional_sky, py::arg("spectral_offset"));
    cls.def("set_hw_sky", &Manager::set_hw_sky, py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"),
            py::arg("sun_z"));
    cls.def("set_repetitive", &Manager::set_repetitive, py::arg("count"), py::arg("scene_x_size"),
            py::arg("scene_y_size"));
    cls.def(
        "set_thermal_mode",
        [](Manager& s, bool enabled, const py::list& wavelengths) {
            std::vector<float> values;
            values.reserve(py::len(wavelengths));
            for (const auto& item : wavelengths) values.push_back(item.cast<float>());
            s.set_thermal_mode(enabled, std::move(values));
        },
        py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", &Manager::thermal_mode);
    cls.def("band_wavelengths", &Manager::band_wavelengths);
    cls.def("n_primitives", &Manager::n_primitives);
    cls.def("instance_triangle_counts", &Manager::instance_triangle_counts);
    cls.def("get_instance_primitive_offsets", &Manager::get_instance_primitive_offsets);
    cls.def("is_populate_primitive_soa", &Manager::is_populate_primitive_soa);
    cls.def("set_populate_primitive_soa", &Manager::set_populate_primitive_soa);
    cls.def("get_primitive_mat_ids", [](const Manager& s) {
        const auto ids = s.get_primitive_mat_ids();
        return array_of(ids, {static_cast<py::ssize_t>(ids.size())});
    });
    cls.def("get_primitive_areas", [](const Manager& s) {
        const auto areas = s.get_primitive_areas();
        return array_of(areas, {static_cast<py::ssize_t>(areas.size())});
    });
    cls.def("get_primitive_normals", [](const Manager& s) {
        const auto table = s.build_primitive_table();
        py::array_t<float> normals({static_cast<py::ssize_t>(table.size()), py::ssize_t{3}});
        for (std::size_t i = 0; i < table.size(); ++i) {
            std::memcpy(normals.mutable_data() + 3 * i, table[i].normal, sizeof(table[i].normal));
        }
        return normals;
    });
    cls.def("primitive_geometry", &primitive_geometry);
    cls.def(
        "set_primitive_emissivities",
        [](Manager& s, const FloatArray& emissivities) {
            s.set_primitive_emissivities(one_dimensional(emissivities, "emissivities must be 1D"));
        },
        py::arg("emissivities"));
    cls.def("get_primitive_emissivities", [](const Manager& s) {
        const auto& values = s.primitive_emissivities();
        return array_of(values, {static_cast<py::ssize_t>(values.size())});
    });
    cls.def("repetitive_config", [](const Manager& s) {
        const RepetitiveConfig& r = s.repetitive();
        return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    });
    cls.def(
        "set_primitive_temperatures",
        [](Manager& s, const FloatArray& temperatures) {
            s.set_primitive_temperatures(one_dimensional(temperatures, "temperatures must be 1D"));
        },
        py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", &Manager::clear_primitive_temperatures);
    cls.def("get_primitive_temperatures", [](const Manager& s) {
        const auto& values = s.primitive_temperatures();
        return array_of(values, {static_cast<py::ssize_t>(values.size())});
    });
    cls.def(
        "set_primitive_sif_spectra", &backend::set_primitive_sif_spectra_binding<Manager>,
        py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_primitive_sif_spectra", &Manager::clear_primitive_sif_spectra);
    cls.def(
        "set_instance_turbid_thermal_state", &backend::set_instance_turbid_thermal_state_binding<Manager>,
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
        py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", &Manager::clear_instance_turbid_thermal_state);
    cls.def(
        "set_instance_sif_spectra", &backend::set_instance_sif_spectra_binding<Manager>,
        py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", &Manager::clear_instance_sif_spectra);
    cls.def(
        "set_instance_sif_source_fields", &backend::set_instance_sif_source_fields_binding<Manager>,
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", &Manager::clear_instance_sif_source_fields);
    cls.def("set_sif_only_mode", &Manager::set_sif_only_mode, py::arg("enabled"));
    cls.def("set_measurement_plane", &Manager::set_measurement_plane);
    cls.def("clear_for_reuse", &Manager::clear_for_reuse);
    cls.def("build_reuse_geometry", &Manager::build_reuse_geometry);
    cls.def("build_reuse_gas", &Manager::build_reuse_geometry);
    cls.def("build", &Manager::build);
    cls.def("is_built", &Manager::is_built);
    cls.def("has_meshes", &Manager::has_meshes);
    cls.def("has_gpu_meshes", &Manager::has_meshes);
    cls.def("num_instances", &Manager::num_instances);
    cls.def("total_triangles", &Manager::total_triangles);
    cls.def("max_height", &Manager::max_height);
    cls.def("min_height", &Manager::min_height);
    cls.def("aabb", [](const Manager& s) {
        const auto& b = s.scene_bounds();
        return py::make_tuple(py::make_tuple(b[0], b[1], b[2]), py::make_tuple(b[3], b[4], b[5]));
    });
    cls.def("sensor_config", [](const Manager& s) {
        const SensorConfig& sensor = s.sensor();
        py::array_t<float> matrix(16);
        std::memcpy(matrix.mutable_data(), sensor.camera_to_world, sizeof(sensor.camera_to_world));
        py::dict result;
        result["type"] = sensor.type;
        result["width"] = sensor.width;
        result["height"] = sensor.height;
        result["ortho_width"] = sensor.ortho_width;
        result["ortho_height"] = sensor.ortho_height;
        result["fov"] = sensor.fov;
        result["projection_type"] = sensor.projection_type;
        result["camera_to_world"] = matrix;
        return result;
    });

    cls.def("trace_closest", &trace_closest, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 1e-4f,
            py::arg("t_max") = 1e30f);
    cls.def("run_energy_balance_gpu", &run_energy_balance_gpu_binding, py::arg("band_type"), py::arg("n_samples"),
            py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sky_lw_radiance"),
            py::arg("sun_dir_x"), py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
            py::arg("sw_albedos") = ContiguousFloatArray(py::ssize_t{0}));
    cls.def("run_energy_balance_multiband_gpu", &run_energy_balance_multiband_gpu_binding, py::arg("n_bands"),
            py::arg("n_samples"), py::arg("sun_irradiance"), py::arg("sky_diffuse_radiance"), py::arg("sun_dir_x"),
            py::arg("sun_dir_y"), py::arg("sun_dir_z"), py::arg("two_sided"),
            py::arg("sw_albedos") = ContiguousFloatArray(py::ssize_t{0}), py::arg("sky_directional_table") = py::none(),
            py::arg("max_depth") = 8, py::arg("sw_reflectance") = py::none(),
            py::arg("sw_back_reflectance") = py::none(), py::arg("sw_transmittance") = py::none());
    cls.def("run_turbid_leaf_rrt_gpu", &run_turbid_leaf_rrt_gpu_binding, py::arg("positions"), py::arg("normals"),
            py::arg("medium_ids"), py::arg("instance_ids"), py::arg("active_medium_offsets"),
            py::arg("active_medium_ids"), py::arg("active_instance_ids"), py::arg("n_bands"),
            py::arg("rays_per_sample") = 64, py::arg("max_depth") = 8, py::arg("sun_irradiance"),
            py::arg("sky_diffuse_radiance"), py::arg("sky_directional_table") = py::none(),
            py::arg("medium_reflectance"), py::arg("medium_back_reflectance"), py::arg("medium_transmittance"),
            py::arg("thermal_mode") = false, py::arg("instance_lw_radiance"), py::arg("instance_emissivity"),
            py::arg("sun_dir_x") = 0.0f, py::arg("sun_dir_y") = 0.0f, py::arg("sun_dir_z") = 1.0f);
}

}  // namespace vorn::vulkan
