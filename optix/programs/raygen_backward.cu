// Backward (camera) path tracing, one launch index per pixel of a row tile: every sample of the launch is
// a camera ray followed through surfaces and, for __raygen__backward_turbid, optical turbid media,
// gathering sun light by next-event estimation, sky and sun-disk radiance where it escapes, and thermal or
// SIF emission, per band, as the CPU tracer does with the same shared steps of core/. A pixel belongs to
// one launch index, so its tallies need no atomics: the film receives each sample's radiance / spp, the
// diagnostic sums the raw values and their squares, the event and order tallies their sums.
//
// Per path and band: throughput in "tp", radiance in "rad" (the path's slot of the launch). The host has
// checked materials, spectra, sky and thermal wavelengths against the table, and written stale
// overrides as absent; observation fields of resident Turbid fields are not read (this scene block never
// carries one).
#include "core/camera.h"
#include "core/materials.h"
#include "core/planck.h"
#include "core/random_streams.h"
#include "core/sampling.h"
#include "core/sky.h"
#include "core/transport_steps.h"
#include "optix/programs/device_scene.h"

using namespace vorn;
using namespace vorn::optix::device;
using core::ActiveMediumList;
using core::MediumOpticalDepth;
using core::OrthonormalFrame;
using core::Pcg32;

