#include "embree/backward_pixel_path.h"

#include <algorithm>
#include <cmath>

#include "core/camera.h"
#include "core/materials.h"
#include "core/random_streams.h"
#include "core/sky.h"
#include "embree/forward_common.h"
#include "embree/turbid_transport.h"

namespace vorn::embree {

namespace {

constexpr float kMinPdf = 1e-8f;
constexpr double kMinThroughput = static_cast<double>(1e-6f);
constexpr float kMinSunTransmittance = 1e-8f;
constexpr float kSunRayFar = 1e16f;
constexpr int kMaxBoundaryCrossings = 128;

double spectral(const BackwardContext& c, int64_t index) { return static_cast<double>(c.table[index]); }

double sun_irradiance(const BackwardContext& c, int32_t band) {
    return spectral(c, static_cast<int64_t>(c.sun_offset) + band);
}

void add_contribution(const BackwardContext& c, PixelPathScratch& s, int32_t band, double value, int event,
                      int32_t interactions) {
    s.radiance[static_cast<std::size_t>(band)] += value;
    if (c.event_aov) s.event_radiance[static_cast<std::size_t>(static_cast<int64_t>(event) * c.n_bands + band)] += value;
    if (c.order_slots > 0) {
        const int64_t slot = std::min<int64_t>(interactions, c.order_slots - 1);
        s.order_radiance[static_cast<std::size_t>(slot * c.n_bands + band)] += value;
    }
}

double throughput(const PixelPathScratch& s, int32_t band) { return s.throughput[static_cast<std::size_t>(band)]; }

// Seeds the generator, makes the camera ray and resets the scratch. False: no ray, nothing is added.
bool start_pixel_sample(const BackwardContext& c, int32_t x, int32_t y, int32_t pass, PixelPath& path,
                        PixelPathScratch& s) {
    // the pixel index wraps like the 32-bit integer it is, then widens with its sign
    const auto pixel = static_cast<int32_t>(static_cast<uint32_t>(x) +
                                            static_cast<uint32_t>(y) * static_cast<uint32_t>(c.sensor.width));
    const int64_t p = pass;
    path.rng = pixel_stream(pixel, p);
    const float jitter_x = path.rng.next_float();
    const float jitter_y = path.rng.next_float();
    if (!generate_camera_ray(c.sensor, x, y, jitter_x, jitter_y, path.origin, path.direction)) return false;
    if (c.terrain_following && c.sensor.type == kSensorOrthographic) {
        apply_terrain_following(path.origin, path.direction, [&](Vec3 start) {
            const HitRecord hit = closest_transport_hit(*c.scene, start, Vec3{0.0f, 0.0f, -1.0f});
            TerrainProbe probe;
            probe.hit = hit.hit != 0;
            probe.t = hit.t;
            return probe;
        });
    }
    s.reset(c.n_bands, c.event_aov, c.order_slots);
    path.origin = core::enter_periodic_tile(c.scene->repetitive(), c.max_height, path.origin, path.direction);
    return true;
}

void finish_pixel_sample(const BackwardContext& c, int32_t x, int32_t y, const PixelPathScratch& s) {
    const int64_t bands = c.n_bands;
    const int64_t first = (static_cast<int64_t>(y) * c.sensor.width + x) * bands;
    const BackwardTallies& t = c.tallies;
    for (int64_t b = 0; b < bands; ++b) {
        const int64_t k = first + b;
        const double r = s.radiance[static_cast<std::size_t>(b)];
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

void add_environment(const BackwardContext& c, const PixelPath& path, PixelPathScratch& s) {
    if (path.depth == 0 && c.radiance_mode == kRadianceOptical && sees_sun_disk(path.direction, c.sun)) {
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double disk = sun_disk_radiance(c.table, c.sun_offset, b);
            add_contribution(c, s, b, disk * throughput(s, b), kEventEnvironment, path.interactions);
        }
        return;
    }
    if (c.radiance_mode == kRadianceSifOnly) return;
    const SkyConfig& sky = c.scene->sky();
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double value = sky_radiance(sky, c.table, path.direction, b);
        add_contribution(c, s, b, value * throughput(s, b), kEventEnvironment, path.interactions);
    }
}

// Planck emission blended between a shaded and a sunlit temperature (weight w on the sunlit one),
// times the emissivity of each band: emissivity[b], or emissivity[0] for every band when `single`.
void add_blended_emission(const BackwardContext& c, float t_shaded, float t_sunlit, float w, const float* emissivity,
                          bool single, int32_t interactions, PixelPathScratch& s) {
    const std::vector<float>& wavelengths = c.scene->band_wavelengths();
    for (int32_t b = 0; b < c.n_bands; ++b) {
        // a band without a wavelength emits nothing
        if (static_cast<std::size_t>(b) >= wavelengths.size()) break;
        const float lambda = wavelengths[static_cast<std::size_t>(b)];
        const double planck = (1.0f - w) * planck_radiance(lambda, t_shaded) + w * planck_radiance(lambda, t_sunlit);
        const double e = emissivity[single ? 0 : b];
        add_contribution(c, s, b, planck * e * throughput(s, b), kEventEmission, interactions);
    }
}

// Throughput update for a sampled direction, then Russian roulette from rr_depth on. False: the path ends.
bool update_throughput(const BackwardContext& c, const SurfaceMaterial& material, Vec3 wo, Vec3 wi, float pdf,
                       bool back_face, int32_t depth, Pcg32& rng, PixelPathScratch& s) {
    const bool thermal = c.radiance_mode == kRadianceThermal;
    const double cos_over_pdf = static_cast<double>(std::fabs(wi.z)) / static_cast<double>(pdf);
    bool alive = false;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        double& t = s.throughput[static_cast<std::size_t>(b)];
        t *= static_cast<double>(eval_material(material, b, wo, wi, c.table, c.n_bands, back_face, thermal)) *
             cos_over_pdf;
        if (t > kMinThroughput) alive = true;
    }
    if (!alive) return false;
    return depth < c.rr_depth || russian_roulette(s.throughput, rng);
}

bool sun_visible_from(const BackwardContext& c, Vec3 origin) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {c.sun.x, c.sun.y, c.sun.z};
    return !c.scene->occluded_periodic(o, d, kSunRayFar);
}

