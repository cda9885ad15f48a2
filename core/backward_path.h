#pragma once
// The backward (camera) tracer's sample of one pixel as every backend sees it: the launch record it
// reads (BackwardLaunch: the scene's tables, the sensor, sky and sun, the run's settings and the tallies,
// as pointers and counts), the changing state of one path, and the steps that trace no ray, over the
// sample's sums as raw spans (PixelSums), and the whole path of a sample through surfaces (trace_pixel)
// and through optical turbid media (trace_pixel_media). The steps that trace rays take the backend's ray
// query (the RayQuery of core/scene_tables.h) and, through media, its TransportScene
// (core/transport_steps.h). Radiance sums are double on the CPU and float in a device launch's path
// scratch; event and order tallies are double; the spectral tables are float.
#include <math.h>
#include <stdint.h>

#include "core/camera.h"
#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/physical_constants.h"
#include "core/random_streams.h"
#include "core/sampling.h"
#include "core/scene_records.h"
#include "core/scene_tables.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "core/vec3.h"
#include "module/host_device.h"

namespace vorn::turbid {
class ResidentSpectralSources;
}

namespace vorn::core {

// Event planes of the event AOV.
inline constexpr int kEventSurface = 0;
inline constexpr int kEventMedium = 1;
inline constexpr int kEventEnvironment = 2;
inline constexpr int kEventEmission = 3;
inline constexpr int kEventPlanes = 4;

inline constexpr int32_t kRadianceOptical = 0;
inline constexpr int32_t kRadianceThermal = 1;
inline constexpr int32_t kRadianceSifOnly = 2;

// Double-precision sums over the passes; pixel (x, y), band b at (y W + x) B + b, the optional tallies
// in blocks of N = W H B. Optional tallies are null when not requested.
struct BackwardTallies {
    double* sum = nullptr;
    double* sumsq = nullptr;
    double* events = nullptr;  // kEventPlanes blocks
    double* orders = nullptr;  // order_slots blocks
};

// The instances' Turbid thermal state; `count` instances have all four values.
struct InstanceThermalView {
    const float* temperature_sunlit = nullptr;
    const float* temperature_shaded = nullptr;
    const float* sunlit_fraction = nullptr;
    const float* emissivity = nullptr;
    int64_t count = 0;
};

// The instances' gridded SIF source fields (InstanceSifSourceFields as views).
struct InstanceSifFieldsView {
    TableView<float> spatial_spectra;
    TableView<float> orientation_spectra;
    TableView<float> joint_spectra;
    TableView<float> direct_joint_spectra;
    TableView<float> bounds_min;
    TableView<float> bounds_max;
    TableView<int32_t> grid_dims;
    int32_t spatial_cell_stride = 0;
    int32_t orientation_theta_bins = 0;
    int32_t orientation_phi_bins = 0;
};

// Everything a pixel sample reads, gathered once per run; the scene does not change while workers run.
struct BackwardLaunch {
    SceneTables scene;
    backend::SensorConfig sensor;
    backend::SkyConfig sky;
    bool terrain_following = false;
    int32_t n_bands = 0;
    int64_t n_values = 0;  // N
    int32_t max_depth = 0;
    int32_t rr_depth = 0;
    bool event_aov = false;
    int32_t order_slots = 0;  // max_output_order + 2 when scattering orders are requested, else 0
    int32_t radiance_mode = kRadianceOptical;
    Vec3 sun;                 // towards the sun
    int32_t sun_offset = 0;   // sun irradiance of band b at table[sun_offset + b]
    int32_t n_primitives = 0;
    int32_t n_instances = 0;
    float max_height = 0.0f;
    TableView<float> band_wavelengths;
    TableView<float> primitive_temperatures;  // K, the first `size` primitives (primitive_override_set)
    TableView<uint8_t> solid_instances;       // per instance, 1 for the outside of a solid (thermal runs)
    TableView<float> primitive_sif_spectra;  // band b of primitive g at g + b P
    int32_t n_sif_bands = 0;
    InstanceThermalView instance_thermal;
    TableView<float> instance_sif_spectra;  // band b of instance k at b I + k
    InstanceSifFieldsView instance_sif_fields;
    // thermal and SIF sources of resident Turbid fields; host tracers only, null elsewhere
    const turbid::ResidentSpectralSources* resident_sources = nullptr;
    BackwardTallies tallies;
};

// The changing part of one sample's path.
struct PixelPath {
    Vec3 origin;
    Vec3 direction;
    Pcg32 rng;
    int32_t depth = 0;         // scattering events; bounds the path and gates roulette and hotspot
    int32_t interactions = 0;  // surface hits and medium collisions; selects the scattering-order slot
    int32_t periodic_crossings = 0;
};

// The media of a path through optical turbid media.
struct MediaState {
    ActiveMediumList current;  // media containing the path point
    ActiveMediumList tracked;  // media met along the camera ray, with the length travelled in each
    int32_t boundary_crossings = 0;
    float lead = 0.0f;  // how far the path's origin lies along its ray past its point (see kPastSurface)
};

// The sums of one sample: throughput and radiance hold n_bands values of type Real (double on the CPU,
// the float path scratch of a device launch). Band b of event plane e lies at
// event_radiance[e plane_stride + b] (null without the event AOV), of order slot o at
// order_radiance[o plane_stride + b] (null without scattering orders): a worker's own per-sample planes
// (plane_stride n_bands), or the pixel's place in a launch's tallies (plane_stride N).
template <class Real>
struct PixelSumsOf {
    Real* throughput = nullptr;
    Real* radiance = nullptr;
    double* event_radiance = nullptr;
    double* order_radiance = nullptr;
    int64_t plane_stride = 0;
};
using PixelSums = PixelSumsOf<double>;

inline constexpr float kBackwardMinPdf = 1e-8f;
inline constexpr float kBackwardMinSunTransmittance = 1e-8f;
inline constexpr float kBackwardSunRayFar = 1e30f;
inline constexpr double kBackwardMinThroughput = static_cast<double>(1e-6f);

template <class Real>
VORN_HOST_DEVICE void start_pixel_sums(const BackwardLaunch& c, PixelSumsOf<Real> s) {
    for (int32_t b = 0; b < c.n_bands; ++b) {
        s.throughput[b] = Real(1);
        s.radiance[b] = Real(0);
    }
}

// Clears the per-sample event and order planes of sums that keep them per sample.
VORN_HOST_DEVICE inline void clear_sample_planes(const BackwardLaunch& c, PixelSums s) {
    for (int64_t b = 0; b < c.n_bands; ++b) {
        if (s.event_radiance != nullptr) {
            for (int64_t e = 0; e < kEventPlanes; ++e) s.event_radiance[e * s.plane_stride + b] = 0.0;
        }
        if (s.order_radiance != nullptr) {
            for (int64_t o = 0; o < c.order_slots; ++o) s.order_radiance[o * s.plane_stride + b] = 0.0;
        }
    }
}

VORN_HOST_DEVICE inline double backward_sun_irradiance(const BackwardLaunch& c, int32_t band) {
    return static_cast<double>(c.scene.spectral_table[static_cast<int64_t>(c.sun_offset) + band]);
}

template <class Real>
VORN_HOST_DEVICE void add_contribution(const BackwardLaunch& c, PixelSumsOf<Real> s, int32_t band, double value,
                                       int event, int32_t interactions) {
    s.radiance[band] += static_cast<Real>(value);
    if (s.event_radiance != nullptr) s.event_radiance[static_cast<int64_t>(event) * s.plane_stride + band] += value;
    if (c.order_slots > 0 && s.order_radiance != nullptr) {
        const int64_t last = c.order_slots - 1;
        const int64_t slot = interactions < last ? interactions : last;
        s.order_radiance[slot * s.plane_stride + band] += value;
    }
}

// Adds the sample's sums, kept per sample, into the tallies of pixel (x, y).
VORN_HOST_DEVICE inline void finish_pixel_sample(const BackwardLaunch& c, int32_t x, int32_t y, PixelSums s) {
    const int64_t bands = c.n_bands;
    const int64_t first = (static_cast<int64_t>(y) * c.sensor.width + x) * bands;
    const BackwardTallies& t = c.tallies;
    for (int64_t b = 0; b < bands; ++b) {
        const int64_t k = first + b;
        const double r = s.radiance[b];
        t.sum[k] += r;
        if (t.sumsq != nullptr) t.sumsq[k] += r * r;
        if (t.events != nullptr) {
            for (int64_t e = 0; e < kEventPlanes; ++e) {
                t.events[e * c.n_values + k] += s.event_radiance[e * s.plane_stride + b];
            }
        }
        if (t.orders != nullptr) {
            for (int64_t o = 0; o < c.order_slots; ++o) {
                t.orders[o * c.n_values + k] += s.order_radiance[o * s.plane_stride + b];
            }
        }
    }
}

// Radiance of the sky, or of the sun disk for a camera ray that sees it, for a path that escapes.
template <class Real>
VORN_HOT_INLINE VORN_HOST_DEVICE void add_environment(const BackwardLaunch& c, const PixelPath& path,
                                                      PixelSumsOf<Real> s) {
    if (path.depth == 0 && c.radiance_mode == kRadianceOptical && sees_sun_disk(path.direction, c.sun)) {
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double disk = sun_disk_radiance(c.scene.spectral_table, c.sun_offset, b);
            add_contribution(c, s, b, disk * s.throughput[b], kEventEnvironment, path.interactions);
        }
        return;
    }
    if (c.radiance_mode == kRadianceSifOnly) return;
    if (!above_horizon(path.direction)) return;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double value = sky_radiance(c.sky, c.scene.spectral_table, path.direction, b);
        add_contribution(c, s, b, value * s.throughput[b], kEventEnvironment, path.interactions);
    }
}