namespace {

constexpr unsigned int kRadianceMiss = 0;
constexpr unsigned int kShadowMiss = 1;
constexpr float kMinPdf = 1e-8f;
constexpr float kMinThroughput = 1e-6f;
constexpr float kMinSunTransmittance = 1e-8f;
constexpr float kSunRayFar = 1e16f;
constexpr int kMaxBoundaryCrossings = 128;
constexpr int kEventSurface = 0;
constexpr int kEventMedium = 1;
constexpr int kEventEnvironment = 2;
constexpr int kEventEmission = 3;
constexpr uint8_t kRadianceOptical = 0;
constexpr uint8_t kRadianceThermal = 1;
constexpr uint8_t kRadianceSifOnly = 2;

// One pixel of the launch with its path scratch and tally offset.
struct Pixel {
    int32_t x = 0;
    int32_t row = 0;
    int64_t first = 0;  // (row W + x) B
    float* tp = nullptr;
    float* rad = nullptr;
};

struct Path {
    Vec3 origin;
    Vec3 direction;
    Pcg32 rng;
    int32_t depth = 0;         // scattering events; bounds the path and gates roulette and hotspot
    int32_t interactions = 0;  // surface hits and medium collisions; selects the scattering-order slot
    int32_t crossings = 0;     // periodic tile crossings
};

struct MediaState {
    ActiveMediumList current;  // media containing the path point
    ActiveMediumList tracked;  // media met along the camera ray, with the length travelled in each
    int32_t boundary_crossings = 0;
};

__device__ const optix::SceneBlock& scene() { return launch().scene; }
__device__ int32_t bands() { return launch().n_bands; }
// Without an uploaded emitter the sun is the default one the CPU tracers see: no direction, offset 0,
// so no surface or leaf faces it and no ray sees its disk.
__device__ Vec3 sun_direction() {
    return scene().emitter != nullptr ? core::load_vec3(scene().emitter->direction) : Vec3{0.0f, 0.0f, 0.0f};
}
__device__ int32_t sun_offset() { return scene().emitter != nullptr ? scene().emitter->spectral_offset : 0; }
__device__ const float* table() { return scene().spectral_params; }
__device__ PathScene tracer() { return PathScene(kRadianceMiss, kShadowMiss); }

__device__ void add_contribution(const Pixel& px, int32_t band, double value, int event, int32_t interactions) {
    const optix::LaunchParams& lp = launch();
    px.rad[band] += static_cast<float>(value);
    const int64_t values = static_cast<int64_t>(lp.width) * lp.height * lp.n_bands;
    if (lp.aov != nullptr) lp.aov[event * values + px.first + band] += value;
    if (lp.order_tally != nullptr) {
        const int64_t slot = interactions < lp.order_slots - 1 ? interactions : lp.order_slots - 1;
        lp.order_tally[slot * values + px.first + band] += value;
    }
}

// Whether nothing lies towards the sun within kSunRayFar, through the periodic tiles as well.
__device__ bool sun_visible_from(Vec3 origin) { return !tracer().occluded_periodic(origin, sun_direction(), kSunRayFar); }

// Seeds the generator, makes the camera ray and resets the scratch. False: no ray, nothing is added.
__device__ bool start_sample(const Pixel& px, int32_t sample, Path& path) {
    const optix::SceneBlock& b = scene();
    // the pixel index wraps like the 32-bit integer it is, then widens with its sign
    const auto pixel = static_cast<int32_t>(static_cast<uint32_t>(px.x) +
                                            static_cast<uint32_t>(px.row) * static_cast<uint32_t>(b.sensor.width));
    path = Path{};
    path.rng = core::pixel_stream(pixel, sample);
    const float jitter_x = path.rng.next_float();
    const float jitter_y = path.rng.next_float();
    if (!core::generate_camera_ray(b.sensor, px.x, px.row, jitter_x, jitter_y, path.origin, path.direction)) return false;
    if (b.terrain_following && b.sensor.type == core::kSensorOrthographic) {
        core::apply_terrain_following(path.origin, path.direction, [](Vec3 start) {
            const HitRecord hit = tracer().closest(start, Vec3{0.0f, 0.0f, -1.0f});
            core::TerrainProbe probe;
            probe.hit = hit.hit != 0;
            probe.t = hit.t;
            return probe;
        });
    }
    for (int32_t band = 0; band < bands(); ++band) {
        px.tp[band] = 1.0f;
        px.rad[band] = 0.0f;
    }
    backend::RepetitiveConfig tiling = tracer().tiling();
    path.origin = core::enter_periodic_tile(tiling, b.scene_max_z, path.origin, path.direction);
    return true;
}

__device__ void finish_sample(const Pixel& px) {
    const optix::LaunchParams& lp = launch();
    const float per_sample = 1.0f / static_cast<float>(lp.spp);
    for (int32_t band = 0; band < lp.n_bands; ++band) {
        const int64_t k = px.first + band;
        const double r = px.rad[band];
        lp.film[k] += static_cast<float>(r) * per_sample;
        if (lp.diag_sum != nullptr) lp.diag_sum[k] += r;
        if (lp.diag_sumsq != nullptr) lp.diag_sumsq[k] += r * r;
    }
}

__device__ void add_environment(const Pixel& px, const Path& path) {
    const optix::SceneBlock& b = scene();
    const Vec3 sun = sun_direction();
    if (path.depth == 0 && b.radiance_mode == kRadianceOptical && core::sees_sun_disk(path.direction, sun)) {
        for (int32_t band = 0; band < bands(); ++band) {
            const double disk = core::sun_disk_radiance(table(), sun_offset(), band);
            add_contribution(px, band, disk * px.tp[band], kEventEnvironment, path.interactions);
        }
        return;
    }
    if (b.radiance_mode == kRadianceSifOnly || table() == nullptr) return;
    for (int32_t band = 0; band < bands(); ++band) {
        const double value =
            core::sky_radiance(b.sky_spectral_offset, b.directional_sky_offset, b.hw_sky_offset,
                               core::load_vec3(b.hw_sun_direction), table(), path.direction, band);
        add_contribution(px, band, value * px.tp[band], kEventEnvironment, path.interactions);
    }
}

// Planck emission blended between a shaded and a sunlit temperature (weight w on the sunlit one), times
// the emissivity of each band: emissivity[b], or emissivity[0] for every band when `single`.
__device__ void add_blended_emission(const Pixel& px, float t_shaded, float t_sunlit, float w, const float* emissivity,
                                     bool single, int32_t interactions) {
    const float* wavelengths = scene().band_wavelengths;
    if (wavelengths == nullptr) return;
    for (int32_t band = 0; band < bands(); ++band) {
        const float lambda = wavelengths[band];
        const double planck =
            (1.0f - w) * core::planck_radiance(lambda, t_shaded) + w * core::planck_radiance(lambda, t_sunlit);
        const double e = emissivity[single ? 0 : band];
        add_contribution(px, band, planck * e * px.tp[band], kEventEmission, interactions);
    }
}

// Throughput update for a sampled direction, then Russian roulette from rr_depth on. False: the path ends.
__device__ bool update_throughput(const Pixel& px, const backend::SurfaceMaterial& material, Vec3 wo, Vec3 wi,
                                  float pdf, bool back_face, Path& path) {
    const bool thermal = scene().radiance_mode == kRadianceThermal;
    const float cos_over_pdf = fabsf(wi.z) / pdf;
    bool alive = false;
    float largest = 0.0f;
    for (int32_t band = 0; band < bands(); ++band) {
        px.tp[band] *= core::eval_material(material, band, wo, wi, table(), bands(), back_face, thermal) * cos_over_pdf;
        if (px.tp[band] > kMinThroughput) alive = true;
        largest = fmaxf(largest, px.tp[band]);
    }
    if (!alive) return false;
    if (path.depth < launch().rr_depth) return true;
    const float q = core::russian_roulette_survival(largest, path.rng);
    if (q == 0.0f) return false;
    for (int32_t band = 0; band < bands(); ++band) px.tp[band] /= q;
    return true;
}

// Surface steps of a path at a hit that bounds no medium: emission, sun light, scattering. The sun's
// transmittance from a shadow-ray origin comes from `sun_transmittance`. False: the path ends.
template <class SunTransmittance>
__device__ bool surface_interaction(const Pixel& px, const HitRecord& hit, Path& path,
                                    SunTransmittance&& sun_transmittance) {
    const optix::SceneBlock& b = scene();
    path.interactions += 1;
    const backend::SurfaceMaterial& material = b.materials[hit.material_id];
    const Vec3 n = core::load_vec3(hit.normal);
    const Vec3 position = core::load_vec3(hit.position);
    const Vec3 geometric = core::load_vec3(hit.geometric_normal);
    const bool back_face = hit.is_back_face != 0;
    const OrthonormalFrame frame = core::make_onb(n);
    const Vec3 wo = core::to_local(frame, -path.direction);
    const Vec3 sun = sun_direction();
    const int32_t g = hit.global_primitive_id;

    if (b.radiance_mode == kRadianceSifOnly) {
        const int64_t p = b.n_primitives;
        if (b.primitive_sif_spectra != nullptr && b.n_sif_bands == bands() && g >= 0 && g < p) {
            for (int32_t band = 0; band < bands(); ++band) {
                const double value = b.primitive_sif_spectra[g + band * p];
                add_contribution(px, band, value * px.tp[band], kEventEmission, path.interactions);
            }
        }
    } else if (b.radiance_mode == kRadianceThermal) {
        float temperature;
        if (b.primitive_temperatures != nullptr && g >= 0 && g < b.n_primitives) {
            temperature = b.primitive_temperatures[g];
        } else if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
            const bool sunlit = sun_visible_from(core::offset_ray_origin(position, geometric, sun));
            temperature = sunlit ? material.params[3] : material.params[4];
        } else {
            temperature = material.params[2];
        }
        if (temperature > 0.0f) {
            add_blended_emission(px, temperature, temperature, 0.0f, table() + material.spectral_offset, false,
                                 path.interactions);
        }
    }

