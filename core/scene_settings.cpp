// Setters of the scene description: materials, spectra, media, sun, camera, sky, tiling, radiance modes
// and the per-primitive and per-instance overrides. None of them touches a backend's acceleration
// structures; every one checks before it stores, so a refused call changes nothing.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/argument_rules.h"
#include "core/camera.h"
#include "core/scene_description.h"
#include "core/sky.h"
#include "core/unit_direction.h"
#include "core/workflow_input_checks.h"
#include "module/quoted_number.h"

namespace vorn::backend {

namespace {

// a * b, or false when the product leaves 64 bits (no array can be that long).
bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    // The builtin computes the product in full precision and reports whether it fits. On overflow
    // it still writes the wrapped low 64 bits to `product`, so a caller must look at the result
    // before using it: 2^40 * 2^30 returns false and leaves 0 behind.
    return !__builtin_mul_overflow(a, b, &product);
}

// True when the array holds exactly the product of the factors. A factor of 0 makes the expected
// length 0, so a scene without primitives or instances accepts an empty array and nothing else.
template <typename T>
bool has_length(const std::vector<T>& values, std::initializer_list<std::uint64_t> factors) {
    std::uint64_t expected = 1;
    for (std::uint64_t f : factors) {
        // `expected` may be both input and output, because the factors are passed by value. An
        // overflow ends the check at once, since the wrapped product could by chance equal the
        // array's length.
        if (!multiply(expected, f, expected)) return false;
    }
    return values.size() == expected;
}

// A count of set_instance_sif_source_fields, as its message names it.
struct Factor {
    // Not owned: the name has to outlive the Factor, which holds for the string literals used in
    // this file.
    const char* name;
    std::uint64_t value;
};

// Throws std::invalid_argument "set_instance_sif_source_fields: <argument> holds <n> values, not
// <names> = <values> = <product>; <give>" unless `values` holds the product of `factors`.
template <typename T>
void require_source_field_length(const std::vector<T>& values, const char* argument,
                                 std::initializer_list<Factor> factors, const char* give) {
    // Both texts grow in the same loop as the product, so the message lists its factors in the
    // order checked. Two bands, a stride of 4 and 3 instances read "n_sif_bands *
    // spatial_cell_stride * num_instances = 2 * 4 * 3 = 24".
    std::string names;
    std::string numbers;
    std::uint64_t expected = 1;
    bool fits = true;
    for (const Factor& f : factors) {
        const char* times = names.empty() ? "" : " * ";
        names.append(times).append(f.name);
        numbers.append(times).append(std::to_string(f.value));
        // Once a product has overflowed, the short circuit stops further multiplying and `fits`
        // stays false. The loop itself goes on, so that the message still names every factor.
        fits = fits && multiply(expected, f.value, expected);
    }
    if (fits && values.size() == expected) return;
    throw std::invalid_argument("set_instance_sif_source_fields: " + std::string(argument) + " holds " +
                                std::to_string(values.size()) + " values, not " + names + " = " + numbers + " = " +
                                (fits ? std::to_string(expected) : std::string("more than 2^64")) + "; " + give);
}


// One value per primitive, else std::invalid_argument "<call>: array length <n> does not match
// n_primitives() = <m>".
void require_primitive_length(const std::vector<float>& values, std::int32_t expected, const char* call) {
    // A scene with no primitives takes an empty array, as 0 equals 0. The values themselves are
    // checked by the caller afterwards.
    if (values.size() != static_cast<std::size_t>(expected)) {
        throw std::invalid_argument(std::string(call) + ": array length " + std::to_string(values.size()) +
                                    " does not match n_primitives() = " + std::to_string(expected));
    }
}

// NaN fails both tests. Infinity is greater than 0, so only isfinite keeps it out.
bool finite_positive(float value) { return std::isfinite(value) && value > 0.0f; }

// A sun direction of zero length, or whose squared length is not a finite float, has no direction: the
// sun would silently vanish from every image. Any other is stored unit length, as the tracers use the
// stored one as it is, and one on the horizon within the rounding of its components with z = 0.
void store_sun_direction(const float direction[3], const std::string& what, float stored[3]) {
    // This test has to precede the first write to `stored`: update_emitter_direction and
    // set_hw_sky pass a member of the scene there, and a refused direction must leave that member
    // as it was.
    if (!has_float_direction(direction[0], direction[1], direction[2])) {
        throw std::invalid_argument(what + " must be nonzero with a finite squared length");
    }
    std::copy(direction, direction + 3, stored);
    normalise_direction(stored);
    // Done after normalising, because the bound applies to the z of a unit vector. A sun given in
    // large units would otherwise miss the horizon test and one given in tiny units would pass it
    // by mistake. Only z is changed, so the length stays 1 to within that same rounding.
    if (std::fabs(stored[2]) <= core::kHorizonRounding) stored[2] = 0.0f;
}

// The caller evaluates the condition and decides whether its sensor type reads the value at all.
// The type is passed here for the message only.
void require_positive(bool holds, const char* what, std::int32_t sensor_type) {
    if (!holds) {
        throw std::invalid_argument(std::string("set_sensor: ") + what + " must be finite and positive for sensor type " +
                                    std::to_string(sensor_type));
    }
}

// Whether every ray origin of the sensor's image is one every backend traces (within
// kLargestRayCoordinate): the camera position, moved across the image footprint along the camera's x
// axis (orthographic) and y axis (orthographic and pushbroom) by up to half its width and height.
bool traceable_camera_origins(const SensorConfig& sensor) {
    // Row-major with four values per row: m[4 * row + 3] is the camera position, m[4 * row] the x
    // axis and m[4 * row + 1] the y axis in world coordinates.
    const float* m = sensor.camera_to_world;
    const bool orthographic = sensor.type == core::kSensorOrthographic;
    // Half sizes and sums are taken in double, where products of two finite floats cannot
    // overflow. A sensor type without a footprint along an axis gets 0, which leaves only the
    // camera position in that term.
    const double half_x = orthographic ? 0.5 * static_cast<double>(sensor.ortho_width) : 0.0;
    const double half_y =
        orthographic || sensor.type == core::kSensorPushbroom ? 0.5 * static_cast<double>(sensor.ortho_height) : 0.0;
    for (int row = 0; row < 3; ++row) {
        // The largest absolute coordinate an origin can have on this world axis, since adding
        // absolute values covers the worst corner of the footprint. With the position at 100, an x
        // axis of (1, 0, 0) and ortho_width 50, the first row gives 100 + 1 * 25 = 125.
        const double reach = std::fabs(static_cast<double>(m[4 * row + 3])) +
                             std::fabs(static_cast<double>(m[4 * row])) * half_x +
                             std::fabs(static_cast<double>(m[4 * row + 1])) * half_y;
        // Written as a negated comparison so that a NaN reach is refused too; `reach > limit`
        // would let it through.
        if (!(reach <= static_cast<double>(kLargestRayCoordinate))) return false;
    }
    return true;
}

// Whether the camera's axes, the first three columns of its row-major transform, span space: with a zero or
// a dependent axis the rays of a row or of the whole image share one direction. The determinant is held
// against the product of the axes' lengths, so any scale of a rotation passes.
bool independent_camera_axes(const float* m) {
    const auto at = [m](int row, int column) { return static_cast<double>(m[4 * row + column]); };
    // Cofactor expansion along the first row, in double: the products of three float entries stay
    // far inside its range, so neither a very large nor a very small scale spoils the result.
    const double det = at(0, 0) * (at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1)) -
                       at(0, 1) * (at(1, 0) * at(2, 2) - at(1, 2) * at(2, 0)) +
                       at(0, 2) * (at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0));
    // The product of the column lengths is the largest absolute determinant that axes of these
    // lengths can have, reached when they are perpendicular. A rotation scaled by 2 has
    // determinant 8 and lengths 2 * 2 * 2 = 8, the same ratio of 1 as the unscaled rotation.
    double lengths = 1.0;
    for (int column = 0; column < 3; ++column) {
        lengths *= std::sqrt(at(0, column) * at(0, column) + at(1, column) * at(1, column) +
                             at(2, column) * at(2, column));
    }
    // The absolute value lets a mirrored camera pass. A zero axis makes both sides 0, and the
    // strict comparison then refuses it.
    return std::fabs(det) > 1e-6 * lengths && lengths > 0.0;
}

}  // namespace

