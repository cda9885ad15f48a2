#pragma once
// Step functions of the reverse ray tracers that start on a surface element or a leaf sample: where a
// sample lies on its triangle, the cosine-weighted ray it sends out, the optics of the surface a ray
// meets and the choice between reflection and transmission. Plain
// values in and out, shared by the CPU tracers and the Vulkan programs (element_transport.glsl).
#include <math.h>
#include <stdint.h>

#include "core/physical_constants.h"
#include "core/sampling.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::core {

// v limited to [lo, hi] by comparisons only, as std::clamp: a NaN v stays NaN.
VORN_HOST_DEVICE inline float clamp_to(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

// Point on the triangle (a, b, c) from two uniforms; a pair beyond the diagonal is folded back, so the
// point is uniform over the triangle's area.
VORN_HOST_DEVICE inline Vec3 triangle_point(Vec3 a, Vec3 b, Vec3 c, float u1, float u2) {
    if (u1 + u2 > 1.0f) {
        u1 = 1.0f - u1;
        u2 = 1.0f - u2;
    }
    return a * (1.0f - u1 - u2) + b * u1 + c * u2;
}

// Cosine-weighted direction about a unit normal from two uniforms: azimuth 2 pi u_phi, radius sqrt(u_r).
VORN_HOST_DEVICE inline Vec3 cosine_direction_about(Vec3 normal, float u_phi, float u_r) {
    const float phi = kTwoPi * u_phi;
    const float r = sqrtf(u_r);
    const float z2 = 1.0f - r * r;
    const Vec3 local{r * cosf(phi), r * sinf(phi), sqrtf(0.0f < z2 ? z2 : 0.0f)};
    return to_world(make_onb(normal), local);
}

// How a surface or leaf splits the light it meets; the three add up to 1 unless a caller sets them
// otherwise (thermal optics).
struct SurfaceOptics {
    float reflectance = 0.0f;
    float transmittance = 0.0f;
    float absorptance = 1.0f;
};

// Reflectance in [0, 1], transmittance in [0, 1 - reflectance], absorptance the rest.
VORN_HOST_DEVICE inline SurfaceOptics clamp_surface_optics(float reflectance, float transmittance) {
    SurfaceOptics optics;
    optics.reflectance = clamp_to(reflectance, 0.0f, 1.0f);
    optics.transmittance = clamp_to(transmittance, 0.0f, 1.0f - optics.reflectance);
    const float rest = 1.0f - optics.reflectance - optics.transmittance;
    optics.absorptance = 0.0f < rest ? rest : 0.0f;
    return optics;
}

// What scatters sunlight that arrives at cosine `cosine` to the normal into the normal's side: the
// reflectance when the sun lies on that side, else the transmittance.
VORN_HOST_DEVICE inline float sun_scatter_coefficient(float cosine, SurfaceOptics optics) {
    return cosine >= 0.0f ? optics.reflectance : optics.transmittance;
}

// The single-band shortwave rule for the surface an element's ray meets (the one reflection of
// run_element_rt_cpu): a Lambertian surface of albedo `albedo` sends back the isotropic sky radiance
// `sky_radiance` it reflects as if it saw the whole sky, whatever hides part of that sky from it, and, when
// it sees the sun, the sun's irradiance `sun_irradiance` (on a plane normal to the sun) at the cosine
// `sun_cosine` = |n.s| between its normal and the sun. Radiance in the units of `sky_radiance`; 0 unless
// albedo > 0. The sun's visibility is asked only when one_reflection_needs_sun says so, by one shadow ray
// from one_reflection_sun_origin towards the sun; `sunlit` counts only then.
VORN_HOST_DEVICE inline bool one_reflection_needs_sun(float albedo, float sun_irradiance, float sun_cosine) {
    return albedo > 0.0f && sun_irradiance > 0.0f && sun_cosine > 0.0f;
}

// The surface's centroid moved 1e-4 off the triangle (a, b, c) to the side of its normal that faces the sun
// (further where its coordinates are too large for the step, step_off_surface).
VORN_HOST_DEVICE inline Vec3 one_reflection_sun_origin(Vec3 a, Vec3 b, Vec3 c, Vec3 normal, Vec3 sun) {
    const Vec3 middle = (a + b + c) / 3.0f;
    const Vec3 side = dot(normal, sun) >= 0.0f ? normal : -normal;
    return step_off_surface(middle, side, 1e-4f);
}

VORN_HOST_DEVICE inline float one_reflection_radiance(float albedo, float sky_radiance, float sun_irradiance,
                                                      float sun_cosine, bool sunlit) {
    if (!(albedo > 0.0f)) return 0.0f;
    float radiance = albedo * sky_radiance;
    if (sunlit && one_reflection_needs_sun(albedo, sun_irradiance, sun_cosine)) {
        radiance += albedo * sun_irradiance * sun_cosine / kPi;
    }
    return radiance;
}

// What the element paths know of a triangle beyond its corners, one byte per primitive
// (element_path_roles in core/element_roles.h); 0 for any other triangle.
inline constexpr uint32_t kElementCoincident = 1u;  // coincides with an earlier triangle
inline constexpr uint32_t kElementTiledGround = 2u;  // of the ground of a tiled scene

// Whether the face of a triangle of role `role` that looks along `face_normal` (the triangle's normal for its
// top face, its opposite for the bottom face; at a hit, the normal turned towards the arriving ray) lies under
// the ground: a face of a tiled scene's ground that looks down (z below 0). Below a ground that goes on in
// every direction lies more ground, where no photon goes, so such a face takes nothing, and a ray that meets
// it came from under the ground and brings nothing (neither its emission nor a reflection). A face on edge
// (z 0, either sign) looks down on neither side. An untiled ground is open below past its edges: light
// reaches its lower faces there, as it reaches a lone tilted panel's, so no face of it lies under the ground.
VORN_HOST_DEVICE inline bool face_under_ground(uint32_t role, Vec3 face_normal) {
    return (role & kElementTiledGround) != 0u && face_normal.z < 0.0f;
}

// The normal of the face of a triangle of normal `normal` that a ray along `direction` meets: turned towards
// where the ray comes from (a grazing ray meets the top face).
VORN_HOST_DEVICE inline Vec3 met_face_normal(Vec3 normal, Vec3 direction) {
    return dot(direction, normal) > 0.0f ? -normal : normal;
}

// Whether the face of a triangle of role `role` that looks along `face_normal` takes light:
// - a triangle that coincides with an earlier one takes none, the earlier one all (of an exact copy of an
//   instance, the first copy takes every hit), so a pair takes what one of them takes, as the photons give it;
// - a face under the ground (face_under_ground) takes none;
// - every other face takes light, as the paths bring it (nothing comes up from below the scene).
VORN_HOST_DEVICE inline bool element_face_lit(uint32_t role, Vec3 face_normal) {
    return (role & kElementCoincident) == 0u && !face_under_ground(role, face_normal);
}

// The scattering event of an element path whose largest band reflectance and transmittance are r_max
// and t_max (r_max + t_max above 1e-8): reflection or transmission with the probability `probability`
// of the choice. A random draw is taken only when both are possible. A probability of 1e-8 or less
// ends the path.
struct ElementScatter {
    bool reflect;
    float probability;
};

VORN_HOST_DEVICE inline ElementScatter choose_element_scatter(float r_max, float t_max, Pcg32& rng) {
    const float p_reflect = r_max / (r_max + t_max);
    if (t_max <= 1e-8f) return {true, p_reflect};
    if (r_max > 1e-8f) {
        const bool reflect = rng.next_float() < p_reflect;
        return {reflect, reflect ? p_reflect : 1.0f - p_reflect};
    }
    return {false, 1.0f - p_reflect};
}

}  // namespace vorn::core
