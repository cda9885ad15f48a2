/*
 * Makes the CPU scene class usable from Python. Small helpers check numpy shapes and copy data
 * between arrays and C++ vectors; the body functions use them where a method needs more than a
 * direct call, and the registration function binds both those bodies and plain member functions.
 * The array aliases force C order and the element type, which is what lets the code copy whole
 * blocks and index raw pointers. Scene data handed back as arrays is copied, so Python holds
 * snapshots rather than views. The closest-hit query is the one body here that gives up the
 * interpreter lock while it works.
 */
#include "embree/python/scene_manager_bindings.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/python/optical_turbid_media_bindings.h"
#include "core/python/scene_override_bindings.h"

namespace py = pybind11;

namespace vorn::embree {

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using IntArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using backend::flat_copy;

// Returns a new array that owns its memory, so later changes to the scene do not show through.
// count must equal the product of shape, as nothing here compares them. The test for zero keeps
// memcpy from being handed the null pointer that an empty vector may return from data().
template <typename T>
py::array_t<T> array_copy(const std::vector<py::ssize_t>& shape, const T* values, std::size_t count) {
    py::array_t<T> result(shape);
    if (count > 0) std::memcpy(result.mutable_data(), values, count * sizeof(T));
    return result;
}

// One-dimensional form: shape and count both come from the vector, so they cannot disagree. An
// empty vector gives an array of shape (0,).
template <typename T>
py::array_t<T> array_copy(const std::vector<T>& values) {
    return array_copy<T>({static_cast<py::ssize_t>(values.size())}, values.data(), values.size());
}

// The rank is tested first because asking a one-dimensional array for shape(1) throws an index
// error. An empty array of shape (0, 3) passes.
bool rows_of_three(const py::array& a) { return a.ndim() == 2 && a.shape(1) == 3; }

// Callers must have checked the array with rows_of_three, since only the row count is read here.
// The single block copy works because the array type guarantees C order and a std::array of three
// values has the layout of one row: 5 float rows are 60 bytes on both sides.
template <typename T>
std::vector<std::array<T, 3>> copy_rows(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    std::vector<std::array<T, 3>> rows(static_cast<std::size_t>(a.shape(0)));
    if (!rows.empty()) std::memcpy(rows.data(), a.data(), rows.size() * sizeof(std::array<T, 3>));
    return rows;
}

// Hands out a pointer into the array, not a copy, so it may be used only while xform is alive; the
// callers below use it within one call. The shape must be flat: a (3, 4) matrix also has 12 values
// but is refused.
const float* twelve_values(const FloatArray& xform) {
    if (xform.ndim() != 1 || xform.shape(0) != 12) throw std::invalid_argument("xform must have shape (12,)");
    return xform.data();
}

// The first three values of a one-dimensional direction; a shorter one would be read past its end.
std::array<float, 3> direction_of(const FloatArray& direction) {
    const auto d = direction.unchecked<1>();  // other ranks: the binding layer's dimension error
    if (d.shape(0) < 3) throw std::invalid_argument("direction must have at least 3 elements");
    return {d(0), d(1), d(2)};
}

// A list item that cannot be converted to float makes py::cast throw, so the caller gets either
// the complete vector or an exception.
std::vector<float> floats_of(const py::list& items) {
    std::vector<float> values;
    values.reserve(items.size());
    for (const py::handle item : items) values.push_back(py::cast<float>(item));
    return values;
}

// The shapes are checked before the first copy, because copy_rows reads three values per row
// without looking at the second dimension. pybind11 turns the exception into a Python ValueError.
std::int32_t add_mesh_body(EmbreeSceneManager& scene, const FloatArray& vertices, const FloatArray& normals,
                           const IntArray& indices, std::int32_t material_id) {
    if (!rows_of_three(vertices) || !rows_of_three(normals) || !rows_of_three(indices)) {
        throw std::invalid_argument("vertices, normals, and indices must have shape (N, 3)");
    }
    return scene.add_mesh(copy_rows(vertices), copy_rows(normals), copy_rows(indices), material_id);
}

std::int32_t add_material_body(EmbreeSceneManager& scene, std::int32_t type, std::int32_t offset,
                               const py::list& scalar_params) {
    const std::int32_t id = scene.add_material(type, offset);
    // List position is the parameter index, so a list of 2 sets parameters 0 and 1 and leaves the
    // others as add_material made them. Entries beyond kSettableMaterialParams are ignored.
    const auto count = std::min<std::size_t>(backend::kSettableMaterialParams, scalar_params.size());
    for (std::size_t i = 0; i < count; ++i) {
        scene.set_material_param(id, static_cast<int>(i), py::cast<float>(scalar_params[i]));
    }
    return id;
}

// Fills a fresh SensorConfig and hands it over whole, so a call replaces the earlier configuration
// instead of merging with it. Terrain following is not part of that struct and is set separately.
void set_sensor_body(EmbreeSceneManager& scene, std::int32_t type, std::int32_t width, std::int32_t height,
                     float ortho_w, float ortho_h, const FloatArray& cam_xform, float fov,
                     std::int32_t projection_type, bool terrain_following) {
    backend::SensorConfig sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    sensor.ortho_width = ortho_w;
    sensor.ortho_height = ortho_h;
    const auto m = cam_xform.unchecked<1>();
    // camera_to_world holds 16 values, so longer input is cut off there. Shorter input leaves the
    // remaining entries as the fresh struct has them. The matrix has to arrive flat, because
    // unchecked<1> above throws for a 4 x 4 array.
    const py::ssize_t count = std::min<py::ssize_t>(16, m.shape(0));
    for (py::ssize_t i = 0; i < count; ++i) sensor.camera_to_world[i] = m(i);
    // Python passes degrees and the struct keeps radians: 60 becomes about 1.0472.
    sensor.fov = fov * 3.1415927f / 180.0f;
    sensor.projection_type = projection_type;
    scene.set_sensor(sensor);
    scene.set_terrain_following(terrain_following);
}

// Builds the primitive table anew on each call, so a caller that needs the normals repeatedly
// should keep the array. Row i belongs to table entry i.
py::array_t<float> primitive_normals_body(const EmbreeSceneManager& scene) {
    const std::vector<PrimitiveRecord> table = scene.build_primitive_table();
    py::array_t<float> normals({static_cast<py::ssize_t>(table.size()), py::ssize_t{3}});
    float* out = normals.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) std::memcpy(out + 3 * i, table[i].normal, 3 * sizeof(float));
    return normals;
}