// Planck emission blended between a shaded and a sunlit temperature (weight w on the sunlit one),
// times the emissivity of each band: emissivity[b], or emissivity[0] for every band when `single`.
template <class Real>
VORN_HOST_DEVICE void add_blended_emission(const BackwardLaunch& c, float t_shaded, float t_sunlit, float w,
                                           const float* emissivity, bool single, int32_t interactions,
                                           PixelSumsOf<Real> s) {
    const TableView<float> wavelengths = c.band_wavelengths;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        // a band without a wavelength emits nothing
        if (b >= wavelengths.size) break;
        const float lambda = wavelengths.data[b];
        const double planck = (1.0f - w) * planck_radiance(lambda, t_shaded) + w * planck_radiance(lambda, t_sunlit);
        const double e = emissivity[single ? 0 : b];
        add_contribution(c, s, b, planck * e * s.throughput[b], kEventEmission, interactions);
    }
}

// Sun light that a surface or leaf (material frame `frame`, outgoing wo) scatters towards the path, through
// `transmittance`; nothing below kBackwardMinSunTransmittance or with the sun in the surface's plane.
template <class Real>
VORN_HOST_DEVICE void add_sun_light(const BackwardLaunch& c, const backend::SurfaceMaterial& material,
                                    const OrthonormalFrame& frame, Vec3 wo, bool back_face, float cos_sun,
                                    float transmittance, int event, int32_t interactions, PixelSumsOf<Real> s) {
    // a sun at or below the horizon lights nothing, as the forward source emits nothing then: below it lies
    // the ground of the world, which an untiled scene does not hold
    if (!above_horizon(c.sun) || !(transmittance > kBackwardMinSunTransmittance) || !(fabsf(cos_sun) > 0.0f)) return;
    const Vec3 wi_sun = to_local(frame, c.sun);
    const double weight = static_cast<double>(fabsf(cos_sun)) * transmittance;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double f = eval_material(material, b, wo, wi_sun, c.scene.spectral_table, c.n_bands, back_face, false);
        add_contribution(c, s, b, backward_sun_irradiance(c, b) * f * s.throughput[b] * weight, event, interactions);
    }
}

