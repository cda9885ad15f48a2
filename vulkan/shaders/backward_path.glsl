// GLSL twin of the steps of core/backward_path.h that trace no ray: the sums of a pixel sample, the
// environment it escapes to, thermal emission, sun light, primitive SIF, the throughput update with its
// Russian roulette, a leaf's thermal state and its scattered direction. Same names and argument order
// as the C++, under the rules stated in sampling.glsl, materials.glsl and lidar_beam.glsl (the spectral
// table is `vorn_spectral_table[]`; a C++ double is a float here).
//
// Further rules of this file:
// - BackwardLaunch is the struct below: the launch record's values that these steps read. A TableView of
//   the spectral table is an offset into it and a size; the instances' tables are functions the
//   including program implements (backward_instance_thermal, backward_primitive_sif).
// - PixelSumsOf<Real> is PixelSums: whether the sample keeps event and order planes (the C++ non-null
//   pointers); the sums themselves are the including program's, reached through the pixel_* functions
//   whose prototypes follow. A C++ span of the throughput (band_weights) is the sums' throughput.
// - A `const float* emissivity` with its `single` flag is an int: an offset into the spectral table, or
//   when `single` the instance whose Turbid emissivity holds for every band.
// The ray-tracing steps (surface_interaction, medium_collision, the periodic and media walks) are the
// program's state machine around these, in backward_optical.glsl.
#ifndef VORN_BACKWARD_PATH_GLSL
#define VORN_BACKWARD_PATH_GLSL

#include "materials.glsl"
#include "physical_constants.glsl"
#include "sampling.glsl"
#include "scene_records.glsl"
#include "sky.glsl"
#include "transport_steps.glsl"

const int kEventSurface = 0;
const int kEventMedium = 1;
const int kEventEnvironment = 2;
const int kEventEmission = 3;
const int kEventPlanes = 4;

const int kRadianceOptical = 0;
const int kRadianceThermal = 1;
const int kRadianceSifOnly = 2;

const float kBackwardMinPdf = 1e-8;
const float kBackwardMinSunTransmittance = 1e-8;
const float kBackwardSunRayFar = 1e30;
const float kBackwardMinThroughput = 1e-6;

struct BackwardLaunch {
    SkyConfig sky;
    int n_bands;
    int rr_depth;
    int order_slots;  // max_output_order + 2 when scattering orders are kept, else 0
    int radiance_mode;
    vec3 sun;         // towards the sun
    int sun_offset;   // sun irradiance of band b at table[sun_offset + b]
    int n_primitives;
    int n_instances;
    int band_wavelengths_offset;
    int band_wavelengths_size;
    int primitive_sif_size;  // band b of primitive g at backward_primitive_sif(g + b P)
    int n_sif_bands;
    int instance_thermal_count;
    RepetitiveConfig tiling;
};

struct PixelSums {
    bool events;
    bool orders;
};

// The changing part of one sample's path.
struct PixelPath {
    vec3 origin;
    vec3 direction;
    Pcg32 rng;
    int depth;         // scattering events; bounds the path and gates roulette and hotspot
    int interactions;  // surface hits and medium collisions; selects the scattering-order slot
    int periodic_crossings;
};

// Throughput and radiance of band b; event plane e and order slot o of band b.
float pixel_throughput(PixelSums s, int band);
void set_pixel_throughput(PixelSums s, int band, float value);
void add_pixel_radiance(PixelSums s, int band, float value);
void add_pixel_event(PixelSums s, int event_, int band, float value);
void add_pixel_order(PixelSums s, int slot, int band, float value);
// The Turbid thermal state of instance k: sunlit and shaded temperature, sunlit fraction, emissivity.
vec4 backward_instance_thermal(int k);
float backward_primitive_sif(int index);

float backward_sun_irradiance(BackwardLaunch c, int band) { return vorn_spectral_table[c.sun_offset + band]; }

void add_contribution(BackwardLaunch c, PixelSums s, int band, float value, int event_, int interactions) {
    add_pixel_radiance(s, band, value);
    if (s.events) add_pixel_event(s, event_, band, value);
    if (c.order_slots > 0 && s.orders) {
        const int last = c.order_slots - 1;
        add_pixel_order(s, interactions < last ? interactions : last, band, value);
    }
}

