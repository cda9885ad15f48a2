#pragma once
// Python methods of a scene manager's sun, sensor, sky, periodic tiling and measurement plane, written
// once for every backend.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/argument_rules.h"
#include "core/camera.h"
#include "core/python/scene_binding_style.h"
#include "module/python/array_shapes.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace illumination_binding_detail {

// The first three values of a one-dimensional direction; a shorter one would be read past its end.
inline std::array<float, 3> direction_of(const StridedFloats& direction) {
    require_flat(direction, "direction", "3 values x, y, z");
    const auto d = direction.unchecked<1>();
    if (d.shape(0) < 3) {
        throw std::invalid_argument("direction must be 3 values x, y, z, not shape " + shape_text(direction));
    }
    return {d(0), d(1), d(2)};
}

// In single precision, multiplied first: one rounding of a degree value on every backend.
inline float fov_radians(float degrees) { return degrees * 3.1415927f / 180.0f; }

inline SensorConfig sensor_of(std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w, float ortho_h,
                              const StridedFloats& camera_transform, const char* camera_arg, float fov,
                              std::int32_t projection_type) {
    SensorConfig sensor{};
    sensor.type = type;
    sensor.width = width;
    sensor.height = height;
    sensor.ortho_width = ortho_w;
    sensor.ortho_height = ortho_h;
    require_flat(camera_transform, camera_arg,
                 "flat: the 16 values of the row-major 4x4 camera-to-world matrix (np.ravel it)");
    const auto m = camera_transform.unchecked<1>();
    // a 4x4 matrix, or its first three rows
    if (m.shape(0) != 16 && m.shape(0) != 12) {
        throw std::invalid_argument(std::string(camera_arg) + " must hold 12 or 16 values");
    }
    for (pybind11::ssize_t i = 0; i < m.shape(0); ++i) sensor.camera_to_world[i] = m(i);
    // The camera position is read from the last column; a matrix given transposed (column-major, or with
    // the translation as a row vector's) carries it in the bottom row, and the camera would sit at the
    // origin. The rounding of a computed inverse is allowed for.
    const float* bottom = sensor.camera_to_world + 12;
    const auto near = [](float value, float wanted) { return std::fabs(value - wanted) <= 1e-6f; };
    if (m.shape(0) == 16 && !(near(bottom[0], 0.0f) && near(bottom[1], 0.0f) && near(bottom[2], 0.0f) &&
                              near(bottom[3], 1.0f))) {
        throw std::invalid_argument(std::string(camera_arg) +
                                    ": the bottom row of the row-major 4x4 camera-to-world matrix is (" +
                                    quoted_number(bottom[0]) + ", " + quoted_number(bottom[1]) + ", " +
                                    quoted_number(bottom[2]) + ", " + quoted_number(bottom[3]) +
                                    "), not (0, 0, 0, 1): the camera position goes in the last column (m[:3, 3]); "
                                    "a transposed matrix puts it in the bottom row");
    }
    // The ranges are held in degrees, as given: a bound turned into radians could round either way. A fov
    // that is no positive number is refused by set_sensor, naming the type.
    const bool positive = std::isfinite(fov) && fov > 0.0f;
    using core::Argument;
    if (type == core::kSensorPerspective && positive) core::require_argument(Argument::perspective_fov, fov);
    if (type == core::kSensorPushbroom && positive) core::require_argument(Argument::pushbroom_fov, fov);
    if (type == core::kSensorFisheye) {
        if (positive) core::require_argument(Argument::fisheye_fov, fov);
        core::require_argument(Argument::fisheye_projection, projection_type);
    }
    sensor.fov = fov_radians(fov);
    sensor.projection_type = projection_type;
    return sensor;
}

// A Python int past what the count's integer type holds is refused by the count's rule, as a value outside its
// range, rather than as no integer at all by the conversion after it.
inline void require_count_in_rule(core::Argument which, const pybind11::object& value) {
    if (!PyLong_Check(value.ptr())) return;
    double number = PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred() != nullptr) {  // beyond any double: its sign is enough
        PyErr_Clear();
        number = pybind11::int_(value) < pybind11::int_(0) ? -HUGE_VAL : HUGE_VAL;
    }
    core::require_argument(which, number);
}

}  // namespace illumination_binding_detail