// The last band first: a band's rows only ever move towards the end, past the rows of the bands before it.
void shift_band_rows(std::vector<float>& values, std::size_t bands, std::size_t before, std::size_t after,
                     std::size_t w) noexcept {
    // `values` must already have its new size of bands * after * w, with `after` no smaller than
    // `before`; this function moves and fills elements but never resizes.
    const auto at = [&values](std::size_t i) { return values.begin() + static_cast<std::ptrdiff_t>(i); };
    // The decrement sits in the condition because the index is unsigned: the loop runs from bands
    // - 1 down to 0 and stops without wrapping.
    for (std::size_t b = bands; b-- > 0;) {
        // A band's old and new places can overlap, so it is copied from its end. With 2 bands,
        // before = 2, after = 3 and w = 1, the values a0 a1 b0 b1 move b0 b1 to places 3 and 4,
        // and the fills give a0 a1 0 b0 b1 0.
        std::copy_backward(at(b * before * w), at((b + 1) * before * w), at(b * after * w + before * w));
        // The added rows may still hold values of a later band that has just moved away, so they
        // have to be zeroed here even though resize had filled the tail with zeros.
        std::fill(at(b * after * w + before * w), at((b + 1) * after * w), 0.0f);
    }
}

// A material's id is its index in materials_, taken before it is appended, so ids run from 0 in
// the order of the calls. Both arguments are stored as given.
std::int32_t SceneDescription::add_material(std::int32_t type, std::int32_t spectral_offset) {
    require_idle();
    const std::int32_t id = next_index(materials_.size(), "material");
    SurfaceMaterial material;
    material.type = type;
    material.spectral_offset = spectral_offset;
    materials_.push_back(material);
    // Sent after the store, as in the other setters, so a listener that reads the scene finds the
    // new state. An exception from a listener therefore leaves the new value in place.
    notify(SceneChange::materials);
    return id;
}

