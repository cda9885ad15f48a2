#pragma once
// Optical turbid media: volumes of leaves described by a leaf area density and a leaf angle
// distribution. The records and their builder are shared by the three backends' scene managers; the
// transport functions below are compiled both for the CPU tracers and for the CUDA kernels.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "module/host_device.h"

namespace vorn::backend {

// Number of tabulated zenith angles of G: 0, 1, ..., 90 degrees.
inline constexpr int kProjectionGSize = 91;
// Leaf angle types 0 spherical, 1 planophile, 2 erectophile, 3 plagiophile, 4 extremophile, 5 uniform.
inline constexpr int kLeafAngleTypeCount = 6;
// Largest number of media that may overlap at one point of a path.
inline constexpr int kMaxOverlappingMedia = 8;

// Uploaded unchanged to the devices: 384 bytes, fields in this order without gaps.
struct OpticalTurbidMedium {
    float leaf_area_density;           // one-sided leaf area per unit volume
    float leaf_characteristic_length;  // leaf size in scene length units, for the hotspot correlation
    std::int32_t leaf_angle_type;      // 0 to 5
    std::int32_t orientation;          // 1: medium behind its boundary's faces; -1: in front
    std::int32_t material_id;          // last material mapped to this medium, -1 when none
    float projection_g[kProjectionGSize];  // G(theta) at theta = 0, 1, ..., 90 degrees
};
static_assert(sizeof(OpticalTurbidMedium) == 384, "OpticalTurbidMedium is a device record of 384 bytes");

// One per scene manager; the index into `media` is the medium id.
struct OpticalTurbidMediaTable {
    std::vector<OpticalTurbidMedium> media;
    // One entry per material when the table was set: a medium index, or -1.
    std::vector<std::int32_t> material_medium_ids;
};

// G of every leaf angle type at 0, 1, ..., 90 degrees (row = leaf angle type).
using ProjectionGTable = std::array<std::array<float, kProjectionGSize>, kLeafAngleTypeCount>;

// Integrates G for the six leaf angle distributions in double precision (4096-point midpoint rule
// over the leaf inclination); build_optical_turbid_media evaluates it once per process.
ProjectionGTable compute_projection_g_table();

// Validates the five arrays against `material_count` and returns a new table; throws
// std::invalid_argument on the first failing check and stores nothing.
OpticalTurbidMediaTable build_optical_turbid_media(const std::vector<float>& leaf_area_density,
                                                   const std::vector<std::int32_t>& leaf_angle_types,
                                                   const std::vector<std::int32_t>& orientations,
                                                   const std::vector<float>& leaf_characteristic_lengths,
                                                   const std::vector<std::int32_t>& material_medium_ids,
                                                   std::uint64_t material_count);

struct CombinedFreePathSample {
    float distance;              // free path length; 3.4028235e38 when nothing interacts
    float sigma_total;           // summed extinction of the active slots, per unit length
    std::int32_t selected_slot;  // position in the active list, -1 for none
    std::int32_t medium_id;      // medium index stored at that position, -1 for none
};

// ---------------------------------------------------------------------------------------------
// Single-precision transport through media. Directions are three floats (z vertical), used as
// passed and never normalised. Nothing here allocates, keeps state or throws.

// Extinction coefficient (per unit length) of one medium for a direction; upward and downward
// directions with the same |z| are attenuated alike.
VORN_HOST_DEVICE inline float medium_extinction(const OpticalTurbidMedium& medium, const float* direction) {
    const float c = fminf(fabsf(direction[2]), 1.0f);  // a NaN z reads as vertical
    const float theta = acosf(c) * 57.29578f;          // degrees, [0, 90]
    const int i = static_cast<int>(fminf(floorf(theta), 90.0f));
    const int j = i + 1 < kProjectionGSize ? i + 1 : i;
    const float f = theta - static_cast<float>(i);
    return ((1.0f - f) * medium.projection_g[i] + f * medium.projection_g[j]) * medium.leaf_area_density;
}

// Extinction of the medium at one slot of an active list; a slot whose id lies outside the table
// (or a null table) contributes nothing but still counts as a slot.
VORN_HOST_DEVICE inline float active_slot_extinction(const OpticalTurbidMedium* media, std::int32_t media_count,
                                                     std::int32_t medium_id, const float* direction) {
    if (media == nullptr || medium_id < 0 || medium_id >= media_count) return 0.0f;
    return medium_extinction(media[medium_id], direction);
}

// Chooses the slot that interacts, in proportion to each slot's extinction. `sigma_total` is the
// caller's sum of the slots' extinctions for the same direction. Returns a slot, or -1.
VORN_HOST_DEVICE inline std::int32_t select_turbid_medium(const OpticalTurbidMedium* media, std::int32_t media_count,
                                                          const std::int32_t* active_ids, std::int32_t active_count,
                                                          const float* direction, float u, float sigma_total) {
    if (active_count <= 0) return -1;
    if (sigma_total <= 0.0f) return -1;
    // 0.99999994 is the largest float below 1; a NaN u counts as 0.
    float r = fminf(fmaxf(u, 0.0f), 0.99999994f) * sigma_total;
    for (std::int32_t slot = 0; slot < active_count; ++slot) {
        r -= active_slot_extinction(media, media_count, active_ids[slot], direction);
        if (r <= 0.0f) return slot;
    }
    return active_count - 1;  // rounding left a remainder
}

// Exponential free path through up to kMaxOverlappingMedia overlapping media together with the
// slot that stops it.
VORN_HOST_DEVICE inline CombinedFreePathSample sample_combined_free_path_native(
    const OpticalTurbidMedium* media, std::int32_t media_count, const std::int32_t* active_ids,
    std::int32_t active_count, const float* direction, float u_distance, float u_selection) {
    CombinedFreePathSample sample{3.4028235e38f, 0.0f, -1, -1};
    if (active_count < 1 || active_count > kMaxOverlappingMedia) return sample;
    float sigma_total = 0.0f;
    for (std::int32_t slot = 0; slot < active_count; ++slot) {
        sigma_total += active_slot_extinction(media, media_count, active_ids[slot], direction);
    }
    sample.sigma_total = sigma_total;
    if (sigma_total <= 0.0f) return sample;
    sample.distance = -logf(fmaxf(1.0f - u_distance, 1e-7f)) / sigma_total;
    sample.selected_slot =
        select_turbid_medium(media, media_count, active_ids, active_count, direction, u_selection, sigma_total);
    sample.medium_id = active_ids[sample.selected_slot];
    return sample;
}

// The source path of a shadow or source ray leaving a collision inside a medium.
struct HotspotSourcePath {
    float optical_depth;    // tau accumulated along the source path
    float medium_distance;  // length of the source path inside this medium
    bool blocked;           // the source path is already known to be blocked