// set_emitter, update_emitter_direction, set_sensor, sensor_config, set_sky, set_directional_sky,
// set_hw_sky, set_repetitive, repetitive_config, set_measurement_plane. False when `name` is not one
// of them. Every one takes its arguments by position or by keyword, on every backend.
template <class Manager, class Class>
bool bind_scene_illumination(Class& cls, std::string_view name) {
    namespace py = pybind11;
    using illumination_binding_detail::direction_of;
    if (name == "set_emitter") {
        const auto body = [](Manager& s, std::int32_t type, const StridedFloats& direction,
                             std::int32_t spectral_offset) {
            const std::array<float, 3> d = direction_of(direction);
            s.description().set_emitter(type, d.data(), spectral_offset);
        };
        cls.def("set_emitter", body, py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    } else if (name == "update_emitter_direction") {
        const auto body = [](Manager& s, const StridedFloats& direction) {
            const std::array<float, 3> d = direction_of(direction);
            s.description().update_emitter_direction(d.data());
        };
        cls.def("update_emitter_direction", body, py::arg("direction"));
    } else if (name == "set_sensor") {
        cls.def(
            "set_sensor",
            [](Manager& s, std::int32_t type, std::int32_t width, std::int32_t height, float ortho_w, float ortho_h,
               const py::object& cam_xform, float fov, std::int32_t projection_type, bool terrain_following,
               const py::object& camera_transform) {
                constexpr const char* call = "set_sensor";
                const char* named = given_name(cam_xform, "cam_xform", "camera_transform");
                const auto matrix = converted<StridedFloats>(
                    call, given_once(call, cam_xform, "cam_xform", camera_transform, "camera_transform"), named);
                SceneDescription& scene = s.description();
                scene.set_sensor(illumination_binding_detail::sensor_of(type, width, height, ortho_w, ortho_h, matrix,
                                                                        named, fov, projection_type));
                scene.set_terrain_following(terrain_following);
            },
            py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"), py::arg("ortho_h"),
            py::arg("cam_xform") = py::none(), py::arg("fov") = 60.0, py::arg("projection_type") = 0,
            py::arg("terrain_following") = false, py::kw_only(), py::arg("camera_transform") = py::none());
    } else if (name == "sensor_config") {
        cls.def("sensor_config", [](const Manager& s) {
            const SensorConfig& sensor = s.description().sensor();
            py::array_t<float> matrix(16);
            std::memcpy(matrix.mutable_data(), sensor.camera_to_world, sizeof(sensor.camera_to_world));
            py::dict d;
            d["type"] = sensor.type;
            d["width"] = sensor.width;
            d["height"] = sensor.height;
            d["ortho_width"] = sensor.ortho_width;
            d["ortho_height"] = sensor.ortho_height;
            d["fov"] = sensor.fov;
            d["projection_type"] = sensor.projection_type;
            d["camera_to_world"] = matrix;
            return d;
        });
    } else if (name == "set_sky") {
        cls.def(
            "set_sky", [](Manager& s, std::int32_t offset) { s.description().set_sky(offset); },
            py::arg("spectral_offset"));
    } else if (name == "set_directional_sky") {
        cls.def(
            "set_directional_sky", [](Manager& s, std::int32_t offset) { s.description().set_directional_sky(offset); },
            py::arg("spectral_offset"));
    } else if (name == "set_hw_sky") {
        cls.def(
            "set_hw_sky",
            [](Manager& s, std::int32_t offset, float sun_x, float sun_y, float sun_z) {
                const float sun[3] = {sun_x, sun_y, sun_z};
                s.description().set_hw_sky(offset, sun);
            },
            py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
    } else if (name == "set_repetitive") {
        cls.def(
            "set_repetitive",
            [](Manager& s, const py::object& num_repetitions, const py::object& scene_x_size,
               const py::object& scene_y_size, const py::object& count) {
                constexpr const char* call = "set_repetitive";
                const py::object& given = given_once(call, num_repetitions, "num_repetitions", count, "count");
                illumination_binding_detail::require_count_in_rule(core::Argument::tile_repetitions, given);
                const auto repetitions =
                    converted<std::int32_t>(call, given, given_name(num_repetitions, "num_repetitions", "count"));
                const auto size = [](const py::object& value, const char* name) {
                    if (value.is_none()) {
                        throw py::type_error(std::string(call) + "() missing required argument '" + name + "'");
                    }
                    return converted<float>(call, value, name);
                };
                s.description().set_repetitive(repetitions, size(scene_x_size, "scene_x_size"),
                                               size(scene_y_size, "scene_y_size"));
            },
            py::arg("num_repetitions") = py::none(), py::arg("scene_x_size") = py::none(),
            py::arg("scene_y_size") = py::none(), py::kw_only(), py::arg("count") = py::none());
    } else if (name == "repetitive_config") {
        cls.def("repetitive_config", [](const Manager& s) {
            const RepetitiveConfig& r = s.description().repetitive();
            return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
        });
    } else if (name == "set_measurement_plane") {
        cls.def(
            "set_measurement_plane", [](Manager& s, float height) { s.description().set_measurement_plane(height); },
            py::arg("height"));
    } else {
        return false;
    }
    return true;
}

}  // namespace vorn::backend