// Splits the table records into parallel arrays: index i means the same primitive in each of them.
// Taking them all from one table keeps them consistent, and it costs one table build where
// separate getters could need several.
py::dict primitive_geometry_body(const EmbreeSceneManager& scene) {
    const std::vector<PrimitiveRecord> table = scene.build_primitive_table();
    const auto n = static_cast<py::ssize_t>(table.size());
    py::array_t<float> vertices({n, py::ssize_t{3}, py::ssize_t{3}});
    py::array_t<float> normals({n, py::ssize_t{3}});
    py::array_t<float> areas(n);
    py::array_t<std::int32_t> material_ids(n);
    py::array_t<std::int32_t> instance_ids(n);
    py::array_t<std::int32_t> primitive_ids(n);
    // The raw pointers are fetched once and stay valid because the arrays are not resized. New
    // numpy arrays are not zeroed, so the loop has to write each element.
    float* v = vertices.mutable_data();
    float* nm = normals.mutable_data();
    float* a = areas.mutable_data();
    std::int32_t* mat = material_ids.mutable_data();
    std::int32_t* inst = instance_ids.mutable_data();
    std::int32_t* prim = primitive_ids.mutable_data();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const PrimitiveRecord& r = table[i];
        // A triangle takes 9 consecutive floats, matching the (n, 3, 3) shape: for i = 2 its
        // corners start at floats 18, 21 and 24.
        std::memcpy(v + 9 * i, r.vertex0, 3 * sizeof(float));
        std::memcpy(v + 9 * i + 3, r.vertex1, 3 * sizeof(float));
        std::memcpy(v + 9 * i + 6, r.vertex2, 3 * sizeof(float));
        std::memcpy(nm + 3 * i, r.normal, 3 * sizeof(float));
        a[i] = r.area;
        mat[i] = r.material_id;
        inst[i] = r.instance_id;
        prim[i] = r.primitive_id;
    }
    py::dict d;
    // Storing an array in the dict adds a reference to it; the values are not copied again.
    d["vertices"] = vertices;
    d["normals"] = normals;
    d["areas"] = areas;
    d["material_ids"] = material_ids;
    d["instance_ids"] = instance_ids;
    d["primitive_ids"] = primitive_ids;
    return d;
}

