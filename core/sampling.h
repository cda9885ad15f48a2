#pragma once
// Numerical kernels that every tracer shares, on the CPU and in the CUDA kernels: the random-number generator,
// the shading frame, the ray-origin offset, hemisphere and leaf-normal sampling. They run once or more
// per path vertex, so none of them allocates, locks or throws.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "core/optical_turbid_media.h"
#include "core/physical_constants.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// PCG32 (64-bit LCG state, XSH-RR output). One generator per pixel sample, photon, element or ray,
// on the stack of the routine that traces it; never shared between threads.
struct Pcg32 {
    uint64_t state = 0;
    uint64_t inc = 1;  // always odd

    // The reference srandom: the generator is never left at state 0, even for (0, 0).
    VORN_HOST_DEVICE void seed(uint64_t initstate, uint64_t initseq) {
        state = 0;
        inc = (initseq << 1u) | 1u;
        step();
        state += initstate;
        step();
    }

    VORN_HOST_DEVICE uint32_t next_u32() {
        const uint64_t old = state;
        step();
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
        const uint32_t rot = static_cast<uint32_t>(old >> 59u);
        return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
    }

    // Uniform in [0, 1]: the float conversion rounds, so the 128 largest outputs give exactly 1.0;
    // callers taking log(1 - u) guard it.
    VORN_HOST_DEVICE float next_float() { return static_cast<float>(next_u32()) * 0x1p-32f; }

    VORN_HOST_DEVICE void step() { state = state * 6364136223846793005ull + inc; }
};

// Three uniforms filled in one expression by the tracers: the first draw lands in z, the last in x.
VORN_HOST_DEVICE inline Vec3 next_float3_reversed(Pcg32& rng) {
    Vec3 u;
    u.z = rng.next_float();
    u.y = rng.next_float();
    u.x = rng.next_float();
    return u;
}

// Local z is the cosine to the normal.
struct OrthonormalFrame {
    Vec3 tangent;
    Vec3 bitangent;
    Vec3 normal;
};

VORN_HOST_DEVICE inline OrthonormalFrame make_onb(Vec3 n) {
    OrthonormalFrame f;
    // (n.z, 0, -n.x) or (0, n.z, -n.y) over its length, by selects: the larger of |n.x|, |n.y| is as
    // likely one as the other
    const bool x_major = fabsf(n.x) > fabsf(n.y);
    const float side = x_major ? n.x : n.y;
    const float length = sqrtf(side * side + n.z * n.z);
    const float zero = 0.0f / length;  // NaN for a zero normal, as every other component
    const float up = n.z / length;
    f.bitangent = Vec3{x_major ? up : zero, x_major ? zero : up, -side / length};
    f.tangent = cross(f.bitangent, n);
    f.normal = n;
    return f;
}

VORN_HOST_DEVICE inline Vec3 to_local(const OrthonormalFrame& f, Vec3 v) {
    return {dot(v, f.tangent), dot(v, f.bitangent), dot(v, f.normal)};
}

VORN_HOST_DEVICE inline Vec3 to_world(const OrthonormalFrame& f, Vec3 v) {
    return f.tangent * v.x + f.bitangent * v.y + f.normal * v.z;
}

// Moves a new ray's origin off the surface it leaves, towards the side of w: small coordinates by a
// fixed step, large ones by integer ulps so the step scales with the coordinate's magnitude.
VORN_HOST_DEVICE inline float offset_ray_component(float p, float n) {
    if (fabsf(p) < 1.0f / 32.0f) return p + n * (1.0f / 65536.0f);
    const int32_t delta = static_cast<int32_t>(256.0f * n);
    uint32_t bits;
    memcpy(&bits, &p, sizeof bits);
    // unsigned arithmetic: the wrap of a NaN's bit pattern is defined, the result for real values the same
    bits = p >= 0.0f ? bits + static_cast<uint32_t>(delta) : bits - static_cast<uint32_t>(delta);
    float out;
    memcpy(&out, &bits, sizeof out);
    return out;
}

VORN_HOST_DEVICE inline Vec3 offset_ray_origin(Vec3 p, Vec3 n, Vec3 w) {
    if (dot(n, w) < 0.0f) n = -n;
    return {offset_ray_component(p.x, n.x), offset_ray_component(p.y, n.y), offset_ray_component(p.z, n.z)};
}

// How large the numbers were that a hit point was found from: its coordinates and twice the distance t
// along the ray, which bounds the ray's origin. A hit far down a ray carries the rounding of the ray (t is
// rounded, and origin + t direction again), whatever its own coordinates: the ground at z = 0 seen from 1e6 m
// above is found within float steps of 1e6 of it, on either side.
VORN_HOST_DEVICE inline float hit_reach(Vec3 position, float t) {
    return fmaxf(fabsf(position.x), fmaxf(fabsf(position.y), fabsf(position.z))) + 2.0f * fabsf(t);
}

// offset_ray_origin of a hit point of reach `reach` (hit_reach): each coordinate also moves at least 2^-20
// of the reach along the normal, past the rounding of the ray that found it. Where that is no more than
// offset_ray_origin's step (a coordinate past 1/32 of at least a sixteenth of the reach, one under 1/32 with
// a reach of 16 m at most) the step is offset_ray_origin's, bit for bit.
VORN_HOST_DEVICE inline float offset_hit_component(float p, float n, float least) {
    const float q = offset_ray_component(p, n);
    const float step = n * least;
    return fabsf(q - p) < fabsf(step) ? p + step : q;
}