// Russian roulette on the largest of n band weights: false ends the path; a survivor's weights are
// divided by its survival probability.
template <class Real>
VORN_HOST_DEVICE bool band_russian_roulette(Real* band_weights, int32_t n, Pcg32& rng) {
    float q = 0.0f;
    for (int32_t b = 0; b < n; ++b) {
        const auto w = static_cast<float>(band_weights[b]);
        q = q < w ? w : q;
    }
    q = russian_roulette_survival(q, rng);
    if (q == 0.0f) return false;
    const Real scale = Real(1) / static_cast<Real>(q);
    for (int32_t b = 0; b < n; ++b) band_weights[b] *= scale;
    return true;
}

// Throughput update for a sampled direction, then Russian roulette from rr_depth on. False: the path ends.
template <class Real>
VORN_HOT_INLINE VORN_HOST_DEVICE bool update_throughput(const BackwardLaunch& c,
                                                        const backend::SurfaceMaterial& material, Vec3 wo, Vec3 wi,
                                                        float pdf, bool back_face, int32_t depth, Pcg32& rng,
                                                        PixelSumsOf<Real> s) {
    const bool thermal = c.radiance_mode == kRadianceThermal;
    const Real cos_over_pdf = static_cast<Real>(fabsf(wi.z)) / static_cast<Real>(pdf);
    bool alive = false;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        Real& t = s.throughput[b];
        t *= static_cast<Real>(
                 eval_material(material, b, wo, wi, c.scene.spectral_table, c.n_bands, back_face, thermal)) *
             cos_over_pdf;
        if (t > kBackwardMinThroughput) alive = true;
    }
    if (!alive) return false;
    return depth < c.rr_depth || band_russian_roulette(s.throughput, c.n_bands, rng);
}

// SIF of a surface hit on primitive g from the per-primitive spectra.
template <class Real>
VORN_HOST_DEVICE void add_primitive_sif(const BackwardLaunch& c, int32_t g, int32_t interactions, PixelSumsOf<Real> s) {
    const TableView<float> spectra = c.primitive_sif_spectra;
    const int64_t p = c.n_primitives;
    // spectra of another band count than the simulation's are ignored like absent ones
    if (spectra.size > 0 && c.n_sif_bands == c.n_bands && g >= 0 && g < p && spectra.size == p * c.n_bands) {
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double value = spectra.data[g + b * p];
            add_contribution(c, s, b, value * s.throughput[b], kEventEmission, interactions);
        }
    }
}

// The Planck temperatures of a leaf collision in thermal mode, from its medium material or the
// instance's Turbid thermal state, and the emissivity they are weighted with.
struct LeafThermalState {
    float t_sunlit = 0.0f;
    float t_shaded = 0.0f;
    float w = 0.0f;  // weight of the sunlit temperature
    const float* emissivity = nullptr;
    bool single = false;  // one emissivity for every band
};