// Only the rank is tested here; the length goes to the scene as given. An (N, 1) column is refused
// and has to be flattened by the caller.
void set_primitive_emissivities_body(EmbreeSceneManager& scene, const FloatArray& emissivities) {
    if (emissivities.ndim() != 1) throw std::invalid_argument("emissivities must be 1D");
    scene.set_primitive_emissivities(flat_copy(emissivities));
}

void set_primitive_temperatures_body(EmbreeSceneManager& scene, const FloatArray& temperatures) {
    if (temperatures.ndim() != 1) throw std::invalid_argument("temperatures must be 1D");
    scene.set_primitive_temperatures(flat_copy(temperatures));
}

// Reads the configuration back as stored. The matrix comes out as 16 flat values, the form
// set_sensor accepts, but fov is in radians here and in degrees there, so it must be converted
// before being passed back.
py::dict sensor_config_body(const EmbreeSceneManager& scene) {
    const backend::SensorConfig& s = scene.sensor();
    py::dict d;
    d["type"] = s.type;
    d["width"] = s.width;
    d["height"] = s.height;
    d["ortho_width"] = s.ortho_width;
    d["ortho_height"] = s.ortho_height;
    d["fov"] = s.fov;
    d["projection_type"] = s.projection_type;
    d["camera_to_world"] = array_copy<float>({16}, s.camera_to_world, 16);
    return d;
}

// Copies the rays into TraceRay records, traces them as one batch and spreads the hit records over
// one array per field. Row i of each result belongs to input ray i. One t_min and t_max pair
// applies to the whole batch.
py::dict trace_closest_body(EmbreeSceneManager& scene, const FloatArray& origins, const FloatArray& directions,
                            float t_min, float t_max) {
    // The row counts must match because a single index walks both arrays; with fewer directions
    // than origins the loop would read past the end.
    if (!rows_of_three(origins) || !rows_of_three(directions) || origins.shape(0) != directions.shape(0)) {
        throw std::invalid_argument("origins and directions must have matching shape (N, 3)");
    }
    const auto n = static_cast<std::size_t>(origins.shape(0));
    std::vector<TraceRay> rays = backend::make_trace_rays(n);
    const float* o = origins.data();
    const float* dir = directions.data();
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(rays[i].origin, o + 3 * i, 3 * sizeof(float));
        std::memcpy(rays[i].direction, dir + 3 * i, 3 * sizeof(float));
        rays[i].t_min = t_min;
        rays[i].t_max = t_max;
    }
    // Declared outside the block so the records outlive the guard and the unlocked section.
    std::vector<HitRecord> hits;
    {
        // Taken while the interpreter lock is held, so no Python thread can start a mutation in
        // between; released only after the lock is back.
        const EmbreeSceneManager::UseGuard in_use(scene);
        const py::gil_scoped_release unlocked;
        // Only C++ vectors and the scene may be used while the lock is released. That is why the
        // numpy input was copied into rays beforehand and why the result arrays are created after
        // the block.
        hits = scene.trace_closest(rays);
    }
    const auto rows = static_cast<py::ssize_t>(n);
    py::array_t<float> t(rows);
    py::array_t<std::int32_t> instance_id(rows);
    py::array_t<std::int32_t> primitive_id(rows);
    py::array_t<std::int32_t> global_primitive_id(rows);
    py::array_t<bool> hit(rows);
    py::array_t<bool> is_back_face(rows);
    py::array_t<float> normal({rows, py::ssize_t{3}});
    py::array_t<float> geometric_normal({rows, py::ssize_t{3}});
    py::array_t<std::int32_t> material_id(rows);
    // Misses get a row too, which keeps rows aligned with the rays and leaves no element of the
    // new arrays unset. Callers should select rows by the hit array before using the other
    // columns.
    for (std::size_t i = 0; i < n; ++i) {
        const HitRecord& h = hits[i];
        t.mutable_data()[i] = h.t;
        instance_id.mutable_data()[i] = h.instance_id;
        primitive_id.mutable_data()[i] = h.primitive_id;
        global_primitive_id.mutable_data()[i] = h.global_primitive_id;
        // The record's flag is compared with zero so that the bool array receives true or false,
        // whatever nonzero value the flag has.
        hit.mutable_data()[i] = h.hit != 0;
        is_back_face.mutable_data()[i] = h.is_back_face != 0;
        std::memcpy(normal.mutable_data() + 3 * i, h.normal, 3 * sizeof(float));
        std::memcpy(geometric_normal.mutable_data() + 3 * i, h.geometric_normal, 3 * sizeof(float));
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

}  // namespace

