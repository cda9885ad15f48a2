#pragma once
// The checks every backend's irradiance workflows (element energy balance, Turbid leaf reverse
// transport) make on their inputs before tracing, so one bad argument gets the same ValueError
// whichever backend runs it. Messages name the Python argument.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>

#include "core/argument_rules.h"
#include "module/input_bounds.h"

namespace vorn::backend {

// Radiances and irradiances flow into every tally: one NaN or infinity would make them all non-finite.
inline void require_finite_value(float value, const char* name) {
    if (!std::isfinite(value)) throw std::invalid_argument(std::string(name) + " must be finite");
}

inline void require_finite_values(const float* values, std::size_t count, const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(values[i])) throw std::invalid_argument(std::string(name) + " must hold finite values");
    }
}

// A value that is finite ("<name> must be finite") and within its physical range ("<name> must be in
// [0, 1e+12]"): a radiance beyond the bound overflows the tallies that sum it.
inline void require_value_in(float value, core::PhysicalRange range, const char* name) {
    require_finite_value(value, name);
    if (!core::in_range(value, range)) {
        throw std::invalid_argument(std::string(name) + " must be in " + core::range_text(range));
    }
}

// `count` finite values ("<name> must hold finite values"), each within the range ("<name> must hold
// values in [0, 1]").
inline void require_values_in(const float* values, std::size_t count, core::PhysicalRange range, const char* name) {
    require_finite_values(values, count, name);
    for (std::size_t i = 0; i < count; ++i) {
        if (!core::in_range(values[i], range)) {
            throw std::invalid_argument(std::string(name) + " must hold values in " + core::range_text(range));
        }
    }
}

// --- ray origins ---------------------------------------------------------------------------------

// Largest magnitude of a ray origin or direction component that any backend traces: Embree's bound
// (FLT_LARGE). Embree checks rays only with assertions, which abort the process, and the emulated OptiX
// device traces with Embree, so every backend refuses what Embree cannot take: one ray is accepted or
// refused alike everywhere.
inline constexpr float kLargestRayCoordinate = 1.844e18f;
// How the refusals state that bound.
inline constexpr char kRayCoordinateBound[] = "each component within 1.844e18";

// Whether a ray origin or direction component is one every backend traces (false for NaN).
inline bool traceable_coordinate(float value) { return std::fabs(value) <= kLargestRayCoordinate; }

// `count` points that a caller gives as the origins of rays (LiDAR pulse origins, Turbid leaf sample
// positions, microwave ray origins), x, y, z first of every `stride` values: each component finite and
// within kLargestRayCoordinate, else std::invalid_argument
// "<name> must hold finite values (each component within 1.844e18)".
inline void require_ray_origins(const float* points, std::size_t count, const char* name, std::size_t stride = 3) {
    for (std::size_t i = 0; i < count; ++i) {
        const float* point = points + i * stride;
        if (!traceable_coordinate(point[0]) || !traceable_coordinate(point[1]) || !traceable_coordinate(point[2])) {
            throw std::invalid_argument(std::string(name) + " must hold finite values (" + kRayCoordinateBound + ")");
        }
    }
}

// Directions are normalised in single precision: a zero vector, or one whose squared length is not a
// finite float, has no direction (it would normalise to NaN or to zero).
inline bool has_float_direction(float x, float y, float z) {
    const float length2 = x * x + y * y + z * z;
    return length2 > 0.0f && std::isfinite(length2);
}

// Backends whose workflows have their own wording for this refusal pass it as `message`.
inline void require_sun_direction(
    float x, float y, float z,
    const char* message = "sun_dir_x, sun_dir_y, sun_dir_z must give a nonzero sun direction with a finite squared length") {
    if (!has_float_direction(x, y, z)) throw std::invalid_argument(message);
}