    if (b.radiance_mode == kRadianceOptical) {
        const float cos_sun = core::dot(n, sun);
        if (cos_sun > 0.0f || material.type == core::kMaterialDiffuseTransmitting) {
            const float transmittance = sun_transmittance(core::offset_ray_origin(position, geometric, sun));
            if (transmittance > kMinSunTransmittance && fabsf(cos_sun) > 0.0f) {
                const Vec3 wi_sun = core::to_local(frame, sun);
                const double weight = static_cast<double>(fabsf(cos_sun)) * transmittance;
                for (int32_t band = 0; band < bands(); ++band) {
                    const double f = core::eval_material(material, band, wo, wi_sun, table(), bands(), back_face, false);
                    const double e = table()[static_cast<int64_t>(sun_offset()) + band];
                    add_contribution(px, band, e * f * px.tp[band] * weight, kEventSurface, path.interactions);
                }
            }
        }
    }

    Vec3 wi;
    float pdf = 0.0f;
    core::sample_material(material, core::next_float3_reversed(path.rng), wi, pdf);
    if (!(pdf >= kMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(px, material, wo, wi, pdf, back_face, path)) return false;
    path.direction = core::normalize(core::to_world(frame, wi));
    path.origin = core::offset_ray_origin(position, geometric, path.direction);
    path.depth += 1;
    return true;
}

// ----- paths through optical turbid media -------------------------------------------------------------

// Optical depth from `origin` towards the sun; tracked media are recorded only along the camera ray.
__device__ MediumOpticalDepth sun_optical_depth(const MediaState& m, Vec3 origin, int32_t depth) {
    ActiveMediumList list = m.current;
    return core::medium_optical_depth(tracer(), origin, sun_direction(), list, depth == 0 ? &m.tracked : nullptr);
}

// Sun transmittance, with the hotspot correction along the camera ray (depth 0).
__device__ float sun_transmittance_through_media(const MediaState& m, Vec3 origin, const Path& path) {
    const MediumOpticalDepth record = sun_optical_depth(m, origin, path.depth);
    if (path.depth == 0) {
        return core::hotspot_transmittance(scene().optical_turbid_media, scene().num_optical_turbid_media, record,
                                           m.tracked, sun_direction(), -path.direction);
    }
    return core::plain_transmittance(record);
}

// Emission of leaves in thermal mode: the medium material's temperatures, or the instance's Turbid thermal
// state when the scene holds one, blended by the sun's transmittance when they differ.
__device__ void add_leaf_thermal_emission(const Pixel& px, const backend::SurfaceMaterial& material, int32_t instance,
                                          const MediaState& m, Vec3 point, const Path& path) {
    const optix::SceneBlock& b = scene();
    float t_sunlit = material.params[2];
    float t_shaded = material.params[2];
    float w = 0.0f;
    if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
        t_sunlit = material.params[3];
        t_shaded = material.params[4];
        w = 0.5f;
    }
    const float* emissivity = table() + material.spectral_offset;
    bool single = false;
    if (instance >= 0 && instance < static_cast<int32_t>(b.num_instances) &&
        b.instance_turbid_sunlit_temperature != nullptr) {
        t_sunlit = b.instance_turbid_sunlit_temperature[instance];
        t_shaded = b.instance_turbid_shaded_temperature[instance];
        w = b.instance_turbid_sunlit_fraction[instance];
        emissivity = b.instance_turbid_emissivity + instance;
        single = true;
    }
    w = fminf(fmaxf(w, 0.0f), 1.0f);
    if (fabsf(t_sunlit - t_shaded) > 1e-6f) {
        w = sun_transmittance_through_media(m, point + core::kPastSurface * sun_direction(), path);
    }
    if (t_sunlit > 0.0f && t_shaded > 0.0f) add_blended_emission(px, t_shaded, t_sunlit, w, emissivity, single, path.interactions);
}