// Creates the Python class and adds its methods. The unique_ptr holder makes the Python object the
// owner of its scene. pybind11 pairs the py::arg names with parameters by position, so each list
// must follow its function's parameter order: two swapped names of compatible types still compile
// but send keyword arguments to the wrong parameter.
EmbreeSceneManagerClass register_embree_scene_manager_class(py::module_& m) {
    using S = EmbreeSceneManager;
    EmbreeSceneManagerClass cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());

    // Construction, geometry, bands, materials and spectra.
    cls.def("add_mesh", &add_mesh_body, py::arg("vertices"), py::arg("normals"), py::arg("indices"),
            py::arg("material_id") = 0);
    cls.def("add_instance", &S::add_instance, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
            py::arg("z") = 0, py::arg("scale") = 1.0);
    cls.def(
        "add_instance_xform",
        [](S& scene, std::int32_t mesh_id, const FloatArray& xform) {
            return scene.add_instance_xform(mesh_id, twelve_values(xform));
        },
        py::arg("mesh_id"), py::arg("xform"));
    // Takes all transforms in one call. The buffer is contiguous C order, so the scene can read it
    // as N consecutive groups of 12 floats, 36 for N = 3. A wrong shape raises RuntimeError here,
    // whereas the single-instance methods raise ValueError.
    cls.def(
        "add_instances_xform",
        [](S& scene, std::int32_t mesh_id, const FloatArray& xforms) {
            const py::buffer_info buffer = xforms.request();
            if (buffer.ndim != 2 || buffer.shape[1] != 12) {
                throw std::runtime_error("add_instances_xform: expected (N, 12) float32 array");
            }
            return scene.add_instances_xform(mesh_id, static_cast<const float*>(buffer.ptr),
                                             static_cast<std::uint64_t>(buffer.shape[0]));
        },
        "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
        "FIRST added instance.",
        py::arg("mesh_id"), py::arg("xforms"));
    cls.def(
        "update_instance_transform",
        [](S& scene, std::int32_t id, const FloatArray& xform) {
            scene.update_instance_transform(id, twelve_values(xform));
        },
        py::arg("id"), py::arg("xform"));
    cls.def("refit_ias", &S::refit_ias);
    // Second Python name for refit_ias; both run the same member function.
    cls.def("refit_instances", &S::refit_ias);
    cls.def("set_num_bands", &S::set_num_bands);
    cls.def("add_material", &add_material_body, py::arg("type"), py::arg("offset"),
            py::arg("scalar_params") = py::list());
    // unchecked<1> rejects arrays that are not one-dimensional, and its shape gives the length of
    // the copy handed to the scene.
    cls.def("upload_spectral_params", [](S& scene, const FloatArray& values) {
        const auto v = values.unchecked<1>();
        scene.upload_spectral_params(std::vector<float>(values.data(), values.data() + v.shape(0)));
    });

    // Optical turbid media.
    cls.def("set_optical_turbid_media", &backend::set_optical_turbid_media_binding<S>, py::arg("leaf_area_density"),
            py::arg("leaf_angle_types"), py::arg("orientations"), py::arg("leaf_characteristic_lengths"),
            py::arg("material_medium_ids"));
    cls.def("num_optical_turbid_media", &S::num_optical_turbid_media);
    cls.def("material_medium_ids", &S::material_medium_ids);
    cls.def("optical_turbid_medium", &backend::optical_turbid_medium_dict<S>, py::arg("medium_id"));
    cls.def("sample_combined_free_path", &backend::sample_combined_free_path_binding<S>,
            py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"),
            py::arg("selection_sample"));
    cls.def("conditional_hotspot_transmittance", &backend::conditional_hotspot_transmittance_binding<S>,
            py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
            py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));

    // Revision, emitter, sensor, sky, thermal mode and tiling.
    cls.def("geometry_build_revision", &S::geometry_build_revision);
    // The direction is held in a local array so that the pointer stays valid for the whole call.
    // Elements after the third are ignored.
    cls.def("set_emitter", [](S& scene, std::int32_t type, const FloatArray& direction, std::int32_t spectral_offset) {
        const std::array<float, 3> d = direction_of(direction);
        scene.set_emitter(type, d.data(), spectral_offset);
    });
    // Passes a direction alone, so neither the emitter type nor its spectral offset has to be
    // repeated.
    cls.def("update_emitter_direction", [](S& scene, const FloatArray& direction) {
        const std::array<float, 3> d = direction_of(direction);
        scene.update_emitter_direction(d.data());
    });
    cls.def("set_sensor", &set_sensor_body, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
            py::arg("ortho_h"), py::arg("cam_xform"), py::arg("fov") = 60.0, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false);
    cls.def("set_sky", &S::set_sky, py::arg("spectral_offset"));
    cls.def("set_directional_sky", &S::set_directional_sky, py::arg("spectral_offset"));
    // The sun direction comes as three scalars, unlike the array that set_emitter takes, and is
    // packed here because the scene expects a pointer to three floats.
    cls.def(
        "set_hw_sky",
        [](S& scene, std::int32_t spectral_offset, float sun_x, float sun_y, float sun_z) {
            const float sun[3] = {sun_x, sun_y, sun_z};
            scene.set_hw_sky(spectral_offset, sun);
        },
        py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    // The list is converted before the scene is called, so a wavelength that is not a number
    // raises an error and leaves the thermal mode as it was. The list is required even when
    // switching the mode off; an empty one will do.
    cls.def(
        "set_thermal_mode",
        [](S& scene, bool enabled, const py::list& wavelengths) {
            scene.set_thermal_mode(enabled, floats_of(wavelengths));
        },
        py::arg("enabled"), py::arg("wavelengths"));
    cls.def("thermal_mode", &S::thermal_mode);
    cls.def("band_wavelengths", &S::band_wavelengths);
    cls.def("set_repetitive", &S::set_repetitive, py::arg("num_repetitions"), py::arg("scene_x_size"),
            py::arg("scene_y_size"));

    // Build state and scene queries.
    cls.def("build", &S::build);
    cls.def("is_built", &S::is_built);
    // Bound to the same function as has_meshes, so on this class a true result says nothing about
    // a GPU.
    cls.def("has_gpu_meshes", &S::has_meshes);
    cls.def("has_meshes", &S::has_meshes);
    cls.def("clear_for_reuse", &S::clear_for_reuse);
    cls.def("build_reuse_gas", &S::build_reuse_gas);
    // Another name for build_reuse_gas, with identical behaviour.
    cls.def("build_reuse_geometry", &S::build_reuse_gas);
    cls.def("total_triangles", &S::total_triangles);
    cls.def("num_instances", &S::num_instances);
    cls.def("max_height", &S::max_height);
    cls.def("min_height", &S::min_height);
    // Returns ((min_x, min_y, min_height), (max_x, max_y, max_height)), with height as the third
    // coordinate. The numbers are copied, so the tuple does not follow later changes to the
    // bounds.
    cls.def("aabb", [](const S& scene) {
        const WorldBounds& b = scene.world_bounds();
        return py::make_tuple(py::make_tuple(b.min_x, b.min_y, b.min_height),
                              py::make_tuple(b.max_x, b.max_y, b.max_height));
    });
    cls.def("set_measurement_plane", &S::set_measurement_plane, py::arg("height"));
    cls.def("n_primitives", &S::n_primitives);
    cls.def("is_populate_primitive_soa", &S::is_populate_primitive_soa);
    cls.def("set_populate_primitive_soa", &S::set_populate_primitive_soa);

    // Per-primitive and per-instance data.
    cls.def("get_primitive_mat_ids", [](const S& scene) { return array_copy(scene.get_primitive_mat_ids()); });
    // Returns a copy: editing the array in Python does not change the scene.
    cls.def("get_primitive_areas", [](const S& scene) { return array_copy(scene.get_primitive_areas()); });
    cls.def("get_primitive_normals", &primitive_normals_body);
    cls.def("primitive_geometry", &primitive_geometry_body);
    cls.def("instance_triangle_counts", &S::instance_triangle_counts);
    cls.def("get_instance_primitive_offsets", &S::get_instance_primitive_offsets);
    cls.def("set_primitive_emissivities", &set_primitive_emissivities_body, py::arg("emissivities"));
    // Also a copy; new values take effect only through set_primitive_emissivities.
    cls.def("get_primitive_emissivities", [](const S& scene) { return array_copy(scene.primitive_emissivities()); });
    cls.def("set_primitive_temperatures", &set_primitive_temperatures_body, py::arg("temperatures"));
    cls.def("clear_primitive_temperatures", &S::clear_primitive_temperatures);
    cls.def("get_primitive_temperatures",
            [](const S& scene) { return array_copy(scene.primitive_temperatures()); });
    cls.def(
        "set_primitive_sif_spectra", &backend::set_primitive_sif_spectra_binding<S>,
        py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_primitive_sif_spectra", &S::clear_primitive_sif_spectra);
    cls.def(
        "set_instance_turbid_thermal_state", &backend::set_instance_turbid_thermal_state_binding<S>,
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"),
        py::arg("emissivity"));
    cls.def("clear_instance_turbid_thermal_state", &S::clear_instance_turbid_thermal_state);
    cls.def(
        "set_instance_sif_spectra", &backend::set_instance_sif_spectra_binding<S>,
        py::arg("spectra"), py::arg("n_sif_bands"));
    cls.def("clear_instance_sif_spectra", &S::clear_instance_sif_spectra);
    // None of these arguments has a default, so a call must supply all of them, and keywords are
    // the less error-prone way to keep the four spectra arrays apart.
    cls.def(
        "set_instance_sif_source_fields", &backend::set_instance_sif_source_fields_binding<S>,
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
    cls.def("clear_instance_sif_source_fields", &S::clear_instance_sif_source_fields);

    // Modes, configuration read-back and ray queries.
    cls.def("set_sif_only_mode", &S::set_sif_only_mode, py::arg("enabled"));
    // The tuple follows the argument order of set_repetitive, so it can be unpacked straight back
    // into that method.
    cls.def("repetitive_config", [](const S& scene) {
        const RepetitiveConfig& r = scene.repetitive();
        return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    });
    cls.def("sensor_config", &sensor_config_body);
    // The small positive t_min keeps a ray that starts on a surface from reporting that same
    // surface at distance zero. Both limits count in multiples of the direction vector, so they
    // are distances only for directions of unit length.
    cls.def("trace_closest", &trace_closest_body, py::arg("origins"), py::arg("directions"), py::arg("t_min") = 0.0001,
            py::arg("t_max") = 1e30);
    // Returning the class handle lets the caller attach further methods to the same Python class.
    return cls;
}

}  // namespace vorn::embree