// Surface steps of a path at a hit that bounds no medium: emission, sun light, scattering. The sun's
// transmittance from a shadow-ray origin comes from `sun_transmittance`. False: the path ends.
template <class SunTransmittance>
bool surface_interaction(const BackwardContext& c, const HitRecord& hit, PixelPath& path, PixelPathScratch& s,
                         SunTransmittance&& sun_transmittance) {
    path.interactions += 1;
    // mesh material ids are checked against the material table before tracing
    const SurfaceMaterial& material = c.materials[hit.material_id];
    const Vec3 n = load_vec3(hit.normal);
    const Vec3 position = load_vec3(hit.position);
    const Vec3 geometric = load_vec3(hit.geometric_normal);
    const bool back_face = hit.is_back_face != 0;
    const OrthonormalFrame frame = make_onb(n);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceSifOnly) {
        const std::vector<float>& spectra = c.scene->primitive_sif_spectra();
        const int32_t g = hit.global_primitive_id;
        const int64_t p = c.n_primitives;
        // spectra set before the geometry changed no longer match it and are ignored like absent ones
        if (!spectra.empty() && c.scene->n_sif_bands() == c.n_bands && g >= 0 && g < p &&
            static_cast<int64_t>(spectra.size()) == p * c.n_bands) {
            for (int32_t b = 0; b < c.n_bands; ++b) {
                const double value = spectra[static_cast<std::size_t>(g + b * p)];
                add_contribution(c, s, b, value * throughput(s, b), kEventEmission, path.interactions);
            }
        }
    } else if (c.radiance_mode == kRadianceThermal) {
        const std::vector<float>& temperatures = c.scene->primitive_temperatures();
        const int32_t g = hit.global_primitive_id;
        float temperature;
        if (g >= 0 && g < c.n_primitives && temperatures.size() == static_cast<std::size_t>(c.n_primitives)) {
            temperature = temperatures[static_cast<std::size_t>(g)];
        } else if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
            const bool sunlit = sun_visible_from(c, offset_ray_origin(position, geometric, c.sun));
            temperature = sunlit ? material.params[3] : material.params[4];
        } else {
            temperature = material.params[2];
        }
        if (temperature > 0.0f) {
            add_blended_emission(c, temperature, temperature, 0.0f, c.table + material.spectral_offset, false,
                                 path.interactions, s);
        }
    }

    if (c.radiance_mode == kRadianceOptical) {
        const float cos_sun = dot(n, c.sun);
        if (cos_sun > 0.0f || material.type == kMaterialDiffuseTransmitting) {
            const float transmittance = sun_transmittance(offset_ray_origin(position, geometric, c.sun));
            if (transmittance > kMinSunTransmittance && std::fabs(cos_sun) > 0.0f) {
                const Vec3 wi_sun = to_local(frame, c.sun);
                const double weight = static_cast<double>(std::fabs(cos_sun)) * transmittance;
                for (int32_t b = 0; b < c.n_bands; ++b) {
                    const double f = eval_material(material, b, wo, wi_sun, c.table, c.n_bands, back_face, false);
                    add_contribution(c, s, b, sun_irradiance(c, b) * f * throughput(s, b) * weight, kEventSurface,
                                     path.interactions);
                }
            }
        }
    }

    Vec3 wi;
    float pdf = 0.0f;
    sample_material(material, next_float3_reversed(path.rng), wi, pdf);
    if (!(pdf >= kMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = offset_ray_origin(position, geometric, path.direction);
    path.depth += 1;
    return true;
}

// ----- paths through optical turbid media ---------------------------------------------------------

struct MediaState {
    ActiveMediumList current;  // media containing the path point
    ActiveMediumList tracked;  // media met along the camera ray, with the length travelled in each
    int32_t boundary_crossings = 0;
};

void track_camera_segment(MediaState& m, float length) { core::track_camera_segment(m.tracked, m.current, length); }

using core::plain_transmittance;
using core::track_medium;

// Optical depth from `origin` towards the sun; tracked media are recorded only along the camera ray.
MediumOpticalDepth sun_optical_depth(const BackwardContext& c, const MediaState& m, Vec3 origin, int32_t depth) {
    ActiveMediumList list = m.current;
    return medium_optical_depth(*c.scene, origin, c.sun, list, depth == 0 ? &m.tracked : nullptr);
}

// Sun transmittance, with the hotspot correction along the camera ray (depth 0).
float sun_transmittance_through_media(const BackwardContext& c, const MediaState& m, Vec3 origin, const PixelPath& path) {
    const MediumOpticalDepth record = sun_optical_depth(c, m, origin, path.depth);
    if (path.depth == 0) return hotspot_transmittance(*c.scene, record, m.tracked, c.sun, -path.direction);
    return plain_transmittance(record);
}

// Emission of leaves in thermal mode: the medium material's temperatures, or the instance's Turbid
// thermal state when the scene holds one, blended by the sun's transmittance when they differ.
void add_leaf_thermal_emission(const BackwardContext& c, const SurfaceMaterial& material, int32_t instance,
                               const MediaState& m, Vec3 point, const PixelPath& path, PixelPathScratch& s) {
    float t_sunlit = material.params[2];
    float t_shaded = material.params[2];
    float w = 0.0f;
    if (material.params[3] > 0.0f && material.params[4] > 0.0f) {
        t_sunlit = material.params[3];
        t_shaded = material.params[4];
        w = 0.5f;
    }
    const float* emissivity = c.table + material.spectral_offset;
    bool single = false;
    const InstanceTurbidThermalState& state = c.scene->instance_turbid_thermal_state();
    const auto k = static_cast<std::size_t>(instance);
    if (instance >= 0 && instance < c.n_instances && k < state.temperature_sunlit.size() &&
        k < state.temperature_shaded.size() && k < state.sunlit_fraction.size() && k < state.emissivity.size()) {
        t_sunlit = state.temperature_sunlit[k];
        t_shaded = state.temperature_shaded[k];
        w = state.sunlit_fraction[k];
        emissivity = &state.emissivity[k];
        single = true;
    }
    w = std::fmin(std::fmax(w, 0.0f), 1.0f);
    if (std::fabs(t_sunlit - t_shaded) > 1e-6f) {
        w = sun_transmittance_through_media(c, m, point + kPastSurface * c.sun, path);
    }
    if (t_sunlit > 0.0f && t_shaded > 0.0f) {
        add_blended_emission(c, t_shaded, t_sunlit, w, emissivity, single, path.interactions, s);
    }
}

// SIF of a leaf collision in instance k from the per-instance spectra, refined by the instance's
// gridded source fields when the scene holds them.
void add_instance_sif(const BackwardContext& c, int32_t k, const MediaState& m, Vec3 point, Vec3 leaf_normal,
                      const PixelPath& path, PixelPathScratch& s) {
    const std::vector<float>& spectra = c.scene->instance_sif_spectra();
    if (spectra.empty() || k < 0 || k >= c.n_instances) return;
    const InstanceSifSourceFields& f = c.scene->instance_sif_source_fields();
    const int64_t stride = f.spatial_cell_stride;
    const int64_t theta_bins = f.orientation_theta_bins;
    const int64_t phi_bins = f.orientation_phi_bins;
    const auto k3 = static_cast<std::size_t>(3 * static_cast<int64_t>(k));
    // fields set for fewer instances than the scene now holds have no grid for the later ones
    const bool located = !f.spatial_spectra.empty() && !f.orientation_spectra.empty() && stride > 0 &&
                         theta_bins > 0 && phi_bins > 0 && k3 + 2 < f.grid_dims.size() &&
                         k3 + 2 < f.bounds_min.size() && k3 + 2 < f.bounds_max.size();
    int64_t bin = 0;
    int64_t cell = 0;
    if (located) {
        const Vec3 up = leaf_normal.z < 0.0f ? -leaf_normal : leaf_normal;
        const float theta = std::acos(std::fmin(std::fmax(std::fabs(leaf_normal.z), 0.0f), 1.0f));
        float phi = std::atan2(up.y, up.x);
        if (phi < 0.0f) phi += kTwoPi;
        const auto bin_of = [](float fraction, int64_t bins) {
            const float t = std::fmax(0.0f, std::trunc(fraction * static_cast<float>(bins)));
            return std::min(static_cast<int64_t>(std::fmin(t, static_cast<float>(bins - 1))), bins - 1);
        };
        bin = phi_bins * bin_of(theta / kHalfPi, theta_bins) + bin_of(phi / kTwoPi, phi_bins);
        int64_t index[3];
        const float p[3] = {point.x, point.y, point.z};
        for (int a = 0; a < 3; ++a) {
            const int64_t n = f.grid_dims[k3 + static_cast<std::size_t>(a)];
            const float lo = f.bounds_min[k3 + static_cast<std::size_t>(a)];
            const float hi = f.bounds_max[k3 + static_cast<std::size_t>(a)];
            const float t = std::trunc((p[a] - lo) / std::fmax(hi - lo, 1e-8f) * static_cast<float>(n));
            index[a] = static_cast<int64_t>(std::fmin(std::fmax(t, 0.0f), static_cast<float>(std::max<int64_t>(n - 1, 0))));
        }
        const int64_t gx = f.grid_dims[k3];
        const int64_t gy = f.grid_dims[k3 + 1];
        cell = gx * (gy * index[2] + index[1]) + index[0];
    }
    float direct_weight = 0.0f;
    if (located && !f.direct_joint_spectra.empty()) {
        const MediumOpticalDepth record = sun_optical_depth(c, m, point + kPastSurface * c.sun, path.depth);
        const float t = plain_transmittance(record);
        if (path.depth == 0 && !record.blocked) {
            direct_weight = hotspot_transmittance(*c.scene, record, m.tracked, c.sun, -path.direction) - t;
        }
    }
    const auto value_or_zero = [](const std::vector<float>& v, int64_t i) {
        return i >= 0 && i < static_cast<int64_t>(v.size()) ? v[static_cast<std::size_t>(i)] : 0.0f;
    };
    const int64_t instances = c.n_instances;
    const int64_t bins = theta_bins * phi_bins;
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const int64_t mi = b * instances + k;
        if (mi >= static_cast<int64_t>(spectra.size())) break;
        float v = spectra[static_cast<std::size_t>(mi)];
        if (located) {
            const int64_t ci = mi * stride + cell;
            if (f.joint_spectra.empty()) {
                v = std::max(0.0f, value_or_zero(f.spatial_spectra, ci) +
                                       value_or_zero(f.orientation_spectra, mi * bins + bin) - v);
            } else {
                const int64_t j = ci * bins + bin;
                if (j < static_cast<int64_t>(f.joint_spectra.size())) {
                    v = f.joint_spectra[static_cast<std::size_t>(j)];
                    if (j < static_cast<int64_t>(f.direct_joint_spectra.size())) {
                        v = std::max(0.0f, direct_weight * f.direct_joint_spectra[static_cast<std::size_t>(j)] + v);
                    }
                }
            }
        }
        add_contribution(c, s, b, static_cast<double>(v) * throughput(s, b), kEventEmission, path.interactions);
    }
}