VORN_HOST_DEVICE inline Vec3 offset_hit_origin(Vec3 p, Vec3 n, Vec3 w, float reach) {
    if (dot(n, w) < 0.0f) n = -n;
    const float least = reach * 0x1p-20f;
    return {offset_hit_component(p.x, n.x, least), offset_hit_component(p.y, n.y, least),
            offset_hit_component(p.z, n.z, least)};
}

// The point `distance` along the unit vector `dir` from p, a point on a surface, as a new ray's origin leaves
// it. A step is lost to rounding where p's coordinates are large against it (1e-4 beside 1e10), and the ray
// would start on the surface it leaves: the step is then at least 2^-20 of p's coordinates weighed by dir,
// eight float steps or more of those that dir moves, and of `reach` for a hit point (hit_reach, 0 for a point
// made on the surface). Near the origin (within about 70 m for a step of 1e-4) it is `distance`, bit for bit.
VORN_HOST_DEVICE inline Vec3 step_off_surface(Vec3 p, Vec3 dir, float distance, float reach = 0.0f) {
    const float rounding = (fabsf(dir.x * p.x) + fabsf(dir.y * p.y) + fabsf(dir.z * p.z) + reach) * 0x1p-20f;
    return p + dir * (distance < rounding ? rounding : distance);
}

VORN_HOST_DEVICE inline Vec3 sample_cosine_hemisphere(float u1, float u2) {
    const float r = sqrtf(u1);
    const float phi = kTwoPi * u2;
    Vec3 d{r * cosf(phi), r * sinf(phi), 0.0f};
    // a comparison rather than fmaxf, which compilers call out of line; equal for every input, NaN included
    const float z2 = 1.0f - d.x * d.x - d.y * d.y;
    d.z = sqrtf(z2 > 0.0f ? z2 : 0.0f);
    return d;
}

VORN_HOST_DEVICE inline float cosine_hemisphere_pdf(Vec3 local) {
    return (local.z > 0.0f ? local.z : 0.0f) * kInvPi;
}

VORN_HOST_DEVICE inline float sin_theta(Vec3 w) { return sqrtf(fmaxf(0.0f, 1.0f - w.z * w.z)); }

VORN_HOST_DEVICE inline float cos_phi(Vec3 w) {
    const float s = sin_theta(w);
    return s < 1e-6f ? 1.0f : w.x / s;
}

VORN_HOST_DEVICE inline float sin_phi(Vec3 w) {
    const float s = sin_theta(w);
    return s < 1e-6f ? 0.0f : w.y / s;
}

VORN_HOST_DEVICE inline float tan_theta(Vec3 w) { return fabsf(w.z) < 1e-6f ? 0.0f : sin_theta(w) / w.z; }

// Acceptance of a leaf inclination theta for the rejection-sampled de Wit types 1 to 4 (the density
// divided by its maximum 4/pi).
VORN_HOST_DEVICE inline float leaf_angle_acceptance(int32_t leaf_angle_type, float theta) {
    switch (leaf_angle_type) {
        case 1:
            return 0.5f * (1.0f + cosf(2.0f * theta));
        case 2:
            return 0.5f * (1.0f - cosf(2.0f * theta));
        case 3:
            return 0.5f * (1.0f - cosf(4.0f * theta));
        case 4:
            return 0.5f * (1.0f + cosf(4.0f * theta));
        default:
            return 1.0f;
    }
}

// Leaf normal (z >= 0) of a de Wit leaf angle distribution: 0 spherical, 1 planophile, 2 erectophile,
// 3 plagiophile, 4 extremophile, 5 uniform. Types outside 0..5 are refused when media are set up; here
// they give a horizontal leaf.
VORN_HOST_DEVICE inline Vec3 sample_leaf_normal(int32_t leaf_angle_type, Pcg32& rng) {
    float theta = 0.0f;
    if (leaf_angle_type == 0) {
        theta = acosf(rng.next_float());
    } else if (leaf_angle_type == 5) {
        theta = rng.next_float() * kHalfPi;
    } else if (leaf_angle_type >= 1 && leaf_angle_type <= 4) {
        for (int tries = 0; tries < 64; ++tries) {
            const float candidate = rng.next_float() * kHalfPi;
            if (rng.next_float() <= leaf_angle_acceptance(leaf_angle_type, candidate)) {
                theta = candidate;
                break;
            }
        }
    }
    const float phi = kTwoPi * rng.next_float();
    const float s = sinf(theta);
    return {cosf(phi) * s, sinf(phi) * s, cosf(theta)};
}

// Leaf normal weighted by its projection |n.d| on the direction of travel d.
VORN_HOST_DEVICE inline Vec3 sample_leaf_normal_projected(int32_t leaf_angle_type, Vec3 d, Pcg32& rng) {
    for (int tries = 0; tries < 64; ++tries) {
        const Vec3 n = sample_leaf_normal(leaf_angle_type, rng);
        if (fabsf(dot(n, d)) >= rng.next_float()) return n;
    }
    return {0.0f, 0.0f, 1.0f};
}

VORN_HOST_DEVICE inline Vec3 sample_leaf_normal_projected(const backend::OpticalTurbidMedium& medium, Vec3 d,
                                                          Pcg32& rng) {
    return sample_leaf_normal_projected(medium.leaf_angle_type, d, rng);
}

}  // namespace vorn::core
