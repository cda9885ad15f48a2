// GLSL twin of core/element_transport.h: the sample point on a triangle, the cosine-weighted ray about a
// normal, surface optics, the single-band shortwave rule of the surface a ray meets and the
// reflect-or-transmit choice of an element path, and which faces take light. Same names and argument order as the C++, under
// the rules stated in sampling.glsl. Reads no table.
#ifndef VORN_ELEMENT_TRANSPORT_GLSL
#define VORN_ELEMENT_TRANSPORT_GLSL

#include "sampling.glsl"

// v limited to [lo, hi] by comparisons only: a NaN v stays NaN (GLSL's clamp leaves NaN undefined).
float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

vec3 triangle_point(vec3 a, vec3 b, vec3 c, float u1, float u2) {
    if (u1 + u2 > 1.0) {
        u1 = 1.0 - u1;
        u2 = 1.0 - u2;
    }
    return a * (1.0 - u1 - u2) + b * u1 + c * u2;
}

vec3 cosine_direction_about(vec3 normal, float u_phi, float u_r) {
    const float phi = kTwoPi * u_phi;
    const float r = sqrt(u_r);
    const float z2 = 1.0 - r * r;
    const vec3 local = vec3(r * cos(phi), r * sin(phi), sqrt(0.0 < z2 ? z2 : 0.0));
    return to_world(make_onb(normal), local);
}

struct SurfaceOptics {
    float reflectance;
    float transmittance;
    float absorptance;
};

// The C++ record's default: absorbs everything.
const SurfaceOptics kBlackSurface = SurfaceOptics(0.0, 0.0, 1.0);

SurfaceOptics clamp_surface_optics(float reflectance, float transmittance) {
    SurfaceOptics optics;
    optics.reflectance = clamp_to(reflectance, 0.0, 1.0);
    optics.transmittance = clamp_to(transmittance, 0.0, 1.0 - optics.reflectance);
    const float rest = 1.0 - optics.reflectance - optics.transmittance;
    optics.absorptance = 0.0 < rest ? rest : 0.0;
    return optics;
}

float sun_scatter_coefficient(float cosine, SurfaceOptics optics) {
    return cosine >= 0.0 ? optics.reflectance : optics.transmittance;
}

bool one_reflection_needs_sun(float albedo, float sun_irradiance, float sun_cosine) {
    return albedo > 0.0 && sun_irradiance > 0.0 && sun_cosine > 0.0;
}

vec3 one_reflection_sun_origin(vec3 a, vec3 b, vec3 c, vec3 normal, vec3 sun) {
    const vec3 middle = (a + b + c) / 3.0;  // the centroid (a GLSL keyword)
    const vec3 side = dot(normal, sun) >= 0.0 ? normal : -normal;
    return step_off_surface(middle, side, 1e-4, 0.0);
}

float one_reflection_radiance(float albedo, float sky_radiance, float sun_irradiance, float sun_cosine, bool sunlit) {
    if (!(albedo > 0.0)) return 0.0;
    float radiance = albedo * sky_radiance;
    if (sunlit && one_reflection_needs_sun(albedo, sun_irradiance, sun_cosine)) {
        radiance += albedo * sun_irradiance * sun_cosine / kPi;
    }
    return radiance;
}

const uint kElementCoincident = 1u;
const uint kElementTiledGround = 2u;

bool face_under_ground(uint role, vec3 face_normal) {
    return (role & kElementTiledGround) != 0u && face_normal.z < 0.0;
}

vec3 met_face_normal(vec3 normal, vec3 direction) { return dot(direction, normal) > 0.0 ? -normal : normal; }

bool element_face_lit(uint role, vec3 face_normal) {
    return (role & kElementCoincident) == 0u && !face_under_ground(role, face_normal);
}

struct ElementScatter {
    bool reflect;
    float probability;
};

ElementScatter choose_element_scatter(float r_max, float t_max, inout Pcg32 rng) {
    const float p_reflect = r_max / (r_max + t_max);
    if (t_max <= 1e-8) return ElementScatter(true, p_reflect);
    if (r_max > 1e-8) {
        const bool reflect = next_float(rng) < p_reflect;
        return ElementScatter(reflect, reflect ? p_reflect : 1.0 - p_reflect);
    }
    return ElementScatter(false, 1.0 - p_reflect);
}

#endif