// Emission of a leaf collision from the resident TurbidField of the instance's domain, when that field
// carries a source of `kind`. False: it carries none, and the instance's own emission applies.
bool add_resident_emission(const BackwardContext& c, int32_t instance, Vec3 point, Vec3 leaf_normal, bool back_face,
                           turbid::TurbidFieldSpectralSource kind, const PixelPath& path, PixelPathScratch& s) {
    if (c.resident_sources == nullptr || c.resident_sources->field_for_instance(instance, kind) == nullptr) {
        return false;
    }
    const float p[3] = {point.x, point.y, point.z};
    const float n[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double value = c.resident_sources->value(instance, p, n, kind, b, back_face);
        add_contribution(c, s, b, value * throughput(s, b), kEventEmission, path.interactions);
    }
    return true;
}

// A leaf collision at distance `distance` along the path. False: the path ends.
bool medium_collision(const BackwardContext& c, float distance, MediaState& m, PixelPath& path, PixelPathScratch& s) {
    const EmbreeSceneManager& scene = *c.scene;
    const Vec3 point = path.origin + distance * path.direction;
    path.interactions += 1;
    if (path.depth == 0) track_camera_segment(m, distance);

    const float u = path.rng.next_float();
    if (!(active_medium_extinction(m.current, scene, path.direction) > 0.0f)) return false;
    const int32_t slot = select_active_medium(m.current, scene, path.direction, u);
    if (slot < 0) return false;
    const int32_t medium_id = m.current.medium_ids[slot];
    const int32_t instance = m.current.instance_ids[slot];
    const auto& media = scene.optical_turbid_media_table().media;
    if (medium_id < 0 || static_cast<std::size_t>(medium_id) >= media.size()) return false;
    const backend::OpticalTurbidMedium& medium = media[static_cast<std::size_t>(medium_id)];
    if (medium.material_id < 0 || static_cast<std::size_t>(medium.material_id) >= scene.materials().size()) return false;
    const SurfaceMaterial& material = c.materials[medium.material_id];

    const Vec3 leaf_normal = sample_leaf_normal_projected(medium, path.direction, path.rng);
    const bool back_face = dot(leaf_normal, -path.direction) < 0.0f;
    const OrthonormalFrame frame = make_onb(back_face ? -leaf_normal : leaf_normal);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceOptical) {
        const Vec3 wi_sun = to_local(frame, c.sun);
        const float cos_sun = std::fabs(wi_sun.z);
        if (cos_sun > 0.0f) {
            const float transmittance = sun_transmittance_through_media(c, m, point + kPastSurface * c.sun, path);
            if (transmittance > kMinSunTransmittance) {
                const double weight = static_cast<double>(cos_sun) * transmittance;
                for (int32_t b = 0; b < c.n_bands; ++b) {
                    const double f = eval_material(material, b, wo, wi_sun, c.table, c.n_bands, back_face, false);
                    add_contribution(c, s, b, sun_irradiance(c, b) * f * weight * throughput(s, b), kEventMedium,
                                     path.interactions);
                }
            }
        }
    } else if (c.radiance_mode == kRadianceThermal) {
        if (!add_resident_emission(c, instance, point, leaf_normal, back_face, turbid::TurbidFieldSpectralSource::thermal,
                                   path, s)) {
            add_leaf_thermal_emission(c, material, instance, m, point, path, s);
        }
    } else if (c.radiance_mode == kRadianceSifOnly) {
        if (!add_resident_emission(c, instance, point, leaf_normal, back_face, turbid::TurbidFieldSpectralSource::sif,
                                   path, s)) {
            add_instance_sif(c, instance, m, point, leaf_normal, path, s);
        }
    }

    const Vec3 u3 = next_float3_reversed(path.rng);
    Vec3 wi;
    float pdf = 0.0f;
    if (material.type == kMaterialDiffuseTransmitting) {
        // lobe weights from the leaf's own optics, averaged over the bands
        float reflect = 0.0f;
        float transmit = 0.0f;
        for (int32_t b = 0; b < c.n_bands; ++b) {
            reflect += spectral_value(c.table, material.spectral_offset, back_face ? 1 : 0, c.n_bands, b);
            transmit += spectral_value(c.table, material.spectral_offset, 2, c.n_bands, b);
        }
        const float inv_n = 1.0f / static_cast<float>(c.n_bands);
        sample_leaf_lobe(inv_n * reflect, inv_n * transmit, u3, wi, pdf);
    } else {
        sample_material(material, u3, wi, pdf);
    }
    if (!(pdf >= kMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = point + kPastSurface * path.direction;
    path.depth += 1;
    return true;
}

// Re-entry through the opposite tile wall. False: the tracked list overflowed and the path ends.
bool cross_tile(const BackwardContext& c, const PeriodicExit& exit, MediaState& m, PixelPath& path) {
    const Vec3 d = path.direction;
    path.origin = wrap_to_opposite_wall(c.scene->repetitive(), path.origin + exit.distance * d, d, exit.axis) +
                  kPastSurface * d;
    m.current = collect_enclosing_media(*c.scene, path.origin, d);
    if (path.depth == 0) {
        for (int32_t i = 0; i < m.current.count; ++i) {
            if (!track_medium(m.tracked, m.current.medium_ids[i], m.current.instance_ids[i])) return false;
        }
    }
    path.periodic_crossings += 1;
    return true;
}

}  // namespace