// Whether a sun of these `bands` irradiances (null for none) shines in some band: the single-band element
// and Turbid leaf transports trace its shadow rays only then.
inline bool sun_shines(const float* sun_irradiance, std::size_t bands) {
    if (sun_irradiance == nullptr) return false;
    for (std::size_t b = 0; b < bands; ++b) {
        if (sun_irradiance[b] > 0.0f) return true;
    }
    return false;
}

// `count` x, y, z triples that each have a direction (nonzero, finite squared length), else
// std::invalid_argument(message). A forward BRF view without one would tally nothing, or NaN.
inline void require_directions(const float* directions, std::size_t count, const char* message) {
    for (std::size_t k = 0; k < count; ++k) {
        if (!has_float_direction(directions[3 * k], directions[3 * k + 1], directions[3 * k + 2])) {
            throw std::invalid_argument(message);
        }
    }
}

// --- a photon run's own counts (every backend's forward, flux and BRF runs call these) --------------------

// A run of no photons would return every tally 0 as if the scene absorbed nothing.
inline void require_photon_count(std::int64_t num_photons) {
    core::require_argument(core::Argument::photon_count, static_cast<double>(num_photons));
}

// -1 keeps no terrain tally; any other id must name one of the scene's `instances`, else the absorption
// a user takes for the soil's is silently counted elsewhere (std::out_of_range, as for other indices).
inline void require_terrain_instance(std::int32_t terrain_instance_id, std::size_t instances) {
    const bool none = terrain_instance_id == -1;
    if (!none && (terrain_instance_id < 0 || static_cast<std::size_t>(terrain_instance_id) >= instances)) {
        throw std::out_of_range("terrain_instance_id (" + std::to_string(terrain_instance_id) +
                                ") must be -1 or name one of the scene's " + std::to_string(instances) + " instances");
    }
}

// A BRF view looks down at the canopy from above: a view with z at most 0.001 of its length sees nothing
// and would tally 0. The directions have a direction already (require_directions).
inline void require_upward_views(const float* directions, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const float x = directions[3 * k], y = directions[3 * k + 1], z = directions[3 * k + 2];
        if (!(z / std::sqrt(x * x + y * y + z * z) > 0.001f)) {
            throw std::invalid_argument("BRF observation directions must point upward");
        }
    }
}

// --- the shared run arguments, each checked by its row of the argument rules ---------------------------

// Path depths: 0 ends every path at its first event, a negative depth would do the same unasked.
inline void require_path_depths(std::int32_t max_depth, std::int32_t rr_depth) {
    core::require_argument(core::Argument::run_max_depth, max_depth);
    if (rr_depth < 0) throw std::invalid_argument("rr_depth must not be negative");
}

// An image of no band is empty whatever the scene.
inline void require_band_count(std::int32_t n_bands) { core::require_argument(core::Argument::image_bands, n_bands); }

// An element run of no rays returns every face unlit; `band_type` picks the shortwave (0) or longwave (1)
// tally, and any other value would pass for one of them.
inline void require_element_run(std::int32_t n_samples, std::int32_t max_depth) {
    core::require_argument(core::Argument::element_samples, n_samples);
    core::require_argument(core::Argument::run_max_depth, max_depth);
}
inline void require_band_type(std::int32_t band_type) {
    core::require_argument(core::Argument::element_band_type, band_type);
}

// Zero passes would divide the image by zero.
inline void require_samples_per_pixel(std::int32_t spp) {
    core::require_argument(core::Argument::samples_per_pixel, spp);
}