// Radiance of the sky, or of the sun disk for a camera ray that sees it, for a path that escapes.
void add_environment(BackwardLaunch c, PixelPath path, PixelSums s) {
    if (path.depth == 0 && c.radiance_mode == kRadianceOptical && sees_sun_disk(path.direction, c.sun)) {
        VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
            const float disk = sun_disk_radiance(c.sun_offset, b);
            add_contribution(c, s, b, disk * pixel_throughput(s, b), kEventEnvironment, path.interactions);
        }
        return;
    }
    if (c.radiance_mode == kRadianceSifOnly) return;
    if (!above_horizon(path.direction)) return;
    VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
        const float value = sky_radiance(c.sky.sky_spectral_offset, c.sky.directional_sky_offset, c.sky.hw_sky_offset,
                                         c.sky.hw_sun_direction, path.direction, b);
        add_contribution(c, s, b, value * pixel_throughput(s, b), kEventEnvironment, path.interactions);
    }
}

// Planck emission blended between a shaded and a sunlit temperature (weight w on the sunlit one),
// times the emissivity of each band.
void add_blended_emission(BackwardLaunch c, float t_shaded, float t_sunlit, float w, int emissivity, bool single,
                          int interactions, PixelSums s) {
    VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
        // a band without a wavelength emits nothing
        if (b >= c.band_wavelengths_size) break;
        const float lambda = vorn_spectral_table[c.band_wavelengths_offset + b];
        const float planck = (1.0 - w) * planck_radiance(lambda, t_shaded) + w * planck_radiance(lambda, t_sunlit);
        const float e = single ? backward_instance_thermal(emissivity).w : vorn_spectral_table[emissivity + b];
        add_contribution(c, s, b, planck * e * pixel_throughput(s, b), kEventEmission, interactions);
    }
}

// Sun light that a surface or leaf scatters towards the path, through `transmittance`; nothing below
// kBackwardMinSunTransmittance or with the sun in the surface's plane.
void add_sun_light(BackwardLaunch c, SurfaceMaterial material, OrthonormalFrame frame, vec3 wo, bool back_face,
                   float cos_sun, float transmittance, int event_, int interactions, PixelSums s) {
    // a sun at or below the horizon lights nothing, as the forward source emits nothing then: below it lies
    // the ground of the world, which an untiled scene does not hold
    if (!above_horizon(c.sun) || !(transmittance > kBackwardMinSunTransmittance) || !(abs(cos_sun) > 0.0)) return;
    const vec3 wi_sun = to_local(frame, c.sun);
    const float weight = abs(cos_sun) * transmittance;
    VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
        const float f =
            eval_material(material.type, material.spectral_offset, b, wo, wi_sun, c.n_bands, back_face, false);
        add_contribution(c, s, b, backward_sun_irradiance(c, b) * f * pixel_throughput(s, b) * weight, event_,
                         interactions);
    }
}

// Russian roulette on the largest of n band weights: false ends the path; a survivor's weights are
// divided by its survival probability.
bool band_russian_roulette(PixelSums s, int n, inout Pcg32 rng) {
    float q = 0.0;
    VORN_LOOP for (int b = 0; b < n; ++b) {
        const float w = pixel_throughput(s, b);
        q = q < w ? w : q;
    }
    q = russian_roulette_survival(q, rng);
    if (q == 0.0) return false;
    const float scale = 1.0 / q;
    VORN_LOOP for (int b = 0; b < n; ++b) set_pixel_throughput(s, b, pixel_throughput(s, b) * scale);
    return true;
}

// Throughput update for a sampled direction, then Russian roulette from rr_depth on. False: the path ends.
bool update_throughput(BackwardLaunch c, SurfaceMaterial material, vec3 wo, vec3 wi, float pdf, bool back_face,
                       int depth, inout Pcg32 rng, PixelSums s) {
    const bool thermal = c.radiance_mode == kRadianceThermal;
    const float cos_over_pdf = abs(wi.z) / pdf;
    bool alive = false;
    VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
        const float t = pixel_throughput(s, b) *
                        (eval_material(material.type, material.spectral_offset, b, wo, wi, c.n_bands, back_face,
                                       thermal) *
                         cos_over_pdf);
        set_pixel_throughput(s, b, t);
        if (t > kBackwardMinThroughput) alive = true;
    }
    if (!alive) return false;
    return depth < c.rr_depth || band_russian_roulette(s, c.n_bands, rng);
}