void PixelPathScratch::reset(int32_t n_bands, bool event_aov, int32_t order_slots) {
    const auto bands = static_cast<std::size_t>(std::max(n_bands, 0));
    throughput.assign(bands, 1.0);
    radiance.assign(bands, 0.0);
    if (event_aov) event_radiance.assign(kEventPlanes * bands, 0.0);
    if (order_slots > 0) order_radiance.assign(static_cast<std::size_t>(order_slots) * bands, 0.0);
}

void trace_pixel(const BackwardContext& c, int32_t x, int32_t y, int32_t pass, PixelPathScratch& s) {
    if (c.n_bands <= 0) return;
    PixelPath path;
    if (!start_pixel_sample(c, x, y, pass, path, s)) return;
    const EmbreeSceneManager& scene = *c.scene;
    const auto sun_visibility = [&](Vec3 origin) { return sun_visible_from(c, origin) ? 1.0f : 0.0f; };
    while (path.depth < c.max_depth) {
        const HitRecord hit = closest_transport_hit(scene, path.origin, path.direction);
        if (hit.hit) {
            if (!surface_interaction(c, hit, path, s, sun_visibility)) break;
            continue;
        }
        if (path.periodic_crossings < scene.repetitive().num_repetitions) {
            const PeriodicExit exit = periodic_exit_distance(scene, path.origin, path.direction);
            if (exit.axis >= 0) {
                path.origin = wrap_to_opposite_wall(scene.repetitive(), path.origin + exit.distance * path.direction,
                                                    path.direction, exit.axis);
                path.periodic_crossings += 1;
                continue;
            }
        }
        add_environment(c, path, s);
        break;
    }
    finish_pixel_sample(c, x, y, s);
}