VORN_HOST_DEVICE inline LeafThermalState leaf_thermal_state(const BackwardLaunch& c,
                                                            const backend::SurfaceMaterial& material,
                                                            int32_t instance) {
    LeafThermalState state;
    state.t_sunlit = material.params[2];
    state.t_shaded = material.params[2];
    if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
        state.t_sunlit = material.params[3];
        state.t_shaded = material.params[4];
        state.w = 0.5f;
    }
    state.emissivity = c.scene.spectral_table + material.spectral_offset;
    const InstanceThermalView& thermal = c.instance_thermal;
    const auto k = static_cast<int64_t>(instance);
    // an instance added after the state was set has none: a NaN emissivity where a device copy covers it
    if (instance >= 0 && instance < c.n_instances && k < thermal.count &&
        thermal.emissivity[k] == thermal.emissivity[k]) {
        state.t_sunlit = thermal.temperature_sunlit[k];
        state.t_shaded = thermal.temperature_shaded[k];
        state.w = thermal.sunlit_fraction[k];
        state.emissivity = &thermal.emissivity[k];
        state.single = true;
    }
    state.w = fminf(fmaxf(state.w, 0.0f), 1.0f);
    return state;
}

// Where a leaf collision in instance k falls in the instance's gridded SIF source fields.
struct SifFieldCell {
    bool located = false;  // the instance has fields with a grid
    int64_t bin = 0;       // orientation bin of the leaf normal
    int64_t cell = 0;      // spatial cell of the point
};

VORN_HOST_DEVICE inline int64_t sif_bin_of(float fraction, int64_t bins) {
    const float t = fmaxf(0.0f, truncf(fraction * static_cast<float>(bins)));
    const auto bin = static_cast<int64_t>(fminf(t, static_cast<float>(bins - 1)));
    return bin < bins - 1 ? bin : bins - 1;
}

VORN_HOST_DEVICE inline SifFieldCell sif_field_cell(const BackwardLaunch& c, int32_t k, Vec3 point, Vec3 leaf_normal) {
    SifFieldCell where;
    const InstanceSifFieldsView& f = c.instance_sif_fields;
    if (c.instance_sif_spectra.size == 0 || k < 0 || k >= c.n_instances) return where;
    const int64_t theta_bins = f.orientation_theta_bins;
    const int64_t phi_bins = f.orientation_phi_bins;
    const auto k3 = 3 * static_cast<int64_t>(k);
    where.located = f.spatial_spectra.size > 0 && f.orientation_spectra.size > 0 && f.spatial_cell_stride > 0 &&
                    theta_bins > 0 && phi_bins > 0 && k3 + 2 < f.grid_dims.size && k3 + 2 < f.bounds_min.size &&
                    k3 + 2 < f.bounds_max.size;
    // an instance added after the fields were set has a grid of no cells
    where.located = where.located && f.grid_dims.data[k3] > 0 && f.grid_dims.data[k3 + 1] > 0 &&
                    f.grid_dims.data[k3 + 2] > 0;
    if (!where.located) return where;
    const Vec3 up = leaf_normal.z < 0.0f ? -leaf_normal : leaf_normal;
    const float theta = acosf(fminf(fmaxf(fabsf(leaf_normal.z), 0.0f), 1.0f));
    float phi = atan2f(up.y, up.x);
    if (phi < 0.0f) phi += kTwoPi;
    where.bin = phi_bins * sif_bin_of(theta / kHalfPi, theta_bins) + sif_bin_of(phi / kTwoPi, phi_bins);
    int64_t index[3];
    const float p[3] = {point.x, point.y, point.z};
    for (int a = 0; a < 3; ++a) {
        const int64_t n = f.grid_dims.data[k3 + a];
        const float lo = f.bounds_min.data[k3 + a];
        const float hi = f.bounds_max.data[k3 + a];
        const float t = truncf((p[a] - lo) / fmaxf(hi - lo, 1e-8f) * static_cast<float>(n));
        const int64_t last = n - 1 > 0 ? n - 1 : 0;
        index[a] = static_cast<int64_t>(fminf(fmaxf(t, 0.0f), static_cast<float>(last)));
    }
    const int64_t gx = f.grid_dims.data[k3];
    const int64_t gy = f.grid_dims.data[k3 + 1];
    where.cell = gx * (gy * index[2] + index[1]) + index[0];
    return where;
}

VORN_HOST_DEVICE inline float sif_table_or_zero(TableView<float> table, int64_t i) {
    return i >= 0 && i < table.size ? table.data[i] : 0.0f;
}

// SIF of a leaf collision in instance k from the per-instance spectra, refined by the cell of the
// instance's gridded source fields; `direct_weight` scales the fields' directly lit part.
template <class Real>
VORN_HOST_DEVICE void add_instance_sif(const BackwardLaunch& c, int32_t k, const SifFieldCell& where,
                                       float direct_weight, int32_t interactions, PixelSumsOf<Real> s) {
    const TableView<float> spectra = c.instance_sif_spectra;
    if (spectra.size == 0 || k < 0 || k >= c.n_instances) return;
    const InstanceSifFieldsView& f = c.instance_sif_fields;
    const int64_t instances = c.n_instances;
    const int64_t bins = static_cast<int64_t>(f.orientation_theta_bins) * f.orientation_phi_bins;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const int64_t mi = b * instances + k;
        if (mi >= spectra.size) break;
        float v = spectra.data[mi];
        if (where.located) {
            const int64_t ci = mi * f.spatial_cell_stride + where.cell;
            if (f.joint_spectra.size == 0) {
                v = fmaxf(0.0f, sif_table_or_zero(f.spatial_spectra, ci) +
                                    sif_table_or_zero(f.orientation_spectra, mi * bins + where.bin) - v);
            } else {
                const int64_t j = ci * bins + where.bin;
                if (j < f.joint_spectra.size) {
                    v = f.joint_spectra.data[j];
                    if (j < f.direct_joint_spectra.size) {
                        v = fmaxf(0.0f, direct_weight * f.direct_joint_spectra.data[j] + v);
                    }
                }
            }
        }
        add_contribution(c, s, b, static_cast<double>(v) * s.throughput[b], kEventEmission, interactions);
    }
}