// SIF of a surface hit on primitive g from the per-primitive spectra.
void add_primitive_sif(BackwardLaunch c, int g, int interactions, PixelSums s) {
    const int p = c.n_primitives;
    // spectra set before the geometry changed no longer match it and are ignored like absent ones
    if (c.primitive_sif_size > 0 && c.n_sif_bands == c.n_bands && g >= 0 && g < p &&
        c.primitive_sif_size == p * c.n_bands) {
        VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
            const float value = backward_primitive_sif(g + b * p);
            add_contribution(c, s, b, value * pixel_throughput(s, b), kEventEmission, interactions);
        }
    }
}

// The Planck temperatures of a leaf collision in thermal mode, from its medium material or the
// instance's Turbid thermal state, and the emissivity they are weighted with.
struct LeafThermalState {
    float t_sunlit;
    float t_shaded;
    float w;  // weight of the sunlit temperature
    int emissivity;
    bool single;  // one emissivity for every band
};

LeafThermalState leaf_thermal_state(BackwardLaunch c, SurfaceMaterial material, int instance) {
    LeafThermalState state = LeafThermalState(material.params[2], material.params[2], 0.0, 0, false);
    if (material.params[3] > 0.0 && material.params[4] > 0.0) {
        state.t_sunlit = material.params[3];
        state.t_shaded = material.params[4];
        state.w = 0.5;
    }
    state.emissivity = material.spectral_offset;
    if (instance >= 0 && instance < c.n_instances && instance < c.instance_thermal_count) {
        const vec4 thermal = backward_instance_thermal(instance);
        state.t_sunlit = thermal.x;
        state.t_shaded = thermal.y;
        state.w = thermal.z;
        state.emissivity = instance;
        state.single = true;
    }
    state.w = fminf(fmaxf(state.w, 0.0), 1.0);
    return state;
}

// Scattered direction at a leaf collision: a diffuse-transmitting leaf picks its lobe from the leaf's
// own optics averaged over the bands, other materials sample their own lobe.
void sample_leaf_scattering(BackwardLaunch c, SurfaceMaterial material, bool back_face, vec3 u3, out vec3 wi,
                            out float pdf) {
    if (material.type == kMaterialDiffuseTransmitting) {
        float reflect_ = 0.0;
        float transmit = 0.0;
        VORN_LOOP for (int b = 0; b < c.n_bands; ++b) {
            const int side = back_face ? 1 : 0;
            reflect_ += spectral_value(material.spectral_offset, side, c.n_bands, b);
            transmit += spectral_value(material.spectral_offset, 2, c.n_bands, b);
        }
        const float inv_n = 1.0 / float(c.n_bands);
        sample_leaf_lobe(inv_n * reflect_, inv_n * transmit, u3, wi, pdf);
    } else {
        sample_material(material.type, material.params[0], material.params[1], u3, wi, pdf);
    }
}

// Whether an optical surface hit takes sun light, which its sun ray then gates: a side facing the sun
// reflects it, a transmitting leaf lets it through from either side.
bool takes_sun_light(SurfaceMaterial material, float cos_sun) {
    return cos_sun > 0.0 || material.type == kMaterialDiffuseTransmitting;
}

// Whether the face of a surface hit that a thermal path sees can show the sunlit temperature, which its
// sun ray then gates; `cos_sun` is the cosine between the sun and the geometric normal turned to the
// path. Only the outside of a solid (a closed mesh, the ground) seen on its front is shaded where that face
// turns from the sun; seen on its back it is thin again, as is an open sheet whatever its material.
bool seen_face_can_be_sunlit(SurfaceMaterial material, bool solid, bool back_face, float cos_sun) {
    return cos_sun > 0.0 || back_face || !solid || material.type == kMaterialDiffuseTransmitting;
}

#endif