void SceneDescription::set_material_param(std::int32_t material_id, int index, float value) {
    require_idle();
    // The sign tests come before the cast, because a negative id turned into std::size_t would
    // become a huge index. One message serves for a bad material id and a bad parameter index.
    if (material_id < 0 || static_cast<std::size_t>(material_id) >= materials_.size() || index < 0 ||
        index >= kSettableMaterialParams) {
        throw std::out_of_range("material parameter index out of range");
    }
    materials_[static_cast<std::size_t>(material_id)].params[index] = value;
    notify(SceneChange::materials);
}

// Temperatures a scene's surfaces emit at: 0 K is one that does not emit.
constexpr core::PhysicalRange kSceneTemperatureRange{0.0f, core::kMaxTemperature, false};

void SceneDescription::upload_spectral_params(std::vector<float> values) {
    require_idle();
    // reflectances, emissivities, sun and sky spectra: a NaN or infinity read by one path spoils every
    // tally it reaches, and trace_closest hands it back as a reflectance
    backend::require_finite_values(values.data(), values.size(), "upload_spectral_params: values");
    // The array is taken by value and moved in, so a caller that hands over a temporary pays for
    // no copy of the table.
    spectral_params_ = std::move(values);
    // A flag of its own, because the table's size cannot tell an uploaded empty table from none at
    // all; update_spectral_params refuses only the latter.
    has_spectral_table_ = true;
    notify(SceneChange::spectral_table);
}

void SceneDescription::update_spectral_params(std::int32_t offset, const std::vector<float>& values) {
    require_idle();
    if (!has_spectral_table_) {
        throw std::runtime_error("update_spectral_params: there is no spectral table to update; call "
                                 "upload_spectral_params first");
    }
    // The sum is formed in 64 bits, so a large offset cannot wrap past the test. In a table of 100
    // values, offset 96 takes 4 values (96 + 4 = 100) and refuses 5. An empty update is accepted
    // up to and including the offset 100.
    if (offset < 0 || static_cast<std::uint64_t>(offset) + values.size() > spectral_params_.size()) {
        throw std::out_of_range("update_spectral_params: offset and values reach outside the spectral table");
    }
    backend::require_finite_values(values.data(), values.size(), "update_spectral_params: values");
    std::copy(values.begin(), values.end(), spectral_params_.begin() + offset);
    // The start and the length go along with the change, so a listener can tell which part of the
    // table differs from what it last read.
    notify(SceneChange::spectral_range, static_cast<std::uint64_t>(offset), values.size());
}

void SceneDescription::set_num_bands(std::int32_t n) {
    require_idle();
    // Zero is the state clear_for_reuse leaves; a negative count would size every tally negatively.
    if (n < 0) throw std::invalid_argument("set_num_bands: the band count must not be negative");
    // A max_band_count of 0 stands for no limit. Otherwise the kind of error and the text both
    // come from rules_, with the count filled in for "n", so the refusal can differ between
    // backends.
    if (rules_.max_band_count > 0 && n > rules_.max_band_count) {
        throw_scene_error(rules_.band_limit_error, fill_message(rules_.band_limit_message, {{"n", n}}));
    }
    n_bands_ = n;
    notify(SceneChange::band_count);
}

void SceneDescription::set_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                const std::vector<std::int32_t>& leaf_angle_types,
                                                const std::vector<std::int32_t>& orientations,
                                                const std::vector<float>& leaf_characteristic_lengths,
                                                const std::vector<std::int32_t>& material_medium_ids) {
    require_idle();
    // The new table is built in full before it is assigned, so an exception from the build leaves
    // the old media standing. It receives the number of materials at this moment; materials added
    // later are not counted.
    optical_turbid_media_ = build_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations,
                                                       leaf_characteristic_lengths, material_medium_ids,
                                                       materials_.size());
    notify(SceneChange::optical_turbid_media);
}

void SceneDescription::set_emitter(std::int32_t type, const float direction[3], std::int32_t spectral_offset) {
    require_idle();
    core::require_argument(core::Argument::emitter_type, type);
    // The direction is prepared in a local array because the whole emitter is replaced below: the
    // check must be over before the old one is given up.
    float sun[3];
    store_sun_direction(direction, "set_emitter: the sun direction", sun);
    // Starts from a default Emitter, so no field of the previous one survives into the new.
    emitter_ = Emitter{};
    emitter_.type = type;
    std::copy(sun, sun + 3, emitter_.direction);
    emitter_.spectral_offset = spectral_offset;
    notify(SceneChange::emitter);
}

void SceneDescription::update_emitter_direction(const float direction[3]) {
    require_idle();
    // Only the direction changes; type and spectral offset stay as set_emitter left them. Writing
    // straight into the member is possible because store_sun_direction throws before it writes.
    store_sun_direction(direction, "update_emitter_direction: the sun direction", emitter_.direction);
    notify(SceneChange::emitter_direction);
}

