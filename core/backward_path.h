#pragma once
// The backward (camera) tracer's sample of one pixel as every backend sees it: the launch record it
// reads (BackwardLaunch: the scene's tables, the sensor, sky and sun, the run's settings and the tallies,
// as pointers and counts), the changing state of one path, and the steps that trace no ray, over the
// sample's sums as raw spans (PixelSums). The steps that trace rays take the backend's ray query (the
// RayQuery of core/scene_tables.h). Radiance sums are double; the spectral tables are float.
#include <math.h>
#include <stdint.h>

#include "core/materials.h"
#include "core/medium_transport.h"
#include "core/planck.h"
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
    TableView<float> primitive_temperatures;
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
};

// The sums of one sample in the worker's storage: throughput and radiance hold n_bands values,
// event_radiance kEventPlanes x n_bands (only with the event AOV), order_radiance order_slots x n_bands
// (only with scattering orders).
struct PixelSums {
    double* throughput = nullptr;
    double* radiance = nullptr;
    double* event_radiance = nullptr;
    double* order_radiance = nullptr;
};

inline constexpr float kBackwardMinPdf = 1e-8f;
inline constexpr float kBackwardMinSunTransmittance = 1e-8f;
inline constexpr float kBackwardSunRayFar = 1e16f;
inline constexpr double kBackwardMinThroughput = static_cast<double>(1e-6f);

VORN_HOST_DEVICE inline void start_pixel_sums(const BackwardLaunch& c, PixelSums s) {
    const int64_t bands = c.n_bands;
    for (int64_t b = 0; b < bands; ++b) {
        s.throughput[b] = 1.0;
        s.radiance[b] = 0.0;
    }
    if (c.event_aov) {
        for (int64_t i = 0; i < kEventPlanes * bands; ++i) s.event_radiance[i] = 0.0;
    }
    for (int64_t i = 0; i < c.order_slots * bands; ++i) s.order_radiance[i] = 0.0;
}

VORN_HOST_DEVICE inline double backward_sun_irradiance(const BackwardLaunch& c, int32_t band) {
    return static_cast<double>(c.scene.spectral_table[static_cast<int64_t>(c.sun_offset) + band]);
}

VORN_HOST_DEVICE inline void add_contribution(const BackwardLaunch& c, PixelSums s, int32_t band, double value,
                                              int event, int32_t interactions) {
    s.radiance[band] += value;
    if (c.event_aov) s.event_radiance[static_cast<int64_t>(event) * c.n_bands + band] += value;
    if (c.order_slots > 0) {
        const int64_t last = c.order_slots - 1;
        const int64_t slot = interactions < last ? interactions : last;
        s.order_radiance[slot * c.n_bands + band] += value;
    }
}

// Adds the sample's sums into the tallies of pixel (x, y).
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
            for (int64_t e = 0; e < kEventPlanes; ++e) t.events[e * c.n_values + k] += s.event_radiance[e * bands + b];
        }
        if (t.orders != nullptr) {
            for (int64_t o = 0; o < c.order_slots; ++o) t.orders[o * c.n_values + k] += s.order_radiance[o * bands + b];
        }
    }
}

// Radiance of the sky, or of the sun disk for a camera ray that sees it, for a path that escapes.
VORN_HOST_DEVICE inline void add_environment(const BackwardLaunch& c, const PixelPath& path, PixelSums s) {
    if (path.depth == 0 && c.radiance_mode == kRadianceOptical && sees_sun_disk(path.direction, c.sun)) {
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double disk = sun_disk_radiance(c.scene.spectral_table, c.sun_offset, b);
            add_contribution(c, s, b, disk * s.throughput[b], kEventEnvironment, path.interactions);
        }
        return;
    }
    if (c.radiance_mode == kRadianceSifOnly) return;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double value = sky_radiance(c.sky, c.scene.spectral_table, path.direction, b);
        add_contribution(c, s, b, value * s.throughput[b], kEventEnvironment, path.interactions);
    }
}

// Planck emission blended between a shaded and a sunlit temperature (weight w on the sunlit one),
// times the emissivity of each band: emissivity[b], or emissivity[0] for every band when `single`.
VORN_HOST_DEVICE inline void add_blended_emission(const BackwardLaunch& c, float t_shaded, float t_sunlit, float w,
                                                  const float* emissivity, bool single, int32_t interactions,
                                                  PixelSums s) {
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

// Russian roulette on the largest of n band weights: false ends the path; a survivor's weights are
// divided by its survival probability.
VORN_HOST_DEVICE inline bool band_russian_roulette(double* band_weights, int32_t n, Pcg32& rng) {
    float q = 0.0f;
    for (int32_t b = 0; b < n; ++b) {
        const auto w = static_cast<float>(band_weights[b]);
        q = q < w ? w : q;
    }
    q = russian_roulette_survival(q, rng);
    if (q == 0.0f) return false;
    const double scale = 1.0 / static_cast<double>(q);
    for (int32_t b = 0; b < n; ++b) band_weights[b] *= scale;
    return true;
}

// Throughput update for a sampled direction, then Russian roulette from rr_depth on. False: the path ends.
VORN_HOST_DEVICE inline bool update_throughput(const BackwardLaunch& c, const backend::SurfaceMaterial& material,
                                               Vec3 wo, Vec3 wi, float pdf, bool back_face, int32_t depth, Pcg32& rng,
                                               PixelSums s) {
    const bool thermal = c.radiance_mode == kRadianceThermal;
    const double cos_over_pdf = static_cast<double>(fabsf(wi.z)) / static_cast<double>(pdf);
    bool alive = false;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        double& t = s.throughput[b];
        t *= static_cast<double>(
                 eval_material(material, b, wo, wi, c.scene.spectral_table, c.n_bands, back_face, thermal)) *
             cos_over_pdf;
        if (t > kBackwardMinThroughput) alive = true;
    }
    if (!alive) return false;
    return depth < c.rr_depth || band_russian_roulette(s.throughput, c.n_bands, rng);
}

