// GLSL twin of core/sampling.h: PCG32, the shading frame, the ray-origin offset, hemisphere and
// leaf-normal sampling, line by line, with the same names and argument order. Reads no table.
//
// Translation rules shared by every twin file: Vec3 is vec3; a reference out-parameter is `out`, a
// generator or record the C++ changes through a reference is `inout`; a member function is a free
// function of the same name whose first argument is the object; uint64_t is uvec2 (x the low word,
// y the high word), because the Vulkan context enables no 64-bit shader integers. The overload of
// sample_leaf_normal_projected that takes an OpticalTurbidMedium is left out: it would clash with the
// leaf-angle-type overload, so a shader passes vorn_optical_media[id].leaf_angle_type.
#ifndef VORN_SAMPLING_GLSL
#define VORN_SAMPLING_GLSL

#include "cmath.glsl"
#include "physical_constants.glsl"

// PCG32 (64-bit LCG state, XSH-RR output). One generator per pixel sample, photon, element or ray.
struct Pcg32 {
    uvec2 state;
    uvec2 inc;  // always odd
};

uvec2 pcg32_add64(uvec2 a, uvec2 b) {
    uint carry;
    const uint low = uaddCarry(a.x, b.x, carry);
    return uvec2(low, a.y + b.y + carry);
}

// The low 64 bits of a * b.
uvec2 pcg32_mul64(uvec2 a, uvec2 b) {
    uint high;
    uint low;
    umulExtended(a.x, b.x, high, low);
    return uvec2(low, high + a.x * b.y + a.y * b.x);
}

// state = state * 6364136223846793005 + inc
void step(inout Pcg32 rng) {
    rng.state = pcg32_add64(pcg32_mul64(rng.state, uvec2(0x4C957F2Du, 0x5851F42Du)), rng.inc);
}

// The reference srandom: the generator is never left at state 0, even for (0, 0).
void seed(inout Pcg32 rng, uvec2 initstate, uvec2 initseq) {
    rng.state = uvec2(0u);
    rng.inc = uvec2((initseq.x << 1u) | 1u, (initseq.y << 1u) | (initseq.x >> 31u));
    step(rng);
    rng.state = pcg32_add64(rng.state, initstate);
    step(rng);
}