__device__ int64_t sif_bin(float fraction, int64_t bins) {
    const float t = fmaxf(0.0f, truncf(fraction * static_cast<float>(bins)));
    const int64_t bin = static_cast<int64_t>(fminf(t, static_cast<float>(bins - 1)));
    return bin < bins - 1 ? bin : bins - 1;
}

// SIF of a leaf collision in instance k from the per-instance spectra, refined by the instance's gridded
// source fields when the scene holds them.
__device__ void add_instance_sif(const Pixel& px, int32_t k, const MediaState& m, Vec3 point, Vec3 leaf_normal,
                                 const Path& path) {
    const optix::SceneBlock& b = scene();
    const int64_t instances = b.num_instances;
    if (b.instance_sif_spectra == nullptr || k < 0 || k >= instances) return;
    const int64_t stride = b.spatial_cell_stride;
    const int64_t theta_bins = b.orientation_theta_bins;
    const int64_t phi_bins = b.orientation_phi_bins;
    const int64_t sif_bands = b.n_sif_bands;
    const bool located = b.instance_sif_spatial != nullptr && b.instance_sif_orientation != nullptr && stride > 0 &&
                         theta_bins > 0 && phi_bins > 0 && b.instance_sif_grid_dims != nullptr;
    int64_t bin = 0;
    int64_t cell = 0;
    if (located) {
        const Vec3 up = leaf_normal.z < 0.0f ? -leaf_normal : leaf_normal;
        const float theta = acosf(fminf(fmaxf(fabsf(leaf_normal.z), 0.0f), 1.0f));
        float phi = atan2f(up.y, up.x);
        if (phi < 0.0f) phi += core::kTwoPi;
        bin = phi_bins * sif_bin(theta / core::kHalfPi, theta_bins) + sif_bin(phi / core::kTwoPi, phi_bins);
        const int64_t k3 = 3 * static_cast<int64_t>(k);
        int64_t index[3];
        const float p[3] = {point.x, point.y, point.z};
        for (int a = 0; a < 3; ++a) {
            const int64_t n = b.instance_sif_grid_dims[k3 + a];
            const float lo = b.instance_sif_bounds_min[k3 + a];
            const float hi = b.instance_sif_bounds_max[k3 + a];
            const float t = truncf((p[a] - lo) / fmaxf(hi - lo, 1e-8f) * static_cast<float>(n));
            index[a] = static_cast<int64_t>(fminf(fmaxf(t, 0.0f), static_cast<float>(n - 1 > 0 ? n - 1 : 0)));
        }
        cell = b.instance_sif_grid_dims[k3] * (b.instance_sif_grid_dims[k3 + 1] * index[2] + index[1]) + index[0];
    }
    float direct_weight = 0.0f;
    if (located && b.instance_sif_direct_joint != nullptr) {
        const MediumOpticalDepth record = sun_optical_depth(m, point + core::kPastSurface * sun_direction(), path.depth);
        const float t = core::plain_transmittance(record);
        if (path.depth == 0 && !record.blocked) {
            direct_weight = core::hotspot_transmittance(b.optical_turbid_media, b.num_optical_turbid_media, record,
                                                        m.tracked, sun_direction(), -path.direction) -
                            t;
        }
    }
    const int64_t bins = theta_bins * phi_bins;
    const int64_t spatial_size = sif_bands * stride * instances;
    const int64_t orientation_size = sif_bands * bins * instances;
    const auto value_or_zero = [](const float* v, int64_t size, int64_t i) { return i >= 0 && i < size ? v[i] : 0.0f; };
    for (int32_t band = 0; band < bands(); ++band) {
        const int64_t mi = band * instances + k;
        if (mi >= sif_bands * instances) break;
        float v = b.instance_sif_spectra[mi];
        if (located) {
            const int64_t ci = mi * stride + cell;
            if (b.instance_sif_joint == nullptr) {
                v = fmaxf(0.0f, value_or_zero(b.instance_sif_spatial, spatial_size, ci) +
                                    value_or_zero(b.instance_sif_orientation, orientation_size, mi * bins + bin) - v);
            } else {
                const int64_t j = ci * bins + bin;
                if (j < spatial_size * bins) {
                    v = b.instance_sif_joint[j];
                    if (b.instance_sif_direct_joint != nullptr) {
                        v = fmaxf(0.0f, direct_weight * b.instance_sif_direct_joint[j] + v);
                    }
                }
            }
        }
        add_contribution(px, band, static_cast<double>(v) * px.tp[band], kEventEmission, path.interactions);
    }
}

