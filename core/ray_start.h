#pragma once
// Where a ray from far outside the scene is traced from, for every ray a caller starts (camera rays,
// trace_closest, LiDAR pulses) on every backend (GLSL twin: vulkan/shaders/ray_start.glsl).
// - A triangle test and a traversal round by float steps of the distance from a ray's origin to what it
//   meets: a ray from kilometres off slips between the triangles of a sealed ground (whose corner fans hold
//   for rays from about a kilometre), and lavapipe's triangle test lets ever more through.
// - A ray whose entry into the scene's box lies further than kFarRayStart along it is traced from a little
//   before that entry. No surface lies between: the first surface it meets and its distance t (from the
//   given origin) are what they were, the rounding that of a ray from the box's side.
// - A ray that starts nearer, or inside the box, is traced as given, bit for bit: what lies elsewhere in the
//   scene, however far, changes no such ray.
#include <math.h>

#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

inline constexpr float kFarRayStart = 16.0f;  // m along the ray to the box's side

struct RayStart {
    Vec3 origin;    // where the ray is traced from
    float skipped;  // from the given origin to there, in direction lengths: a hit at t there is at t + skipped
    float t_near;   // the query's bounds from `origin`
    float t_far;
    bool misses;    // the ray meets not the box within its bounds: nothing to trace
};

// The scene's box (lower x, y, z, upper x, y, z) as a ray's start reads it: grown by some 128 float steps of
// its largest coordinate, which hold welded corners and every backend's rounding; not usable where the box
// is empty or unbounded (every ray then starts as given). Made once for the many rays of a run.
struct RayStartBox {
    float lower[3];
    float upper[3];
    bool usable;
};

VORN_HOST_DEVICE inline RayStartBox ray_start_box(const float box[6]) {
    RayStartBox grown{{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, false};
    // the comparisons here and below keep fmaxf's and fminf's answers (a NaN gives way) without their calls
    float reach = 0.0f;
    for (int c = 0; c < 6; ++c) {
        if (fabsf(box[c]) > reach) reach = fabsf(box[c]);
    }
    if (!(box[0] <= box[3]) || !(box[1] <= box[4]) || !(box[2] <= box[5]) || !(reach <= 1e37f)) return grown;
    const float grow = reach * 0x1p-16f + 0x1p-126f;
    for (int c = 0; c < 3; ++c) {
        grown.lower[c] = box[c] - grow;
        grown.upper[c] = box[3 + c] + grow;
    }
    grown.usable = true;
    return grown;
}

// Whether a ray from `origin` starts as given whatever its direction and bounds: the box is not usable, or
// the origin lies inside it, as every scattered ray's does (it meets the box at once). start_ray_in's first
// test, which a tracer of many such rays makes before it.
VORN_HOST_DEVICE inline bool starts_as_given(RayStartBox grown, Vec3 origin) {
    return !grown.usable || (origin.x >= grown.lower[0] && origin.x <= grown.upper[0] && origin.y >= grown.lower[1] &&
                             origin.y <= grown.upper[1] && origin.z >= grown.lower[2] && origin.z <= grown.upper[2]);
}

// The start of a ray from `origin` along `direction` between t_near and t_far, against the grown box. The
// start lies back from the entry by some 16 float steps of the coordinates there, more than the rounding of
// the start itself.
VORN_HOST_DEVICE inline RayStart start_ray_in(RayStartBox grown, Vec3 origin, Vec3 direction, float t_near,
                                              float t_far) {
    RayStart start{origin, 0.0f, t_near, t_far, false};
    if (starts_as_given(grown, origin)) return start;
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    float enter = -3.0e38f;
    float leave = 3.0e38f;
    float scale = 0.0f;
    float longest = 0.0f;
    for (int c = 0; c < 3; ++c) {
        const float lower = grown.lower[c];
        const float upper = grown.upper[c];
        if (fabsf(o[c]) > scale) scale = fabsf(o[c]);
        if (fabsf(d[c]) > longest) longest = fabsf(d[c]);
        if (d[c] != 0.0f) {
            const float a = (lower - o[c]) / d[c];
            const float b = (upper - o[c]) / d[c];
            const float nearer = (b != b || a < b) ? a : b;
            const float farther = (b != b || a > b) ? a : b;
            if (nearer > enter) enter = nearer;
            if (farther < leave) leave = farther;
        } else if (o[c] < lower || o[c] > upper) {
            leave = -3.0e38f;  // parallel to the box's side, outside it
        }
    }
    // inside the box, a ray that reaches it within kFarRayStart, or no usable direction: as given
    if (!(enter * longest > kFarRayStart)) return start;
    if (!(leave >= enter) || !(enter < t_far)) {
        start.misses = true;
        return start;
    }
    const float skip = enter - (scale + enter * longest) * 0x1p-19f / longest;
    if (!(skip > t_near)) return start;
    start.origin = origin + direction * skip;
    start.skipped = skip;
    start.t_near = 0.0f;
    start.t_far = t_far - skip;
    return start;
}

// start_ray_in against the scene's box `box`.
VORN_HOST_DEVICE inline RayStart start_ray(const float box[6], Vec3 origin, Vec3 direction, float t_near, float t_far) {
    return start_ray_in(ray_start_box(box), origin, direction, t_near, t_far);
}

}  // namespace vorn::core