void trace_pixel_media(const BackwardContext& c, int32_t x, int32_t y, int32_t pass, PixelPathScratch& s) {
    if (c.n_bands <= 0) return;
    PixelPath path;
    if (!start_pixel_sample(c, x, y, pass, path, s)) return;
    const EmbreeSceneManager& scene = *c.scene;
    MediaState m;
    m.current = collect_enclosing_media(scene, path.origin, path.direction);
    m.tracked = m.current;
    const auto sun_through_media = [&](Vec3 origin) { return sun_transmittance_through_media(c, m, origin, path); };

    while (path.depth < c.max_depth) {
        const HitRecord hit = closest_transport_hit(scene, path.origin, path.direction);
        const PeriodicExit exit = periodic_exit_distance(scene, path.origin, path.direction);
        const TransportStep next = next_transport_step(scene, hit, exit, path.periodic_crossings);

        if (m.current.count > 0) {
            const float u = path.rng.next_float();  // drawn even when no collision follows
            const float sigma = active_medium_extinction(m.current, scene, path.direction);
            if (sigma > 0.0f) {
                const float free_path = core::free_path_length(u, sigma);
                if (free_path < next.distance) {
                    if (!medium_collision(c, free_path, m, path, s)) break;
                    continue;
                }
            }
        }

        if (path.depth == 0 && (hit.hit || next.cross_tile)) track_camera_segment(m, next.distance);

        if (next.cross_tile) {
            if (!cross_tile(c, exit, m, path)) break;
            continue;
        }
        if (!hit.hit) {
            add_environment(c, path, s);
            break;
        }

        const int32_t medium = boundary_medium(scene, hit.material_id);
        if (medium < 0) {
            if (!surface_interaction(c, hit, path, s, sun_through_media)) break;
            continue;
        }
        if (++m.boundary_crossings > kMaxBoundaryCrossings) break;
        if (path.depth == 0 && find_active_medium(m.current, medium, hit.instance_id) < 0 &&
            !track_medium(m.tracked, medium, hit.instance_id)) {
            break;
        }
        if (!toggle_active_medium(m.current, medium, hit.instance_id)) break;
        path.origin = load_vec3(hit.position) + kPastSurface * path.direction;
    }
    finish_pixel_sample(c, x, y, s);
}

}  // namespace vorn::embree
