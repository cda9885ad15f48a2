#pragma once
// The ranges of the arguments that callers give the shared setters and runs, in one table. Every
// backend's refusal of a value outside its range comes from here, checked in the shared layer before a
// backend sees the call, so one mistake gets one std::invalid_argument (a Python ValueError) with one
// message whatever the backend:
//   "<call>: <argument> = <value> lies outside <range> <unit>[ for <when>]; <what to give>"
// docs/refusals.md lists the same rows (tests/module/test_refusal_table.py holds it to this table, read
// through vorn_gpu._argument_rules()). Limits of one device (buffer ranges, index widths) stay with the
// backend that has them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>

#include "module/fluorescence_yield.h"
#include "module/quoted_number.h"

namespace vorn::core {

struct ArgumentRule {
    const char* call;      // the call or workflow, as the message starts
    const char* argument;  // the Python argument
    double low;
    double high;           // infinity: no upper bound
    bool low_open;
    bool high_open;
    const char* unit;      // "" for a count
    const char* when;      // the setting the rule holds for ("" for always)
    const char* give;      // what to give, and why the range is what it is
};

// Rows of kArgumentRules, in order.
enum class Argument : int {
    lidar_num_pulses,
    lidar_beam_half_angle,
    lidar_beam_samples,
    lidar_pulse_energy,
    lidar_sensor_area,
    lidar_min_range,
    lidar_peak_threshold,
    lidar_max_returns,
    perspective_fov,
    pushbroom_fov,
    fisheye_fov,
    fisheye_projection,
    thermal_wavelengths,
    microwave_frequency,
    sif_source_bands,
    sif_source_cell_stride,
    sif_source_theta_bins,
    sif_source_phi_bins,
    tile_repetitions,
    // the shared run arguments
    run_max_depth,
    image_bands,
    element_samples,
    element_band_type,
    emitter_type,
    layer_height,
    layer_count,
    photon_count,
    samples_per_pixel,
    sensor_width,
    sensor_height,
    trace_direction,
    leaf_quantum_yield,
    count,
};

inline constexpr double kUnbounded = std::numeric_limits<double>::infinity();
inline constexpr double kLargestCount = 2147483647.0;
// Embree's bound on a ray coordinate, which every backend keeps (workflow_input_checks.h).
inline constexpr double kRayCoordinateLimit = static_cast<double>(1.844e18f);

// The most tile walls one path may cross: every wall costs the path a ray query, and a path that needs more
// runs too close to the horizon for a tiled run (scene_checks.h refuses it whatever the count).
inline constexpr std::int64_t kMostTileCrossings = 1000000;

// The shortest wavelength at which a surface at the hottest temperature a scene may hold (10,000 K, see
// input_bounds.h) emits a radiance planck_spectral_radiance does not round to 0: h c / (500 k T) in nm.
// Below it every band is black whatever the scene.
inline constexpr double kShortestThermalWavelength = 0.014387768775039337 / (500.0 * 1.0e4) * 1.0e9;

inline constexpr ArgumentRule kArgumentRules[] = {
    {"LiDAR", "num_pulses", 0.0, kLargestCount, false, false, "", "",
     "give the number of pulses, the x, y, z triples of pulse_origins and pulse_directions (0 gives an empty "
     "answer)"},
    {"LiDAR", "beam_half_angle_rad", 0.0, 1.5707963267948966, false, true, "rad", "",
     "give the half angle of the beam's cone in radians, below pi/2 (0.0005 for a beam 1 mrad wide)"},
    {"LiDAR", "beam_samples_per_dim", 1.0, kLargestCount, false, false, "", "",
     "give the beam samples along each side of the footprint, at least 1"},
    {"LiDAR", "pulse_energy", 0.0, kUnbounded, true, true, "J", "", "give the energy each pulse carries, above 0"},
    {"LiDAR", "sensor_area", 0.0, kUnbounded, true, true, "m2", "", "give the receiver's aperture area, above 0"},
    {"LiDAR", "min_range", 0.0, kUnbounded, false, true, "m", "",
     "give the range from the pulse origin where the window starts, 0 or more"},
    {"LiDAR", "peak_threshold", 0.0, kUnbounded, false, true, "", "",
     "give the waveform value a return must exceed, 0 or more"},
    {"LiDAR", "max_returns_per_pulse", 0.0, kLargestCount, false, false, "", "",
     "give how many returns of each pulse to keep, 0 or more"},
    {"set_sensor", "fov", 0.0, 180.0, true, true, "degrees", "type 1 (perspective)",
     "a pinhole camera sees less than 180 degrees; give the vertical field of view in degrees, or use type 4 "
     "(fisheye)"},
    {"set_sensor", "fov", 0.0, 180.0, true, true, "degrees", "type 3 (pushbroom)",
     "give the across-track fan angle in degrees, below 180"},
    {"set_sensor", "fov", 0.0, 360.0, true, false, "degrees", "type 4 (fisheye)",
     "give the full field of view in degrees, at most 360"},
    {"set_sensor", "projection_type", 0.0, 3.0, false, false, "", "type 4 (fisheye)",
     "give 0 (equisolid), 1 (equidistant), 2 (orthographic) or 3 (stereographic)"},
    {"set_thermal_mode", "wavelengths", kShortestThermalWavelength, 1.0e9, false, false, "nm", "",
     "give band centre wavelengths in nm (10500 for a 10.5 um band): below the bound no surface up to 10,000 K "
     "emits, and beyond 1 m lie radio waves"},
    {"microwave", "frequency", 1.0, 3.0e12, false, false, "Hz", "",
     "give the frequency in Hz (1.4 GHz is 1.4e+09 Hz): below 1 Hz a wave is longer than the distance to the "
     "moon, above 3 THz lies the far infrared"},
    {"set_instance_sif_source_fields", "n_sif_bands", 1.0, kLargestCount, false, false, "", "",
     "give the number of bands each spectrum holds, at least 1"},
    {"set_instance_sif_source_fields", "spatial_cell_stride", 1.0, kLargestCount, false, false, "", "",
     "give the cells each instance's spatial spectra hold, at least 1 (the most cells of any instance's grid)"},
    {"set_instance_sif_source_fields", "orientation_theta_bins", 1.0, kLargestCount, false, false, "", "",
     "give the zenith bins of the orientation spectra, at least 1"},
    {"set_instance_sif_source_fields", "orientation_phi_bins", 1.0, kLargestCount, false, false, "", "",
     "give the azimuth bins of the orientation spectra, at least 1"},
    {"set_repetitive", "num_repetitions", 0.0, static_cast<double>(kMostTileCrossings), false, false, "", "",
     "give the tile walls one path may cross, enough for the light to find its way through the rows (20 to 100 "
     "for a crop or a stand; a run refuses too few with the count it needs): a path that needs more than a million "
     "runs too close to the horizon for a tiled run, and each wall costs a path a ray query, so that at a million an "
     "8 x 8 image of a stand takes 20 to 50 s (8 to 2 cores) for a fraction of a second at 30"},
    // the shared run arguments
    {"run", "max_depth", 0.0, kLargestCount, false, false, "", "",
     "give the most scattering events a path takes, 0 or more (0 traces none: an image of zeros, a forward or "
     "element run the light that arrives unscattered)"},
    {"image", "n_bands", 1.0, kLargestCount, false, false, "", "",
     "the scene's band count: call set_num_bands with the number of bands its spectra hold, at least 1"},
    {"energy balance", "n_samples", 1.0, kLargestCount, false, false, "", "",
     "give the rays each element traces, at least 1"},
    {"energy balance", "band_type", 0.0, 1.0, false, false, "", "", "give 0 (shortwave) or 1 (longwave)"},
    {"set_emitter", "type", 0.0, kLargestCount, false, false, "", "",
     "give the emitter's type, 0 for the sun (the runs read its direction and spectrum)"},
    {"forward", "layer_heights", -kRayCoordinateLimit, kRayCoordinateLimit, false, false, "m", "",
     "give the heights of the layer boundaries in m, rising, each finite and within 1.844e18"},
    {"forward", "layer_heights", 2.0, kLargestCount, false, false, "", "the number of heights",
     "give the heights of the layer boundaries, the bottom and the top of one layer at least"},
    {"run", "num_photons", 1.0, kUnbounded, false, true, "", "",
     "give the photons the run traces, at least 1 (a run of none would report every tally 0)"},
    {"image", "spp", 1.0, kLargestCount, false, false, "", "", "give the samples each pixel averages, at least 1"},
    {"set_sensor", "width", 0.0, kLargestCount, false, false, "", "",
     "give the image's width in pixels (an image needs at least 1)"},
    {"set_sensor", "height", 0.0, kLargestCount, false, false, "", "",
     "give the image's height in pixels (an image needs at least 1)"},
    {"trace_closest", "directions", 0.0, kUnbounded, true, true, "", "the length of each row",
     "give each ray a direction of nonzero length (only its direction counts)"},
    {"leaf physiology", "quantum_yield", 0.0, physiology::largest_quantum_yield, false, true, "", "",
     "give the scale of the fluorescence yield, below 0.6 (0.02 to 0.03 for a leaf): phi_f is quantum_yield / "
     "0.03 times a yield of at most 0.05, so from 0.6 on a leaf would send out as fluorescence as many photons "
     "as it absorbs, or more"},
};
static_assert(std::size(kArgumentRules) == static_cast<std::size_t>(Argument::count));

inline const ArgumentRule& argument_rule(Argument which) { return kArgumentRules[static_cast<int>(which)]; }

// False for NaN.
inline bool within(const ArgumentRule& rule, double value) {
    const bool above = rule.low_open ? value > rule.low : value >= rule.low;
    const bool below = rule.high_open ? value < rule.high : value <= rule.high;
    return above && below;
}

// A value of the rule's argument: a whole one of an argument without a unit (a count) in full up to 2^53,
// where doubles stop holding every whole number (1000000, not 1e+06; a count given as 2**31, 2147483648),
// any other as quoted_number.
inline std::string rule_number_text(const ArgumentRule& rule, double v) {
    const bool count = *rule.unit == '\0' && std::fabs(v) <= 9007199254740992.0 && v == std::floor(v);
    return count ? std::to_string(static_cast<std::int64_t>(v)) : quoted_number(v);
}

// "(0, 180)", "[0, inf)", "[1, 2147483647]".
inline std::string rule_range_text(const ArgumentRule& rule) {
    const auto bound = [&](double v) { return std::isinf(v) ? std::string("inf") : rule_number_text(rule, v); };
    std::string text(1, rule.low_open ? '(' : '[');
    return text + bound(rule.low) + ", " + bound(rule.high) + (rule.high_open ? ")" : "]");
}

// The refusal of `value` under `rule`.
inline std::string argument_refusal(const ArgumentRule& rule, double value) {
    std::string text = std::string(rule.call) + ": " + rule.argument + " = " + rule_number_text(rule, value) + " lies outside " +
                       rule_range_text(rule);
    if (*rule.unit != '\0') text.append(" ").append(rule.unit);
    if (*rule.when != '\0') text.append(" for ").append(rule.when);
    return text + "; " + rule.give;
}

// Throws std::invalid_argument(argument_refusal) when `value` lies outside the rule's range.
inline void require_argument(Argument which, double value) {
    const ArgumentRule& rule = argument_rule(which);
    if (!within(rule, value)) throw std::invalid_argument(argument_refusal(rule, value));
}

// require_argument for each of `count` values, the first outside named.
inline void require_arguments(Argument which, const float* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) require_argument(which, values[i]);
}

// require_argument for the first of `count` finite values at or past the rule's upper end, ahead of a request's
// own checks, which hold the rest of its range and refuse what is no number in their own words.
inline void require_below_high(Argument which, const float* values, std::size_t count) {
    const ArgumentRule& rule = argument_rule(which);
    for (std::size_t i = 0; i < count; ++i) {
        const double value = values[i];
        if (std::isfinite(value) && value >= rule.low && !within(rule, value)) require_argument(which, value);
    }
}

}  // namespace vorn::core