// Scattered direction at a leaf collision: a diffuse-transmitting leaf picks its lobe from the leaf's
// own optics averaged over the bands, other materials sample their own lobe.
VORN_HOST_DEVICE inline void sample_leaf_scattering(const BackwardLaunch& c, const backend::SurfaceMaterial& material,
                                                    bool back_face, Vec3 u3, Vec3& wi, float& pdf) {
    if (material.type == kMaterialDiffuseTransmitting) {
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const int64_t side = back_face ? 1 : 0;
            reflect += spectral_value(c.scene.spectral_table, material.spectral_offset, side, c.n_bands, b);
            transmit += spectral_value(c.scene.spectral_table, material.spectral_offset, 2, c.n_bands, b);
        }
        const float inv_n = 1.0f / static_cast<float>(c.n_bands);
        sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u3, wi, pdf);
    } else {
        sample_material(material, u3, wi, pdf);
    }
}

// ----- steps that trace rays, over the backend's ray query ------------------------------------------

// Seeds the generator of pass (sample) `pass` of pixel (x, y) and makes its camera ray, moved into the
// periodic tile. False: no ray, nothing is added.
template <class RayQuery>
VORN_HOST_DEVICE bool start_pixel_sample(const BackwardLaunch& c, const RayQuery& rays, int32_t x, int32_t y,
                                         int64_t pass, PixelPath& path) {
    // the pixel index wraps like the 32-bit integer it is, then widens with its sign
    const auto pixel = static_cast<int32_t>(static_cast<uint32_t>(x) +
                                            static_cast<uint32_t>(y) * static_cast<uint32_t>(c.sensor.width));
    path.rng = pixel_stream(pixel, pass);
    const float jitter_x = path.rng.next_float();
    const float jitter_y = path.rng.next_float();
    if (!generate_camera_ray(c.sensor, x, y, jitter_x, jitter_y, path.origin, path.direction)) return false;
    if (c.terrain_following && c.sensor.type == kSensorOrthographic) {
        apply_terrain_following(path.origin, path.direction, [&](Vec3 start) {
            const backend::HitRecord hit =
                rays.closest_hit(start, Vec3{0.0f, 0.0f, -1.0f}, kTransportNear, kTransportFar);
            TerrainProbe probe;
            probe.hit = hit.hit != 0;
            probe.t = hit.t;
            return probe;
        });
    }
    path.origin = enter_periodic_tile(c.scene.tiling, c.max_height, path.origin, path.direction);
    return true;
}

// Whether an optical surface hit takes sun light, which its sun ray then gates: a side facing the sun
// reflects it, a transmitting leaf lets it through from either side.
VORN_HOST_DEVICE inline bool takes_sun_light(const backend::SurfaceMaterial& material, float cos_sun) {
    return cos_sun > 0.0f || material.type == kMaterialDiffuseTransmitting;
}

// Whether the face of a surface hit that a thermal path sees can show the sunlit temperature, which its
// sun ray then gates; `cos_sun` is the cosine between the sun and the geometric normal turned to the
// path. Only the outside of a solid - a closed mesh, the ground (solid_instances) - seen on its front (the
// side its normal points to, the elements' top face) is shaded where that face turns from the sun. Seen
// on its back it is thin again: no solid is seen from inside. An open sheet is thin whatever its material,
// as is a transmitting leaf: its two faces share one temperature, sunlit when the sun reaches either.
VORN_HOST_DEVICE inline bool seen_face_can_be_sunlit(const backend::SurfaceMaterial& material, bool solid,
                                                     bool back_face, float cos_sun) {
    return cos_sun > 0.0f || back_face || !solid || material.type == kMaterialDiffuseTransmitting;
}

// Whether instance k is the outside of a solid (solid_instances, a byte per instance); an instance past
// the table is an open sheet.
VORN_HOST_DEVICE inline bool instance_solid(const TableView<uint8_t>& solid, int32_t k) {
    return solid.data != nullptr && k >= 0 && k < solid.size && solid.data[k] != 0;
}

VORN_HOST_DEVICE inline Vec3 sun_ray_origin(const BackwardLaunch& c, const backend::HitRecord& hit) {
    const Vec3 position = load_vec3(hit.position);
    return offset_hit_origin(position, load_vec3(hit.geometric_normal), c.sun, hit_reach(position, hit.t));
}

template <class RayQuery>
VORN_HOST_DEVICE bool sun_visible_from(const BackwardLaunch& c, const RayQuery& rays, Vec3 origin) {
    return !rays.occluded_periodic(origin, c.sun, kBackwardSunRayFar);
}