// SIF of a surface hit on primitive g from the per-primitive spectra.
VORN_HOST_DEVICE inline void add_primitive_sif(const BackwardLaunch& c, int32_t g, int32_t interactions, PixelSums s) {
    const TableView<float> spectra = c.primitive_sif_spectra;
    const int64_t p = c.n_primitives;
    // spectra set before the geometry changed no longer match it and are ignored like absent ones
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
    if (instance >= 0 && instance < c.n_instances && k < thermal.count) {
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
    // fields set for fewer instances than the scene now holds have no grid for the later ones
    where.located = f.spatial_spectra.size > 0 && f.orientation_spectra.size > 0 && f.spatial_cell_stride > 0 &&
                    theta_bins > 0 && phi_bins > 0 && k3 + 2 < f.grid_dims.size && k3 + 2 < f.bounds_min.size &&
                    k3 + 2 < f.bounds_max.size;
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
VORN_HOST_DEVICE inline void add_instance_sif(const BackwardLaunch& c, int32_t k, const SifFieldCell& where,
                                              float direct_weight, int32_t interactions, PixelSums s) {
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

template <class RayQuery>
VORN_HOST_DEVICE bool sun_visible_from(const BackwardLaunch& c, const RayQuery& rays, Vec3 origin) {
    return !rays.occluded_periodic(origin, c.sun, kBackwardSunRayFar);
}

// Surface steps of a path at a hit that bounds no medium: emission, sun light, scattering. The sun's
// transmittance from a shadow-ray origin comes from `sun_transmittance`. False: the path ends.
template <class RayQuery, class SunTransmittance>
VORN_HOST_DEVICE bool surface_interaction(const BackwardLaunch& c, const RayQuery& rays, const backend::HitRecord& hit,
                                          PixelPath& path, PixelSums s, SunTransmittance&& sun_transmittance) {
    path.interactions += 1;
    // mesh material ids are checked against the material table before tracing
    const backend::SurfaceMaterial& material = c.scene.materials[hit.material_id];
    const Vec3 n = load_vec3(hit.normal);
    const Vec3 position = load_vec3(hit.position);
    const Vec3 geometric = load_vec3(hit.geometric_normal);
    const bool back_face = hit.is_back_face != 0;
    const OrthonormalFrame frame = make_onb(n);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceSifOnly) {
        add_primitive_sif(c, hit.global_primitive_id, path.interactions, s);
    } else if (c.radiance_mode == kRadianceThermal) {
        const TableView<float> temperatures = c.primitive_temperatures;
        const int32_t g = hit.global_primitive_id;
        float temperature;
        if (g >= 0 && g < c.n_primitives && temperatures.size == c.n_primitives) {
            temperature = temperatures.data[g];
        } else if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
            const bool sunlit = sun_visible_from(c, rays, offset_ray_origin(position, geometric, c.sun));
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
        const float cos_sun = dot(n, c.sun);
        if (cos_sun > 0.0f || material.type == kMaterialDiffuseTransmitting) {
            const float transmittance = sun_transmittance(offset_ray_origin(position, geometric, c.sun));
            if (transmittance > kBackwardMinSunTransmittance && fabsf(cos_sun) > 0.0f) {
                const Vec3 wi_sun = to_local(frame, c.sun);
                const double weight = static_cast<double>(fabsf(cos_sun)) * transmittance;
                for (int32_t b = 0; b < c.n_bands; ++b) {
                    const double f =
                        eval_material(material, b, wo, wi_sun, c.scene.spectral_table, c.n_bands, back_face, false);
                    add_contribution(c, s, b, backward_sun_irradiance(c, b) * f * s.throughput[b] * weight,
                                     kEventSurface, path.interactions);
                }
            }
        }
    }

    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, next_float3_reversed(path.rng), wi, pdf);
    if (!(pdf >= kBackwardMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = offset_ray_origin(position, geometric, path.direction);
    path.depth += 1;
    return true;
}

// The path of a sample in a scene without optical turbid media. `first` is the closest hit of the
// camera ray.
template <class RayQuery>
VORN_HOST_DEVICE void trace_pixel(const BackwardLaunch& c, const RayQuery& rays, PixelPath& path,
                                  const backend::HitRecord& first, PixelSums s) {
    const backend::RepetitiveConfig& tiling = c.scene.tiling;
    const auto sun_visibility = [&](Vec3 origin) { return sun_visible_from(c, rays, origin) ? 1.0f : 0.0f; };
    for (bool camera_ray = true; path.depth < c.max_depth; camera_ray = false) {
        const backend::HitRecord hit =
            camera_ray ? first : rays.closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
        if (hit.hit) {
            if (!surface_interaction(c, rays, hit, path, s, sun_visibility)) break;
            continue;
        }
        if (path.periodic_crossings < tiling.num_repetitions) {
            const PeriodicExit exit = periodic_exit_distance(tiling, path.origin, path.direction);
            if (exit.axis >= 0) {
                path.origin = wrap_to_opposite_wall(tiling, path.origin + exit.distance * path.direction,
                                                    path.direction, exit.axis);
                path.periodic_crossings += 1;
                continue;
            }
        }
        add_environment(c, path, s);
        break;
    }
}

}  // namespace vorn::core