// A backward image of 0 x 0 pixels is what a scene without set_sensor holds.
inline void require_sensor_image(std::int32_t width, std::int32_t height) {
    if (width < 1 || height < 1) {
        throw std::invalid_argument("the sensor image is " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels: call set_sensor with a width and height of at least 1 first");
    }
}

// Sample points of the Turbid leaf transport: positions every backend traces rays from
// (require_ray_origins) and normals that have a direction, `count` of each as x, y, z triples.
inline void require_sample_geometry(const float* positions, const float* normals, std::size_t count) {
    require_ray_origins(positions, count, "positions");
    require_directions(normals, count, "normals must be nonzero with a finite squared length");
}

// -1 is a sample outside every instance; any other id must name one of the scene's `instances`.
inline void require_sample_instances(const std::int32_t* ids, std::size_t count, std::int64_t instances,
                                     const char* name) {
    for (std::size_t i = 0; i < count; ++i) {
        if (ids[i] < -1 || ids[i] >= instances) {
            throw std::invalid_argument(std::string(name) + " must name instances of the scene or be -1");
        }
    }
}

// --- finite tables and the LiDAR pulses (every backend's twin calls these) -------------------------

struct NamedValues {
    std::span<const float> values;
    const char* name;  // the Python argument
};

// Optics, radiance and response tables: one NaN or infinity reaches every path that reads it, so each
// table given must hold finite values ("<name> must hold finite values").
inline void require_finite_tables(std::initializer_list<NamedValues> tables) {
    for (const NamedValues& table : tables) require_finite_values(table.values.data(), table.values.size(), table.name);
}

// Each table finite, then each within `range`: albedos, reflectances, transmittances and emissivities in
// [0, 1], radiances in [0, kMaxFlux].
inline void require_tables_in(std::initializer_list<NamedValues> tables, core::PhysicalRange range) {
    require_finite_tables(tables);
    for (const NamedValues& table : tables) {
        require_values_in(table.values.data(), table.values.size(), range, table.name);
    }
}

// LiDAR pulses of `pulses` x, y, z triples: origins every backend traces (require_ray_origins),
// directions that have a direction (the tracers normalise the rest), and a finite beam, pulse energy,
// sensor area and peak threshold. A pulse that fails these traces nothing, and its returns would
// silently be none.
inline void require_lidar_pulses(const float* origins, const float* directions, std::size_t pulses,
                                 float beam_half_angle_rad, float pulse_energy, float sensor_area,
                                 float peak_threshold) {
    require_ray_origins(origins, pulses, "pulse_origins");
    require_directions(directions, pulses, "pulse_directions must be nonzero with a finite squared length");
    require_finite_value(beam_half_angle_rad, "beam_half_angle_rad");
    require_finite_value(pulse_energy, "pulse_energy");
    require_finite_value(sensor_area, "sensor_area");
    require_finite_value(peak_threshold, "peak_threshold");
}

// The range window and pulse shape of a LiDAR request, checked alike on every backend, in this order:
// at least one wavelength, a finite positive range_resolution, max_range above min_range, a finite
// positive pulse_fwhm_ns (a pulse without width has no kernel: sigma 0 turns every tap into NaN), and a
// window of fewer bins than a 32-bit index holds (the bins counted in single precision, as the backends
// count them; an infinite end gives an infinite window). Each refusal is std::invalid_argument
// "<prefix> <what must hold>", `prefix` naming the workflow as the backend's other LiDAR messages do
// ("LiDAR", "Vulkan LiDAR").
inline void require_lidar_window(const char* prefix, std::int32_t num_wavelengths, float range_resolution,
                                 float min_range, float max_range, float pulse_fwhm_ns) {
    const auto refuse = [prefix](const char* what) { throw std::invalid_argument(std::string(prefix) + " " + what); };
    if (num_wavelengths < 1) refuse("num_wavelengths must be positive");
    if (!(range_resolution > 0.0f) || !std::isfinite(range_resolution)) refuse("range_resolution must be positive");
    if (!(min_range < max_range)) refuse("max_range must exceed min_range");
    if (!(pulse_fwhm_ns > 0.0f)) refuse("pulse_fwhm_ns must be positive");
    if (!std::isfinite(pulse_fwhm_ns)) refuse("pulse_fwhm_ns must be finite");
    const float window = (max_range - min_range) / range_resolution;
    if (!(window < 2147483646.0f)) refuse("range window holds more bins than a 32-bit index allows");
}

}  // namespace vorn::backend