void SceneDescription::set_sensor(const SensorConfig& sensor) {
    require_idle();
    // Comes first because the checks of the axes and of the ray origins calculate with these
    // numbers and expect them to be finite.
    for (const float value : sensor.camera_to_world) {
        if (!std::isfinite(value)) throw std::invalid_argument("set_sensor: the camera transform must hold finite values");
    }
    if (!independent_camera_axes(sensor.camera_to_world)) {
        throw std::invalid_argument("set_sensor: the camera's x, y and z axes (the first three columns of the camera "
                                    "transform) must be nonzero and independent; give a rotation (the identity for a "
                                    "nadir view)");
    }
    // Another type makes no ray, and its images would be zeros that look like a dark scene.
    const std::int32_t type = sensor.type;
    if (!core::is_sensor_type(type)) {
        throw std::invalid_argument("set_sensor: type " + std::to_string(type) +
                                    " is none of the sensor types 0 (orthographic), 1 (perspective), 3 (pushbroom) "
                                    "and 4 (fisheye)");
    }
    core::require_argument(core::Argument::sensor_width, sensor.width);
    core::require_argument(core::Argument::sensor_height, sensor.height);
    // A range a sensor type does not read is not checked: an orthographic camera has no field of view.
    const bool orthographic = type == core::kSensorOrthographic;
    const bool pushbroom = type == core::kSensorPushbroom;
    // Each type is held to the sizes it reads: orthographic to both ortho sizes, pushbroom to
    // ortho_h and the field of view, perspective and fisheye to the field of view alone.
    if (orthographic) require_positive(finite_positive(sensor.ortho_width), "ortho_w", type);
    if (orthographic || pushbroom) require_positive(finite_positive(sensor.ortho_height), "ortho_h", type);
    if (type == core::kSensorPerspective || pushbroom || type == core::kSensorFisheye) {
        require_positive(finite_positive(sensor.fov), "fov", type);
    }
    // but sensor_config hands every value back, and a NaN or infinity is no setting of any type
    for (const auto& [value, name] : {std::pair{sensor.fov, "fov"}, std::pair{sensor.ortho_width, "ortho_w"},
                                      std::pair{sensor.ortho_height, "ortho_h"}}) {
        if (!std::isfinite(value)) throw std::invalid_argument(std::string("set_sensor: ") + name + " must be finite");
    }
    // Placed after the size checks, so that the half sizes it adds up are known to be finite and,
    // where the type uses them, positive.
    if (!traceable_camera_origins(sensor)) {
        throw std::invalid_argument(std::string("set_sensor: the camera's ray origins (its position, and half its "
                                                "ortho_w and ortho_h around it) must have ") +
                                    kRayCoordinateBound);
    }
    // The configuration is stored whole in one assignment, so a reader never finds fields of two
    // sensors mixed.
    sensor_ = sensor;
    notify(SceneChange::sensor);
}

// Kept outside sensor_, so a later set_sensor does not reset it, although both report the same
// kind of change.
void SceneDescription::set_terrain_following(bool enabled) {
    require_idle();
    terrain_following_ = enabled;
    notify(SceneChange::sensor);
}

// Drops the other two kinds of sky by setting their offsets to -1. A directional sky therefore has
// to be set after this one to stay in force.
void SceneDescription::set_sky(std::int32_t spectral_offset) {
    require_idle();
    sky_.sky_spectral_offset = spectral_offset;
    sky_.directional_sky_offset = -1;
    sky_.hw_sky_offset = -1;
    notify(SceneChange::sky);
}

// Leaves sky_spectral_offset alone, so both offsets can be set together. set_sky(10) followed by
// set_directional_sky(20) gives 10 and 20; in the reverse order, set_sky resets the directional
// offset and leaves 10 and -1.
void SceneDescription::set_directional_sky(std::int32_t spectral_offset) {
    require_idle();
    sky_.directional_sky_offset = spectral_offset;
    sky_.hw_sky_offset = -1;
    notify(SceneChange::sky);
}

void SceneDescription::set_hw_sky(std::int32_t spectral_offset, const float sun_direction[3]) {
    require_idle();
    // Runs before the offsets are touched, so a refused direction keeps the previous sky. This
    // direction is separate from the emitter's: neither setter updates the other's copy.
    store_sun_direction(sun_direction, "set_hw_sky: the sun direction", sky_.hw_sun_direction);
    sky_.hw_sky_offset = spectral_offset;
    sky_.sky_spectral_offset = -1;
    sky_.directional_sky_offset = -1;
    notify(SceneChange::sky);
}

void SceneDescription::set_repetitive(std::int32_t num_repetitions, float scene_x_size, float scene_y_size) {
    require_idle();
    core::require_argument(core::Argument::tile_repetitions, num_repetitions);
    // The sizes also bound the photon source and the BRF footprint when paths do not re-enter the tile.
    const bool untiled = num_repetitions == 0 && scene_x_size == 0.0f && scene_y_size == 0.0f;
    if (!untiled) {
        if (!finite_positive(scene_x_size)) throw std::invalid_argument("set_repetitive: scene_x_size must be finite and positive");
        if (!finite_positive(scene_y_size)) throw std::invalid_argument("set_repetitive: scene_y_size must be finite and positive");
    }
    // the ground is judged against the tile: ground_survey() follows at its next read
    repetitive_ = RepetitiveConfig{num_repetitions, scene_x_size, scene_y_size};
    notify(SceneChange::tiling);
}