// A leaf collision at distance `distance` along the path. False: the path ends.
__device__ bool medium_collision(const Pixel& px, float distance, MediaState& m, Path& path) {
    const optix::SceneBlock& b = scene();
    const Vec3 point = path.origin + distance * path.direction;
    const Vec3 sun = sun_direction();
    path.interactions += 1;
    if (path.depth == 0) core::track_camera_segment(m.tracked, m.current, distance);

    const float u = path.rng.next_float();
    if (!(core::active_medium_extinction(m.current, b.optical_turbid_media, b.num_optical_turbid_media,
                                         path.direction) > 0.0f)) {
        return false;
    }
    const int32_t slot =
        core::select_active_medium(m.current, b.optical_turbid_media, b.num_optical_turbid_media, path.direction, u);
    if (slot < 0) return false;
    const int32_t medium_id = m.current.medium_ids[slot];
    const int32_t instance = m.current.instance_ids[slot];
    if (medium_id < 0 || medium_id >= b.num_optical_turbid_media) return false;
    const backend::OpticalTurbidMedium& medium = b.optical_turbid_media[medium_id];
    if (medium.material_id < 0 || medium.material_id >= b.num_materials) return false;
    const backend::SurfaceMaterial& material = b.materials[medium.material_id];

    const Vec3 leaf_normal = core::sample_leaf_normal_projected(medium, path.direction, path.rng);
    const bool back_face = core::dot(leaf_normal, -path.direction) < 0.0f;
    const OrthonormalFrame frame = core::make_onb(back_face ? -leaf_normal : leaf_normal);
    const Vec3 wo = core::to_local(frame, -path.direction);

    if (b.radiance_mode == kRadianceOptical) {
        const Vec3 wi_sun = core::to_local(frame, sun);
        const float cos_sun = fabsf(wi_sun.z);
        if (cos_sun > 0.0f) {
            const float transmittance = sun_transmittance_through_media(m, point + core::kPastSurface * sun, path);
            if (transmittance > kMinSunTransmittance) {
                const double weight = static_cast<double>(cos_sun) * transmittance;
                for (int32_t band = 0; band < bands(); ++band) {
                    const double f = core::eval_material(material, band, wo, wi_sun, table(), bands(), back_face, false);
                    const double e = table()[static_cast<int64_t>(sun_offset()) + band];
                    add_contribution(px, band, e * f * weight * px.tp[band], kEventMedium, path.interactions);
                }
            }
        }
    } else if (b.radiance_mode == kRadianceThermal) {
        add_leaf_thermal_emission(px, material, instance, m, point, path);
    } else if (b.radiance_mode == kRadianceSifOnly) {
        add_instance_sif(px, instance, m, point, leaf_normal, path);
    }

    const Vec3 u3 = core::next_float3_reversed(path.rng);
    Vec3 wi;
    float pdf = 0.0f;
    if (material.type == core::kMaterialDiffuseTransmitting) {
        // lobe weights from the leaf's own optics, averaged over the bands
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (int32_t band = 0; band < bands(); ++band) {
            reflect += core::spectral_value(table(), material.spectral_offset, back_face ? 1 : 0, bands(), band);
            transmit += core::spectral_value(table(), material.spectral_offset, 2, bands(), band);
        }
        const float inv_n = 1.0f / static_cast<float>(bands());
        core::sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u3, wi, pdf);
    } else {
        core::sample_material(material, u3, wi, pdf);
    }
    if (!(pdf >= kMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(px, material, wo, wi, pdf, back_face, path)) return false;
    path.direction = core::normalize(core::to_world(frame, wi));
    path.origin = point + core::kPastSurface * path.direction;
    path.depth += 1;
    return true;
}

