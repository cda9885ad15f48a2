// GLSL twin of the transport functions of core/optical_turbid_media.h: extinction of volumes of
// leaves, the choice of the interacting medium, the combined free path and the conditional hotspot
// transmittance. Same names and argument order as the C++, under the rules stated in sampling.glsl;
// directions (`const float*` of three floats in the C++) are vec3.
//
// Tables: the records live in a storage buffer of OpticalTurbidMedium (384 bytes each, the C++
// record byte for byte): define VORN_OPTICAL_MEDIA_BINDING (and optionally VORN_TWIN_TABLE_SET,
// default 0) before including this file; the block is declared here as `vorn_optical_media[]`. The C++
// argument `const OpticalTurbidMedium* media` is dropped (media_count stays); a medium the C++ takes
// by reference (`const OpticalTurbidMedium& medium`) is passed as its index into that buffer. The
// active list `const int32_t* active_ids` is an array of kMaxOverlappingMedia entries; the twins read
// at most that many slots.
#ifndef VORN_OPTICAL_TURBID_MEDIA_GLSL
#define VORN_OPTICAL_TURBID_MEDIA_GLSL

#include "cmath.glsl"

#ifndef VORN_OPTICAL_MEDIA_BINDING
#error "define VORN_OPTICAL_MEDIA_BINDING before including optical_turbid_media.glsl"
#endif
#ifndef VORN_TWIN_TABLE_SET
#define VORN_TWIN_TABLE_SET 0
#endif

// Number of tabulated zenith angles of G: 0, 1, ..., 90 degrees.
const int kProjectionGSize = 91;
const int kLeafAngleTypeCount = 6;
// Largest number of media that may overlap at one point of a path.
const int kMaxOverlappingMedia = 8;

// 384 bytes in std430, fields in the order of the C++ record.
struct OpticalTurbidMedium {
    float leaf_area_density;           // one-sided leaf area per unit volume
    float leaf_characteristic_length;  // leaf size in scene length units, for the hotspot correlation
    int leaf_angle_type;               // 0 to 5
    int orientation;                   // 1: medium behind its boundary's faces; -1: in front
    int material_id;                   // last material mapped to this medium, -1 when none
    float projection_g[kProjectionGSize];  // G(theta) at theta = 0, 1, ..., 90 degrees
};

layout(std430, set = VORN_TWIN_TABLE_SET, binding = VORN_OPTICAL_MEDIA_BINDING) readonly buffer VornOpticalMedia {
    OpticalTurbidMedium vorn_optical_media[];
};

struct CombinedFreePathSample {
    float distance;     // free path length; 3.4028235e38 when nothing interacts
    float sigma_total;  // summed extinction of the active slots, per unit length
    int selected_slot;  // position in the active list, -1 for none
    int medium_id;      // medium index stored at that position, -1 for none
};

// Extinction coefficient (per unit length) of one medium for a direction; upward and downward
// directions with the same |z| are attenuated alike.
float medium_extinction(int medium, vec3 direction) {
    const float c = fminf(abs(direction.z), 1.0);  // a NaN z reads as vertical
    const float theta = acosf(c) * 57.29578;        // degrees, [0, 90]
    const int i = int(fminf(floor(theta), 90.0));
    const int j = i + 1 < kProjectionGSize ? i + 1 : i;
    const float f = theta - float(i);
    return ((1.0 - f) * vorn_optical_media[medium].projection_g[i] + f * vorn_optical_media[medium].projection_g[j]) *
           vorn_optical_media[medium].leaf_area_density;
}

// Extinction of the medium at one slot of an active list; a slot whose id lies outside the table
// contributes nothing but still counts as a slot.
float active_slot_extinction(int media_count, int medium_id, vec3 direction) {
    if (medium_id < 0 || medium_id >= media_count) return 0.0;
    return medium_extinction(medium_id, direction);
}

// Chooses the slot that interacts, in proportion to each slot's extinction. `sigma_total` is the
// caller's sum of the slots' extinctions for the same direction. Returns a slot, or -1.
int select_turbid_medium(int media_count, int active_ids[kMaxOverlappingMedia], int active_count, vec3 direction,
                         float u, float sigma_total) {
    if (active_count <= 0) return -1;
    if (sigma_total <= 0.0) return -1;
    // 0.99999994 is the largest float below 1; a NaN u counts as 0.
    float r = fminf(fmaxf(u, 0.0), 0.99999994) * sigma_total;
    VORN_LOOP for (int slot = 0; slot < active_count && slot < kMaxOverlappingMedia; ++slot) {
        r -= active_slot_extinction(media_count, active_ids[slot], direction);
        if (r <= 0.0) return slot;
    }
    return active_count - 1;  // rounding left a remainder
}

// Exponential free path through up to kMaxOverlappingMedia overlapping media together with the
// slot that stops it.
CombinedFreePathSample sample_combined_free_path_native(int media_count, int active_ids[kMaxOverlappingMedia],
                                                        int active_count, vec3 direction, float u_distance,
                                                        float u_selection) {
    CombinedFreePathSample sample_ = CombinedFreePathSample(3.4028234663852886e38, 0.0, -1, -1);
    if (active_count < 1 || active_count > kMaxOverlappingMedia) return sample_;
    float sigma_total = 0.0;
    VORN_LOOP for (int slot = 0; slot < active_count; ++slot) {
        sigma_total += active_slot_extinction(media_count, active_ids[slot], direction);
    }
    sample_.sigma_total = sigma_total;
    if (sigma_total <= 0.0) return sample_;
    sample_.distance = -logf(fmaxf(1.0 - u_distance, 1e-7)) / sigma_total;
    sample_.selected_slot =
        select_turbid_medium(media_count, active_ids, active_count, direction, u_selection, sigma_total);
    sample_.medium_id = active_ids[sample_.selected_slot];
    return sample_;
}

// The source path of a shadow or source ray leaving a collision inside a medium.
struct HotspotSourcePath {
    float optical_depth;    // tau accumulated along the source path
    float medium_distance;  // length of the source path inside this medium
    bool blocked;           // the source path is already known to be blocked
};

// Transmittance of the source path given that the observation path (direction o, length L in this
// medium) already crossed the same leaves: the shared depth is not counted twice.
float conditional_hotspot_transmittance_native(HotspotSourcePath path, int medium, vec3 source_direction,
                                               vec3 observation_direction, float observation_distance) {
    if (path.blocked) return 0.0;
    const float l = observation_distance;
    const float b = path.medium_distance;
    const float h = vorn_optical_media[medium].leaf_characteristic_length;
    float shared_depth = 0.0;
    if (l > 0.0 && b > 0.0 && h > 0.0) {
        const float dx = source_direction[0] - observation_direction[0];
        const float dy = source_direction[1] - observation_direction[1];
        const float dz = source_direction[2] - observation_direction[2];
        const float d = sqrt(dx * dx + dy * dy + dz * dz);
        const float k_s = medium_extinction(medium, source_direction);
        if (d <= 1e-6) {
            // Coincident directions: the source path re-travels the observed leaves, only its part
            // beyond the observation path attenuates.
            return exp(-k_s * fmaxf(0.0, b - l));
        }
        const float q = d / h;  // separation of the two paths in leaf sizes per unit length
        const float m = fminf(l, b);
        const float k_o = medium_extinction(medium, observation_direction);
        const float c = sqrt(fmaxf(0.0, k_o * k_s)) * (-expm1f(-q * m)) / q;
        shared_depth = fminf(c, fminf(k_s * b, k_o * l));
    }
    return exp(fminf(0.0, shared_depth - path.optical_depth));
}

#endif