void SceneDescription::set_measurement_plane(float height) {
    require_idle();
    // the forward photons and the BRF's rays start on the plane
    if (!traceable_coordinate(height)) {
        throw std::invalid_argument("set_measurement_plane: height must be finite and within 1.844e18");
    }
    measurement_plane_height_ = height;
    notify(SceneChange::measurement_plane);
}

void SceneDescription::set_thermal_mode(bool enabled, std::vector<float> wavelengths) {
    require_idle();
    // a band's Planck radiance at a NaN or infinite wavelength is no number
    backend::require_finite_values(wavelengths.data(), wavelengths.size(), "set_thermal_mode: wavelengths");
    // without a wavelength no band emits, and at none above 0 nm no band has a Planck radiance
    if (enabled && wavelengths.empty()) {
        throw std::invalid_argument("set_thermal_mode: wavelengths is empty, so no band would emit; give one band "
                                    "centre wavelength in nm per band (10500 for a 10.5 µm band)");
    }
    // A list given while switching the mode off is checked as well, because it is stored either
    // way. Only the test for an empty list depends on `enabled`.
    for (std::size_t i = 0; i < wavelengths.size(); ++i) {
        if (wavelengths[i] > 0.0f) continue;
        throw std::invalid_argument("set_thermal_mode: wavelengths[" + std::to_string(i) + "] = " +
                                    quoted_number(wavelengths[i]) +
                                    " nm is no wavelength; give band centre wavelengths in nm above 0 (10500 for "
                                    "a 10.5 µm band)");
    }
    // Runs after the loop above, so that zero and negative values get the message with their index
    // and the nm hint; what is left for this check is the rule for wavelengths above 0.
    for (const float wavelength : wavelengths) core::require_argument(core::Argument::thermal_wavelengths, wavelength);
    thermal_mode_ = enabled;
    // Mode 2, set by set_sif_only_mode, takes precedence: thermal mode is remembered in
    // thermal_mode_ but does not replace it.
    if (enabled && !sif_only_mode_) radiance_mode_ = 1;
    // Only mode 1 falls back to 0. If the radiance mode is 2, switching thermal mode off leaves it
    // at 2.
    if (!enabled && radiance_mode_ == 1) radiance_mode_ = 0;
    // Stored whatever `enabled` is, so switching the mode off with an empty list also removes the
    // earlier wavelengths.
    band_wavelengths_ = std::move(wavelengths);
    notify(SceneChange::band_wavelengths);
}

void SceneDescription::set_sif_only_mode(bool enabled) {
    require_idle();
    sif_only_mode_ = enabled;
    // Leaving the mode restores what thermal_mode_ asks for. After set_thermal_mode(true, ...) and
    // set_sif_only_mode(true) the radiance mode is 2; set_sif_only_mode(false) then brings it to
    // 1, not 0.
    radiance_mode_ = enabled ? 2 : (thermal_mode_ ? 1 : 0);
    notify(SceneChange::sif_only_mode);
}

// Empties the spectral side of the scene: materials, spectra, media, wavelengths, emitter, sky,
// modes and band count. Sensor, tiling, measurement plane and the per-primitive and per-instance
// overrides are left as they are. Material ids start again at 0, so ids handed out before must not
// be used afterwards.
void SceneDescription::clear_for_reuse() {
    require_idle();
    materials_.clear();
    spectral_params_.clear();
    has_spectral_table_ = false;
    optical_turbid_media_ = OpticalTurbidMediaTable{};
    band_wavelengths_.clear();
    emitter_ = Emitter{};
    sky_ = SkyConfig{};
    thermal_mode_ = false;
    sif_only_mode_ = false;
    radiance_mode_ = 0;
    n_bands_ = 0;
    // One change stands for the whole reset, sent when every field has its new value, so no
    // listener sees a half-cleared scene.
    notify(SceneChange::cleared_for_reuse);
}

void SceneDescription::set_primitive_temperatures(std::vector<float> values) {
    require_idle();
    // The length is judged against the primitives present now, so the geometry has to be in the
    // scene before its temperatures are.
    const std::int32_t expected = n_primitives();
    require_primitive_length(values, expected, "set_primitive_temperatures");
    backend::require_values_in(values.data(), values.size(), kSceneTemperatureRange,
                               "set_primitive_temperatures: temperatures");
    primitive_temperatures_ = std::move(values);
    notify(SceneChange::primitive_temperatures);
}

void SceneDescription::set_primitive_emissivities(std::vector<float> values) {
    require_idle();
    const std::int32_t expected = n_primitives();
    require_primitive_length(values, expected, "set_primitive_emissivities");
    // The range check reads the array while it is still the argument; the move below happens only
    // when every value has passed.
    backend::require_values_in(values.data(), values.size(), core::kFractionRange,
                               "set_primitive_emissivities: emissivities");
    primitive_emissivities_ = std::move(values);
    notify(SceneChange::primitive_emissivities);
}