// Re-entry through the opposite tile wall. False: the tracked list overflowed and the path ends.
__device__ bool cross_tile(const core::PeriodicExit& exit, MediaState& m, Path& path) {
    const Vec3 d = path.direction;
    path.origin = core::wrap_to_opposite_wall(tracer().tiling(), path.origin + exit.distance * d, d, exit.axis) +
                  core::kPastSurface * d;
    m.current = core::collect_enclosing_media(tracer(), path.origin, d);
    if (path.depth == 0) {
        for (int32_t i = 0; i < m.current.count; ++i) {
            if (!core::track_medium(m.tracked, m.current.medium_ids[i], m.current.instance_ids[i])) return false;
        }
    }
    path.crossings += 1;
    return true;
}

__device__ void trace_sample(const Pixel& px, int32_t sample) {
    Path path;
    if (!start_sample(px, sample, path)) return;
    const PathScene s = tracer();
    const backend::RepetitiveConfig tiling = s.tiling();
    const auto sun_visibility = [](Vec3 origin) { return sun_visible_from(origin) ? 1.0f : 0.0f; };
    while (path.depth < launch().max_depth) {
        const HitRecord hit = s.closest(path.origin, path.direction);
        if (hit.hit) {
            if (!surface_interaction(px, hit, path, sun_visibility)) break;
            continue;
        }
        if (path.crossings < tiling.num_repetitions) {
            const core::PeriodicExit exit = core::periodic_exit_distance(tiling, path.origin, path.direction);
            if (exit.axis >= 0) {
                path.origin = core::wrap_to_opposite_wall(tiling, path.origin + exit.distance * path.direction,
                                                          path.direction, exit.axis);
                path.crossings += 1;
                continue;
            }
        }
        add_environment(px, path);
        break;
    }
    finish_sample(px);
}