// Surface steps of a path at a hit that bounds no medium: emission, sun light, scattering. The sun's
// transmittance from a shadow-ray origin comes from `sun_transmittance`. False: the path ends.
template <class RayQuery, class Real, class SunTransmittance>
VORN_HOST_DEVICE bool surface_interaction(const BackwardLaunch& c, const RayQuery& rays, const backend::HitRecord& hit,
                                          PixelPath& path, PixelSumsOf<Real> s, SunTransmittance&& sun_transmittance) {
    path.interactions += 1;
    // mesh material ids are checked against the material table before tracing
    const backend::SurfaceMaterial& material = c.scene.materials[hit.material_id];
    const Vec3 position = load_vec3(hit.position);
    const Vec3 geometric = load_vec3(hit.geometric_normal);
    const bool back_face = hit.is_back_face != 0;
    const OrthonormalFrame frame = surface_frame(hit);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceSifOnly) {
        add_primitive_sif(c, hit.global_primitive_id, path.interactions, s);
    } else if (c.radiance_mode == kRadianceThermal) {
        const TableView<float> temperatures = c.primitive_temperatures;
        const int32_t g = hit.global_primitive_id;
        float temperature;
        if (primitive_override_set(temperatures.data, temperatures.size, g)) {
            temperature = temperatures.data[g];
        } else if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
            // a sun at or below the horizon lights nothing (the ground of the world blocks it, which a scene's
            // ground seen from below cannot); above it, a thin surface is sunlit when the sun reaches its side
            // facing the sun, from where the shadow ray starts
            const bool sunlit = above_horizon(c.sun) &&
                                seen_face_can_be_sunlit(material, instance_solid(c.solid_instances, hit.instance_id), back_face,
                                                        dot(geometric, c.sun)) &&
                                sun_visible_from(c, rays, sun_ray_origin(c, hit));
            temperature = sunlit ? material.params[3] : material.params[4];
        } else {
            temperature = material.params[2];
        }
        if (temperature > 0.0f) {
            add_blended_emission(c, temperature, temperature, 0.0f, c.scene.spectral_table + material.spectral_offset,
                                 false, path.interactions, s);
        }
    }

    if (c.radiance_mode == kRadianceOptical) {
        const float cos_sun = dot(surface_normal(hit), c.sun);
        if (takes_sun_light(material, cos_sun)) {
            const float transmittance = sun_transmittance(sun_ray_origin(c, hit));
            add_sun_light(c, material, frame, wo, back_face, cos_sun, transmittance, kEventSurface, path.interactions,
                          s);
        }
    }

    // the last scattering event a path may take: a next direction would go unused
    if (path.depth + 1 >= c.max_depth) return false;
    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, next_float3_reversed(path.rng), wi, pdf);
    if (!(pdf >= kBackwardMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = offset_hit_origin(position, geometric, path.direction, hit_reach(position, hit.t));
    path.depth += 1;
    return true;
}

// A path whose ray met no surface: it re-enters through the opposite wall of the periodic tile while
// crossings remain, else it gathers the environment and ends. Returns whether the path goes on.
template <class Real>
VORN_HOST_DEVICE bool continue_after_miss(const BackwardLaunch& c, PixelPath& path, PixelSumsOf<Real> s) {
    const backend::RepetitiveConfig& tiling = c.scene.tiling;
    if (path.periodic_crossings < tiling.num_repetitions) {
        const PeriodicExit exit = periodic_exit_distance(tiling, path.origin, path.direction);
        if (exit.axis >= 0) {
            path.origin = tile_reentry_origin(tiling, path.origin + exit.distance * path.direction, path.direction,
                                              exit.axis);
            path.periodic_crossings += 1;
            return true;
        }
    }
    add_environment(c, path, s);
    return false;
}

// The path of a sample in a scene without optical turbid media. `first` is the closest hit of the
// camera ray.
template <class RayQuery, class Real>
VORN_HOST_DEVICE void trace_pixel(const BackwardLaunch& c, const RayQuery& rays, PixelPath& path,
                                  const backend::HitRecord& first, PixelSumsOf<Real> s) {
    const auto sun_visibility = [&](Vec3 origin) { return sun_visible_from(c, rays, origin) ? 1.0f : 0.0f; };
    for (bool camera_ray = true; path.depth < c.max_depth; camera_ray = false) {
        const backend::HitRecord hit =
            camera_ray ? first : rays.closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
        if (hit.hit) {
            if (!surface_interaction(c, rays, hit, path, s, sun_visibility)) break;
            continue;
        }
        if (!continue_after_miss(c, path, s)) break;
    }
}

// ----- paths through optical turbid media ---------------------------------------------------------
// These steps read the media through the backend's TransportScene (core/transport_steps.h) and trace
// the path's own rays through its RayQuery. Emission of resident Turbid fields comes from `resident`:
// bool(instance, point, leaf normal, back_face, interactions, sums), true when it added the collision's
// emission (NoResidentEmission where the backend has no resident fields).

inline constexpr int kBackwardMaxBoundaryCrossings = 128;

struct NoResidentEmission {
    template <class Real>
    VORN_HOST_DEVICE bool operator()(int32_t, Vec3, Vec3, bool, int32_t, PixelSumsOf<Real>) const {
        return false;
    }
};

// Optical depth from `origin` towards the sun; tracked media are recorded only along the camera ray.
template <class TransportScene>
VORN_HOST_DEVICE MediumOpticalDepth sun_optical_depth(const BackwardLaunch& c, const TransportScene& view,
                                                      const MediaState& m, Vec3 origin, int32_t depth) {
    ActiveMediumList list = m.current;
    return medium_optical_depth(view, origin, c.sun, list, depth == 0 ? &m.tracked : nullptr);
}

// Sun transmittance, with the hotspot correction along the camera ray (depth 0).
template <class TransportScene>
VORN_HOST_DEVICE float sun_transmittance_through_media(const BackwardLaunch& c, const TransportScene& view,
                                                       const MediaState& m, Vec3 origin, const PixelPath& path) {
    const MediumOpticalDepth record = sun_optical_depth(c, view, m, origin, path.depth);
    if (path.depth == 0) {
        return hotspot_transmittance(c.scene.media, c.scene.media_count, record, m.tracked, c.sun, -path.direction);
    }
    return plain_transmittance(record);
}

// Emission of leaves in thermal mode: the medium material's temperatures, or the instance's Turbid
// thermal state when the scene holds one, blended by the sun's transmittance when they differ.
template <class TransportScene, class Real>
VORN_HOST_DEVICE void add_leaf_thermal_emission(const BackwardLaunch& c, const TransportScene& view,
                                                const backend::SurfaceMaterial& material, int32_t instance,
                                                const MediaState& m, Vec3 point, const PixelPath& path,
                                                PixelSumsOf<Real> s) {
    LeafThermalState state = leaf_thermal_state(c, material, instance);
    if (fabsf(state.t_sunlit - state.t_shaded) > 1e-6f) {
        // a sun at or below the horizon lights no leaf, as no surface
        state.w = above_horizon(c.sun) ? sun_transmittance_through_media(c, view, m, point, path) : 0.0f;
    }
    if (state.t_sunlit > 0.0f && state.t_shaded > 0.0f) {
        add_blended_emission(c, state.t_shaded, state.t_sunlit, state.w, state.emissivity, state.single,
                             path.interactions, s);
    }
}

// SIF of a leaf collision in instance k, with the directly lit part of its gridded fields weighted by
// the sun's hotspot transmittance along the camera ray.
template <class TransportScene, class Real>
VORN_HOST_DEVICE void add_leaf_sif(const BackwardLaunch& c, const TransportScene& view, int32_t k, const MediaState& m,
                                   Vec3 point, Vec3 leaf_normal, const PixelPath& path, PixelSumsOf<Real> s) {
    const SifFieldCell where = sif_field_cell(c, k, point, leaf_normal);
    float direct_weight = 0.0f;
    if (where.located && c.instance_sif_fields.direct_joint_spectra.size > 0) {
        const MediumOpticalDepth record = sun_optical_depth(c, view, m, point, path.depth);
        const float t = plain_transmittance(record);
        if (path.depth == 0 && !record.blocked) {
            direct_weight =
                hotspot_transmittance(c.scene.media, c.scene.media_count, record, m.tracked, c.sun, -path.direction) -
                t;
        }
    }
    add_instance_sif(c, k, where, direct_weight, path.interactions, s);
}

// A leaf collision at distance `distance` from the path's point. False: the path ends.
template <class TransportScene, class Real, class ResidentEmission>
VORN_HOST_DEVICE bool medium_collision(const BackwardLaunch& c, const TransportScene& view, float distance,
                                       MediaState& m, PixelPath& path, PixelSumsOf<Real> s,
                                       ResidentEmission&& resident) {
    const SceneTables& scene = c.scene;
    const Vec3 point = path.origin + (distance - m.lead) * path.direction;
    path.interactions += 1;
    if (path.depth == 0) track_camera_segment(m.tracked, m.current, distance);

    const float u = path.rng.next_float();
    if (!(active_medium_extinction(m.current, scene.media, scene.media_count, path.direction) > 0.0f)) return false;
    const int32_t slot = select_active_medium(m.current, scene.media, scene.media_count, path.direction, u);
    if (slot < 0) return false;
    const int32_t medium_id = m.current.medium_ids[slot];
    const int32_t instance = m.current.instance_ids[slot];
    const backend::OpticalTurbidMedium* found = medium_at(scene, medium_id);
    if (found == nullptr) return false;
    const backend::OpticalTurbidMedium& medium = *found;
    const backend::SurfaceMaterial* leaf_material = material_at(scene, medium.material_id);
    if (leaf_material == nullptr) return false;
    const backend::SurfaceMaterial& material = *leaf_material;

    const Vec3 leaf_normal = sample_leaf_normal_projected(medium, path.direction, path.rng);
    const bool back_face = dot(leaf_normal, -path.direction) < 0.0f;
    const OrthonormalFrame frame = make_onb(back_face ? -leaf_normal : leaf_normal);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceOptical) {
        const Vec3 wi_sun = to_local(frame, c.sun);
        const float cos_sun = fabsf(wi_sun.z);
        if (cos_sun > 0.0f) {
            // from the collision point itself: no surface lies there to step off
            const float transmittance = sun_transmittance_through_media(c, view, m, point, path);
            add_sun_light(c, material, frame, wo, back_face, cos_sun, transmittance, kEventMedium, path.interactions,
                          s);
        }
    } else if (c.radiance_mode == kRadianceThermal) {
        if (!resident(instance, point, leaf_normal, back_face, path.interactions, s)) {
            add_leaf_thermal_emission(c, view, material, instance, m, point, path, s);
        }
    } else if (c.radiance_mode == kRadianceSifOnly) {
        if (!resident(instance, point, leaf_normal, back_face, path.interactions, s)) {
            add_leaf_sif(c, view, instance, m, point, leaf_normal, path, s);
        }
    }

    const Vec3 u3 = next_float3_reversed(path.rng);
    Vec3 wi;
    float pdf = 0.0f;
    sample_leaf_scattering(c, material, back_face, u3, wi, pdf);
    if (!(pdf >= kBackwardMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = point;
    m.lead = 0.0f;
    path.depth += 1;
    return true;
}

// Re-entry through the opposite tile wall. False: the tracked list overflowed and the path ends.
template <class TransportScene>
VORN_HOST_DEVICE bool cross_tile(const BackwardLaunch& c, const TransportScene& view, const PeriodicExit& exit,
                                 MediaState& m, PixelPath& path) {
    const Vec3 d = path.direction;
    reenter_tile(c.scene.tiling, exit, d, path.origin, m.lead);
    m.current = collect_enclosing_media(view, path.origin, d);
    if (path.depth == 0) {
        for (int32_t i = 0; i < m.current.count; ++i) {
            if (!track_medium(m.tracked, m.current.medium_ids[i], m.current.instance_ids[i])) return false;
        }
    }
    path.periodic_crossings += 1;
    return true;
}

// The path of a sample in a scene with at least one optical turbid medium. `first` is the closest hit of
// the camera ray, which is also the first ray of the probe for the media around the camera.
template <class RayQuery, class TransportScene, class Real, class ResidentEmission>
VORN_HOST_DEVICE void trace_pixel_media(const BackwardLaunch& c, const RayQuery& rays, const TransportScene& view,
                                        PixelPath& path, const backend::HitRecord& first, PixelSumsOf<Real> s,
                                        ResidentEmission&& resident) {
    const SceneTables& scene = c.scene;
    MediaState m;
    {
        EnclosingMediaProbe probe = enclosing_media_probe(path.origin);
        bool done = take_enclosing_media_hit(probe, view, first, path.direction);
        while (!done) done = take_enclosing_media_hit(probe, view, view.closest(probe.origin, path.direction),
                                                       path.direction);
        m.current = probe.list;
    }
    m.tracked = m.current;
    const auto sun_through_media = [&](Vec3 origin) {
        return sun_transmittance_through_media(c, view, m, origin, path);
    };

    for (bool camera_ray = true; path.depth < c.max_depth; camera_ray = false) {
        const backend::HitRecord hit =
            camera_ray ? first : rays.closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
        const PeriodicExit exit = periodic_exit_distance(scene.tiling, path.origin, path.direction);
        const bool boundary_hit = hit.hit && boundary_medium(scene, hit.material_id) >= 0;
        const TransportStep next = next_transport_step(scene.tiling.num_repetitions, path.periodic_crossings,
                                                       hit.hit != 0, hit.t, boundary_hit, exit);

        if (m.current.count > 0) {
            const float u = path.rng.next_float();  // drawn even when no collision follows
            const float sigma = active_medium_extinction(m.current, scene.media, scene.media_count, path.direction);
            if (sigma > 0.0f) {
                const float free_path = free_path_length(u, sigma);
                if (free_path < next.distance + m.lead) {
                    if (!medium_collision(c, view, free_path, m, path, s, resident)) break;
                    continue;
                }
            }
        }

        if (path.depth == 0 && (hit.hit || next.cross_tile)) {
            track_camera_segment(m.tracked, m.current, next.distance + m.lead);
        }

        if (next.cross_tile) {
            if (!cross_tile(c, view, exit, m, path)) break;
            continue;
        }
        if (!hit.hit) {
            add_environment(c, path, s);
            break;
        }

        const int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium < 0) {
            if (!surface_interaction(c, rays, hit, path, s, sun_through_media)) break;
            m.lead = 0.0f;
            continue;
        }
        if (++m.boundary_crossings > kBackwardMaxBoundaryCrossings) break;
        if (path.depth == 0 && find_active_medium(m.current, medium, hit.instance_id) < 0 &&
            !track_medium(m.tracked, medium, hit.instance_id)) {
            break;
        }
        if (!toggle_active_medium(m.current, medium, hit.instance_id)) break;
        path.origin = load_vec3(hit.position) + kPastSurface * path.direction;
        m.lead = kPastSurface;
    }
}

}  // namespace vorn::core