void SceneDescription::set_primitive_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    require_idle();
    // Tested before the cast to an unsigned type below, where a negative count would turn into a
    // huge factor.
    if (n_sif_bands <= 0) throw std::invalid_argument("set_primitive_sif_spectra: n_sif_bands must be positive");
    const std::int32_t primitives = n_primitives();
    if (!has_length(spectra, {static_cast<std::uint64_t>(n_sif_bands), static_cast<std::uint64_t>(primitives)})) {
        throw std::invalid_argument("set_primitive_sif_spectra: array length " + std::to_string(spectra.size()) +
                                    " != n_sif_bands * n_primitives = " + std::to_string(n_sif_bands) + " * " +
                                    std::to_string(primitives) + " = " +
                                    std::to_string(std::int64_t{n_sif_bands} * primitives));
    }
    backend::require_values_in(spectra.data(), spectra.size(), core::kFluxRange, "set_primitive_sif_spectra: spectra");
    primitive_sif_spectra_ = std::move(spectra);
    // A single band count serves both the primitive and the instance spectra, so whichever of the
    // two setters ran last decides it.
    n_sif_bands_ = n_sif_bands;
    notify(SceneChange::primitive_sif_spectra);
}

void SceneDescription::set_instance_sif_spectra(std::vector<float> spectra, std::int32_t n_sif_bands) {
    require_idle();
    if (n_sif_bands <= 0) throw std::invalid_argument("set_instance_sif_spectra: n_sif_bands must be positive");
    if (!has_length(spectra, {static_cast<std::uint64_t>(n_sif_bands), instances_.size()})) {
        // Widened to 64 bits for the message, so that the product of bands and instances is not
        // formed in 32 bits.
        const auto instances = static_cast<std::int64_t>(instances_.size());
        throw std::invalid_argument("set_instance_sif_spectra: array length " + std::to_string(spectra.size()) +
                                    " != n_sif_bands * num_instances = " + std::to_string(n_sif_bands * instances));
    }
    backend::require_values_in(spectra.data(), spectra.size(), core::kFluxRange, "set_instance_sif_spectra: spectra");
    instance_sif_spectra_ = std::move(spectra);
    n_sif_bands_ = n_sif_bands;
    notify(SceneChange::instance_sif_spectra);
}

// Makes room for `instances` instances in every per-instance SIF array and gives the new ones
// zeros. It has to run while instances_ still has its old size, because the number of bands is
// worked out from that size. It sends no change itself.
void SceneDescription::widen_instance_sif(std::size_t instances) {
    // Grown in place, so that a scene built one instance at a time copies each value a few times, not once
    // per instance added: every array is resized first (which alone can fail, and is then undone), then laid
    // out anew.
    const std::size_t before = instances_.size();
    InstanceSifSourceFields& f = instance_sif_source_fields_;
    // A stride or bin count of zero or less counts as 0. The arrays that depend on it then have
    // width 0 and are passed over.
    const auto count = [](std::int32_t n) { return n > 0 ? static_cast<std::size_t>(n) : std::size_t{0}; };
    const std::size_t cells = count(f.spatial_cell_stride);
    const std::size_t bins = count(f.orientation_theta_bins) * count(f.orientation_phi_bins);
    // One array laid out as band, then instance, then `w` values. `w` is the width of an
    // instance's row within a band; `bands` is filled in below from the array's size.
    struct Rows {
        std::vector<float>* values;
        std::size_t w;
        std::size_t bands = 0;
    };
    std::array<Rows, 5> rows{{{&instance_sif_spectra_, 1}, {&f.spatial_spectra, cells}, {&f.orientation_spectra, bins},
                              {&f.joint_spectra, cells * bins}, {&f.direct_joint_spectra, cells * bins}}};
    // Eight entries for the eight resized arrays: five with bands, two of bounds and the grid
    // dimensions. `resized` says how many entries are in use.
    std::array<std::size_t, 8> sizes{};
    std::size_t resized = 0;
    const auto resize = [&](auto& values, std::size_t size) {
        // The old size is recorded and counted before the resize that may throw. The array that
        // failed is then included in the undo, where resizing it to the size it still has does
        // nothing.
        sizes[resized++] = values.size();
        values.resize(size);
    };
    try {
        for (Rows& r : rows) {
            // Works the band count back from the length. With 12 values, 2 instances before and w
            // = 3 it is 12 / (2 * 3) = 2, and 3 instances need 2 * 3 * 3 = 18 values. Zero bands
            // mark an array to leave alone, which also avoids dividing by zero.
            r.bands = r.values->empty() || before == 0 || r.w == 0 ? 0 : r.values->size() / (before * r.w);
            resize(*r.values, r.bands == 0 ? r.values->size() : r.bands * instances * r.w);
        }
        // These arrays have the instance as the outer index, at 3 * k, so growing them at the end
        // is enough and nothing has to be moved. An empty array stays empty.
        for (std::vector<float>* triples : {&f.bounds_min, &f.bounds_max}) {
            resize(*triples, triples->empty() ? 0 : 3 * instances);
        }
        resize(f.grid_dims, f.grid_dims.empty() ? 0 : 3 * instances);
    } catch (...) {
        // shrinking back, to the sizes before, cannot fail
        std::size_t k = 0;
        // The arrays are visited in the same order as in the try block, so that entry k of `sizes`
        // belongs to the array at hand. `k < resized` stops at the arrays that were never reached.
        for (Rows& r : rows) {
            if (k < resized) r.values->resize(sizes[k++]);
        }
        for (std::vector<float>* triples : {&f.bounds_min, &f.bounds_max}) {
            if (k < resized) triples->resize(sizes[k++]);
        }
        if (k < resized) f.grid_dims.resize(sizes[k]);
        throw;
    }
    // Rows are moved only once every resize has succeeded. From here on nothing can throw, so the
    // arrays are never left in a mix of old and new layout.
    for (Rows& r : rows) {
        if (r.bands > 0) shift_band_rows(*r.values, r.bands, before, instances, r.w);
    }
}