__device__ void trace_sample_media(const Pixel& px, int32_t sample) {
    Path path;
    if (!start_sample(px, sample, path)) return;
    const PathScene s = tracer();
    const backend::RepetitiveConfig tiling = s.tiling();
    const optix::SceneBlock& b = scene();
    MediaState m;
    m.current = core::collect_enclosing_media(s, path.origin, path.direction);
    m.tracked = m.current;
    const auto sun_through_media = [&](Vec3 origin) { return sun_transmittance_through_media(m, origin, path); };

    while (path.depth < launch().max_depth) {
        const HitRecord hit = s.closest(path.origin, path.direction);
        const core::PeriodicExit exit = core::periodic_exit_distance(tiling, path.origin, path.direction);
        const bool boundary_hit = hit.hit && s.boundary_medium(hit.material_id) >= 0;
        const core::TransportStep next = core::next_transport_step(tiling.num_repetitions, path.crossings,
                                                                   hit.hit != 0, hit.t, boundary_hit, exit);
        if (m.current.count > 0) {
            const float u = path.rng.next_float();  // drawn even when no collision follows
            const float sigma = core::active_medium_extinction(m.current, b.optical_turbid_media,
                                                               b.num_optical_turbid_media, path.direction);
            if (sigma > 0.0f) {
                const float free_path = core::free_path_length(u, sigma);
                if (free_path < next.distance) {
                    if (!medium_collision(px, free_path, m, path)) break;
                    continue;
                }
            }
        }

        if (path.depth == 0 && (hit.hit || next.cross_tile)) {
            core::track_camera_segment(m.tracked, m.current, next.distance);
        }
        if (next.cross_tile) {
            if (!cross_tile(exit, m, path)) break;
            continue;
        }
        if (!hit.hit) {
            add_environment(px, path);
            break;
        }
        const int32_t medium = s.boundary_medium(hit.material_id);
        if (medium < 0) {
            if (!surface_interaction(px, hit, path, sun_through_media)) break;
            continue;
        }
        if (++m.boundary_crossings > kMaxBoundaryCrossings) break;
        if (path.depth == 0 && core::find_active_medium(m.current, medium, hit.instance_id) < 0 &&
            !core::track_medium(m.tracked, medium, hit.instance_id)) {
            break;
        }
        if (!core::toggle_active_medium(m.current, medium, hit.instance_id)) break;
        path.origin = core::load_vec3(hit.position) + core::kPastSurface * path.direction;
    }
    finish_sample(px);
}

// The pixel of this launch index, or false for an index past the tile.
__device__ bool launch_pixel(Pixel& px) {
    const optix::LaunchParams& lp = launch();
    const uint3 index = optixGetLaunchIndex();
    px.x = static_cast<int32_t>(index.x);
    px.row = lp.tile_first_row + static_cast<int32_t>(index.y);
    if (px.x >= lp.width || px.row >= lp.height || lp.n_bands <= 0) return false;
    px.first = (static_cast<int64_t>(px.row) * lp.width + px.x) * lp.n_bands;
    const int64_t slot = static_cast<int64_t>(index.y) * lp.width + px.x;
    px.tp = lp.tp + slot * lp.n_bands;
    px.rad = lp.rad + slot * lp.n_bands;
    return true;
}

}  // namespace

extern "C" __global__ void __raygen__backward() {
    Pixel px;
    if (!launch_pixel(px)) return;
    const optix::LaunchParams& lp = launch();
    for (int32_t i = 0; i < lp.samples_this_launch; ++i) trace_sample(px, lp.sample_offset + i);
}

extern "C" __global__ void __raygen__backward_turbid() {
    Pixel px;
    if (!launch_pixel(px)) return;
    const optix::LaunchParams& lp = launch();
    for (int32_t i = 0; i < lp.samples_this_launch; ++i) trace_sample_media(px, lp.sample_offset + i);
}