    // Transmittance of the source path given that the observation path (direction o, length L in
    // this medium) already crossed the same leaves: the shared depth is not counted twice.
    VORN_HOST_DEVICE float conditional_hotspot_transmittance_native(const OpticalTurbidMedium& medium,
                                                                    const float* source_direction,
                                                                    const float* observation_direction,
                                                                    float observation_distance) const;
};

VORN_HOST_DEVICE inline float HotspotSourcePath::conditional_hotspot_transmittance_native(
    const OpticalTurbidMedium& medium, const float* source_direction, const float* observation_direction,
    float observation_distance) const {
    if (blocked) return 0.0f;
    const float l = observation_distance;
    const float b = medium_distance;
    const float h = medium.leaf_characteristic_length;
    float shared_depth = 0.0f;
    if (l > 0.0f && b > 0.0f && h > 0.0f) {
        const float dx = source_direction[0] - observation_direction[0];
        const float dy = source_direction[1] - observation_direction[1];
        const float dz = source_direction[2] - observation_direction[2];
        const float d = sqrtf(dx * dx + dy * dy + dz * dz);
        const float k_s = medium_extinction(medium, source_direction);
        if (d <= 1e-6f) {
            // Coincident directions: the source path re-travels the observed leaves, only its
            // part beyond the observation path attenuates.
            return expf(-k_s * fmaxf(0.0f, b - l));
        }
        const float q = d / h;  // separation of the two paths in leaf sizes per unit length
        const float m = fminf(l, b);
        const float k_o = medium_extinction(medium, observation_direction);
        const float c = sqrtf(fmaxf(0.0f, k_o * k_s)) * (-expm1f(-q * m)) / q;
        shared_depth = fminf(c, fminf(k_s * b, k_o * l));
    }
    return expf(fminf(0.0f, shared_depth - optical_depth));
}

}  // namespace vorn::backend