void SceneDescription::set_instance_turbid_thermal_state(std::vector<float> temperature_sunlit,
                                                         std::vector<float> temperature_shaded,
                                                         std::vector<float> sunlit_fraction,
                                                         std::vector<float> emissivity) {
    require_idle();
    const std::size_t n = instances_.size();
    // All four lengths are compared before any value is read or moved, so the arrays always
    // describe the same set of instances.
    for (const std::vector<float>* values : {&temperature_sunlit, &temperature_shaded, &sunlit_fraction, &emissivity}) {
        if (values->size() != n) {
            throw std::invalid_argument(
                "set_instance_turbid_thermal_state: every array length must equal num_instances()");
        }
    }
    backend::require_values_in(temperature_sunlit.data(), temperature_sunlit.size(), kSceneTemperatureRange,
                               "set_instance_turbid_thermal_state: temperature_sunlit");
    backend::require_values_in(temperature_shaded.data(), temperature_shaded.size(), kSceneTemperatureRange,
                               "set_instance_turbid_thermal_state: temperature_shaded");
    backend::require_values_in(sunlit_fraction.data(), sunlit_fraction.size(), core::kFractionRange,
                               "set_instance_turbid_thermal_state: sunlit_fraction");
    backend::require_values_in(emissivity.data(), emissivity.size(), core::kFractionRange,
                               "set_instance_turbid_thermal_state: emissivity");
    // The four moves come after the last check, because an exception between them would leave
    // temperatures of one call beside fractions of another.
    instance_turbid_thermal_.temperature_sunlit = std::move(temperature_sunlit);
    instance_turbid_thermal_.temperature_shaded = std::move(temperature_shaded);
    instance_turbid_thermal_.sunlit_fraction = std::move(sunlit_fraction);
    instance_turbid_thermal_.emissivity = std::move(emissivity);
    notify(SceneChange::instance_turbid_thermal_state);
}