uint next_u32(inout Pcg32 rng) {
    const uvec2 old = rng.state;
    step(rng);
    // the low word of ((old >> 18) ^ old) >> 27
    const uvec2 x = uvec2(((old.x >> 18u) | (old.y << 14u)) ^ old.x, (old.y >> 18u) ^ old.y);
    const uint xorshifted = (x.x >> 27u) | (x.y << 5u);
    const uint rot = old.y >> 27u;
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Uniform in [0, 1]: the conversion rounds, so the 128 largest outputs give exactly 1.0.
float next_float(inout Pcg32 rng) { return float(next_u32(rng)) * 2.3283064365386963e-10; }

// Three uniforms: the first draw lands in z, the last in x.
vec3 next_float3_reversed(inout Pcg32 rng) {
    vec3 u;
    u.z = next_float(rng);
    u.y = next_float(rng);
    u.x = next_float(rng);
    return u;
}

// Local z is the cosine to the normal.
struct OrthonormalFrame {
    vec3 tangent;
    vec3 bitangent;
    vec3 normal;
};

OrthonormalFrame make_onb(vec3 n) {
    OrthonormalFrame f;
    if (abs(n.x) > abs(n.y)) {
        f.bitangent = vec3(n.z, 0.0, -n.x) / sqrt(n.x * n.x + n.z * n.z);
    } else {
        f.bitangent = vec3(0.0, n.z, -n.y) / sqrt(n.y * n.y + n.z * n.z);
    }
    f.tangent = cross(f.bitangent, n);
    f.normal = n;
    return f;
}

vec3 to_local(OrthonormalFrame f, vec3 v) { return vec3(dot(v, f.tangent), dot(v, f.bitangent), dot(v, f.normal)); }

vec3 to_world(OrthonormalFrame f, vec3 v) { return f.tangent * v.x + f.bitangent * v.y + f.normal * v.z; }

// Small coordinates move by a fixed step, large ones by integer ulps.
float offset_ray_component(float p, float n) {
    if (abs(p) < 1.0 / 32.0) return p + n * (1.0 / 65536.0);
    const int delta = int(256.0 * n);
    uint bits = floatBitsToUint(p);
    bits = p >= 0.0 ? bits + uint(delta) : bits - uint(delta);
    return uintBitsToFloat(bits);
}

vec3 offset_ray_origin(vec3 p, vec3 n, vec3 w) {
    if (dot(n, w) < 0.0) n = -n;
    return vec3(offset_ray_component(p.x, n.x), offset_ray_component(p.y, n.y), offset_ray_component(p.z, n.z));
}

// The size of the numbers a hit point was found from: its coordinates and twice its distance along the ray.
float hit_reach(vec3 position, float t) {
    return max(abs(position.x), max(abs(position.y), abs(position.z))) + 2.0 * abs(t);
}

// offset_ray_origin, each coordinate moved at least 2^-20 of the hit's reach along the normal.
float offset_hit_component(float p, float n, float least) {
    const float q = offset_ray_component(p, n);
    const float step = n * least;
    return abs(q - p) < abs(step) ? p + step : q;
}

vec3 offset_hit_origin(vec3 p, vec3 n, vec3 w, float reach) {
    if (dot(n, w) < 0.0) n = -n;
    const float least = reach * (1.0 / 1048576.0);
    return vec3(offset_hit_component(p.x, n.x, least), offset_hit_component(p.y, n.y, least),
                offset_hit_component(p.z, n.z, least));
}

// At least 2^-20 of p's coordinates weighed by dir and of the reach of a hit point (0 for a point made on the
// surface), where the step would be lost to their rounding.
vec3 step_off_surface(vec3 p, vec3 dir, float distance, float reach) {
    const float rounding = (abs(dir.x * p.x) + abs(dir.y * p.y) + abs(dir.z * p.z) + reach) * (1.0 / 1048576.0);
    return p + dir * (distance < rounding ? rounding : distance);
}

vec3 sample_cosine_hemisphere(float u1, float u2) {
    const float r = sqrt(u1);
    const float phi = kTwoPi * u2;
    vec3 d = vec3(r * cos(phi), r * sin(phi), 0.0);
    d.z = sqrt(fmaxf(0.0, 1.0 - d.x * d.x - d.y * d.y));
    return d;
}

float cosine_hemisphere_pdf(vec3 local) { return fmaxf(0.0, local.z) * kInvPi; }

float sin_theta(vec3 w) { return sqrt(fmaxf(0.0, 1.0 - w.z * w.z)); }

float cos_phi(vec3 w) {
    const float s = sin_theta(w);
    return s < 1e-6 ? 1.0 : w.x / s;
}

float sin_phi(vec3 w) {
    const float s = sin_theta(w);
    return s < 1e-6 ? 0.0 : w.y / s;
}

float tan_theta(vec3 w) { return abs(w.z) < 1e-6 ? 0.0 : sin_theta(w) / w.z; }

// Acceptance of a leaf inclination theta for the rejection-sampled de Wit types 1 to 4.
float leaf_angle_acceptance(int leaf_angle_type, float theta) {
    switch (leaf_angle_type) {
        case 1:
            return 0.5 * (1.0 + cos(2.0 * theta));
        case 2:
            return 0.5 * (1.0 - cos(2.0 * theta));
        case 3:
            return 0.5 * (1.0 - cos(4.0 * theta));
        case 4:
            return 0.5 * (1.0 + cos(4.0 * theta));
        default:
            return 1.0;
    }
}

// Leaf normal (z >= 0) of a de Wit leaf angle distribution: 0 spherical, 1 planophile, 2 erectophile,
// 3 plagiophile, 4 extremophile, 5 uniform; other types give a horizontal leaf.
vec3 sample_leaf_normal(int leaf_angle_type, inout Pcg32 rng) {
    float theta = 0.0;
    if (leaf_angle_type == 0) {
        theta = acosf(next_float(rng));
    } else if (leaf_angle_type == 5) {
        theta = next_float(rng) * kHalfPi;
    } else if (leaf_angle_type >= 1 && leaf_angle_type <= 4) {
        VORN_LOOP for (int tries = 0; tries < 64; ++tries) {
            const float candidate = next_float(rng) * kHalfPi;
            if (next_float(rng) <= leaf_angle_acceptance(leaf_angle_type, candidate)) {
                theta = candidate;
                break;
            }
        }
    }
    const float phi = kTwoPi * next_float(rng);
    const float s = sin(theta);
    return vec3(cos(phi) * s, sin(phi) * s, cos(theta));
}

// Leaf normal weighted by its projection |n.d| on the direction of travel d.
vec3 sample_leaf_normal_projected(int leaf_angle_type, vec3 d, inout Pcg32 rng) {
    VORN_LOOP for (int tries = 0; tries < 64; ++tries) {
        const vec3 n = sample_leaf_normal(leaf_angle_type, rng);
        if (abs(dot(n, d)) >= next_float(rng)) return n;
    }
    return vec3(0.0, 0.0, 1.0);
}

#endif