void SceneDescription::set_instance_sif_source_fields(
    std::vector<float> spatial_spectra, std::vector<float> orientation_spectra, std::vector<float> joint_spectra,
    std::vector<float> direct_joint_spectra, std::vector<float> bounds_min, std::vector<float> bounds_max,
    std::vector<std::int32_t> grid_dims, std::int32_t n_sif_bands, std::int32_t spatial_cell_stride,
    std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
    require_idle();
    using core::Argument;
    // These range checks precede the casts to unsigned below, so a bad count is reported under its
    // own name and not as an array of the wrong length.
    core::require_argument(Argument::sif_source_bands, n_sif_bands);
    core::require_argument(Argument::sif_source_cell_stride, spatial_cell_stride);
    core::require_argument(Argument::sif_source_theta_bins, orientation_theta_bins);
    core::require_argument(Argument::sif_source_phi_bins, orientation_phi_bins);
    // The names are the words that appear in the error messages. The order in which factors are
    // listed shapes only the text, as the product is the same in any order.
    const Factor instances{"num_instances", instances_.size()};
    const Factor bands{"n_sif_bands", static_cast<std::uint64_t>(n_sif_bands)};
    const Factor stride{"spatial_cell_stride", static_cast<std::uint64_t>(spatial_cell_stride)};
    const Factor theta{"orientation_theta_bins", static_cast<std::uint64_t>(orientation_theta_bins)};
    const Factor phi{"orientation_phi_bins", static_cast<std::uint64_t>(orientation_phi_bins)};
    const Factor triple{"3", 3};
    const char* per_cell_bin = "give one value per cell, orientation bin, band and instance";
    // With 2 bands, a stride of 8 and 3 instances, 2 * 8 * 3 = 48 values are expected. The stride
    // counts, not an instance's actual number of cells, so an instance with a smaller grid still
    // fills a whole stride.
    require_source_field_length(spatial_spectra, "spatial_spectra", {bands, stride, instances},
                                "give one value per cell, band and instance");
    require_source_field_length(orientation_spectra, "orientation_spectra", {theta, phi, bands, instances},
                                "give one value per orientation bin, band and instance");
    require_source_field_length(joint_spectra, "joint_spectra", {stride, theta, phi, bands, instances}, per_cell_bin);
    require_source_field_length(direct_joint_spectra, "direct_joint_spectra", {stride, theta, phi, bands, instances},
                                per_cell_bin);
    const char* per_instance = "give x, y and z of each instance";
    require_source_field_length(bounds_min, "bounds_min", {triple, instances}, per_instance);
    require_source_field_length(bounds_max, "bounds_max", {triple, instances}, per_instance);
    require_source_field_length(grid_dims, "grid_dims", {triple, instances}, per_instance);
    // an instance's cells are read at stride spatial_cell_stride: a grid of more would read the next one's
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        // Within bounds because grid_dims has just been found to hold three values for each
        // instance.
        const std::int32_t* n = grid_dims.data() + 3 * k;
        std::uint64_t cells = 1;
        bool valid = true;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            // The sign test guards the cast, and the checked product catches grids whose cell
            // count leaves 64 bits, which three 32-bit dimensions can do.
            if (n[axis] < 1 || !multiply(cells, static_cast<std::uint64_t>(n[axis]), cells)) valid = false;
        }
        // For a stride of 8, a grid of (4, 2, 1) has 8 cells and passes, while (3, 3, 1) has 9 and
        // is refused.
        if (valid && cells <= stride.value) continue;
        throw std::invalid_argument("set_instance_sif_source_fields: grid_dims of instance " + std::to_string(k) +
                                    " = (" + std::to_string(n[0]) + ", " + std::to_string(n[1]) + ", " +
                                    std::to_string(n[2]) + "); give each instance's cells along x, y and z, at "
                                    "least 1 each and at most spatial_cell_stride = " +
                                    std::to_string(spatial_cell_stride) + " in all");
    }
    InstanceSifSourceFields& f = instance_sif_source_fields_;
    f.spatial_spectra = std::move(spatial_spectra);
    f.orientation_spectra = std::move(orientation_spectra);
    f.joint_spectra = std::move(joint_spectra);
    f.direct_joint_spectra = std::move(direct_joint_spectra);
    f.bounds_min = std::move(bounds_min);
    f.bounds_max = std::move(bounds_max);
    f.grid_dims = std::move(grid_dims);
    // Stored together with the arrays, since widen_instance_sif derives the width of each row from
    // these three counts; changing one without the other would misplace every value.
    f.spatial_cell_stride = spatial_cell_stride;
    f.orientation_theta_bins = orientation_theta_bins;
    f.orientation_phi_bins = orientation_phi_bins;
    notify(SceneChange::instance_sif_source_fields);
}

void SceneDescription::clear_primitive_temperatures() {
    require_idle();
    // The setter and this call report the same change; a listener learns which it was from the
    // array, which is now empty.
    primitive_temperatures_.clear();
    notify(SceneChange::primitive_temperatures);
}

void SceneDescription::clear_primitive_emissivities() {
    require_idle();
    primitive_emissivities_.clear();
    notify(SceneChange::primitive_emissivities);
}

void SceneDescription::clear_primitive_sif_spectra() {
    require_idle();
    primitive_sif_spectra_.clear();
    n_sif_bands_ = 0;
    notify(SceneChange::primitive_sif_spectra);
}

void SceneDescription::clear_instance_turbid_thermal_state() {
    require_idle();
    // Replaces the whole state by a default one, so the four arrays, which must agree in length,
    // go together.
    instance_turbid_thermal_ = InstanceTurbidThermalState{};
    notify(SceneChange::instance_turbid_thermal_state);
}

void SceneDescription::clear_instance_sif_spectra() {
    require_idle();
    instance_sif_spectra_.clear();
    n_sif_bands_ = 0;
    notify(SceneChange::instance_sif_spectra);
}

void SceneDescription::clear_instance_sif_source_fields() {
    require_idle();
    // The stride and bin counts return to their defaults along with the arrays they describe.
    instance_sif_source_fields_ = InstanceSifSourceFields{};
    notify(SceneChange::instance_sif_source_fields);
}

// Puts back values saved earlier, without the idle, length and range checks of the setters: it may
// run while an exception is on its way and must not raise another. The caller answers for arrays
// that fit the present scene.
void SceneDescription::restore_thermal_overrides(std::vector<float> primitive_temperatures,
                                                 std::vector<float> primitive_emissivities,
                                                 InstanceTurbidThermalState instance_state) noexcept {
    primitive_temperatures_ = std::move(primitive_temperatures);
    primitive_emissivities_ = std::move(primitive_emissivities);
    instance_turbid_thermal_ = std::move(instance_state);
    // All three values are back before the first listener hears of any of them. Each change has
    // its own try block, so a listener that fails on one does not keep the others from being sent.
    for (const SceneChange change : {SceneChange::primitive_temperatures, SceneChange::primitive_emissivities,
                                     SceneChange::instance_turbid_thermal_state}) {
        try {
            notify(change);
        } catch (...) {
            // Restoring runs while unwinding too: the host values are back either way, and a listener
            // that cannot follow keeps what it made of the failure.
        }
    }
}

}  // namespace vorn::backend
