#include "embree/backward_pixel_path.h"

#include <algorithm>
#include <cmath>

#include "core/camera.h"
#include "core/materials.h"
#include "core/random_streams.h"
#include "core/sky.h"
#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"
#include "embree/turbid_transport.h"
#include "turbid/turbid_field_source.h"

namespace vorn::embree {

namespace {

constexpr int kMaxBoundaryCrossings = 128;

// Seeds the generator and makes the camera ray, moved into the periodic tile. False: no ray, nothing is
// added.
template <class RayQuery>
bool start_pixel_sample(const BackwardLaunch& c, const RayQuery& rays, int32_t x, int32_t y, int32_t pass,
                        PixelPath& path) {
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
            const HitRecord hit = transport_hit(rays, start, Vec3{0.0f, 0.0f, -1.0f}, HitFields::topology);
            TerrainProbe probe;
            probe.hit = hit.hit != 0;
            probe.t = hit.t;
            return probe;
        });
    }
    path.origin = core::enter_periodic_tile(c.scene.tiling, c.max_height, path.origin, path.direction);
    return true;
}

// ----- paths through optical turbid media ---------------------------------------------------------

void track_camera_segment(MediaState& m, float length) { core::track_camera_segment(m.tracked, m.current, length); }

using core::plain_transmittance;
using core::track_medium;

// Optical depth from `origin` towards the sun; tracked media are recorded only along the camera ray.
template <class RayQuery>
MediumOpticalDepth sun_optical_depth(const BackwardLaunch& c, const RayQuery& rays, const MediaState& m, Vec3 origin,
                                     int32_t depth) {
    ActiveMediumList list = m.current;
    return medium_optical_depth(c.scene, rays, origin, c.sun, list, depth == 0 ? &m.tracked : nullptr);
}

// Sun transmittance, with the hotspot correction along the camera ray (depth 0).
template <class RayQuery>
float sun_transmittance_through_media(const BackwardLaunch& c, const RayQuery& rays, const MediaState& m, Vec3 origin,
                                      const PixelPath& path) {
    const MediumOpticalDepth record = sun_optical_depth(c, rays, m, origin, path.depth);
    if (path.depth == 0) return hotspot_transmittance(c.scene, record, m.tracked, c.sun, -path.direction);
    return plain_transmittance(record);
}

// Emission of leaves in thermal mode: the medium material's temperatures, or the instance's Turbid
// thermal state when the scene holds one, blended by the sun's transmittance when they differ.
template <class RayQuery>
void add_leaf_thermal_emission(const BackwardLaunch& c, const RayQuery& rays, const SurfaceMaterial& material, int32_t instance,
                               const MediaState& m, Vec3 point, const PixelPath& path, PixelSums s) {
    LeafThermalState state = leaf_thermal_state(c, material, instance);
    if (std::fabs(state.t_sunlit - state.t_shaded) > 1e-6f) {
        state.w = sun_transmittance_through_media(c, rays, m, point + kPastSurface * c.sun, path);
    }
    if (state.t_sunlit > 0.0f && state.t_shaded > 0.0f) {
        add_blended_emission(c, state.t_shaded, state.t_sunlit, state.w, state.emissivity, state.single,
                             path.interactions, s);
    }
}

// SIF of a leaf collision in instance k, with the directly lit part of its gridded fields weighted by
// the sun's hotspot transmittance along the camera ray.
template <class RayQuery>
void add_leaf_sif(const BackwardLaunch& c, const RayQuery& rays, int32_t k, const MediaState& m, Vec3 point,
                  Vec3 leaf_normal, const PixelPath& path, PixelSums s) {
    const SifFieldCell where = sif_field_cell(c, k, point, leaf_normal);
    float direct_weight = 0.0f;
    if (where.located && c.instance_sif_fields.direct_joint_spectra.size > 0) {
        const MediumOpticalDepth record = sun_optical_depth(c, rays, m, point + kPastSurface * c.sun, path.depth);
        const float t = plain_transmittance(record);
        if (path.depth == 0 && !record.blocked) {
            direct_weight = hotspot_transmittance(c.scene, record, m.tracked, c.sun, -path.direction) - t;
        }
    }
    add_instance_sif(c, k, where, direct_weight, path.interactions, s);
}

// Emission of a leaf collision from the resident TurbidField of the instance's domain, when that field
// carries a source of `kind`. False: it carries none, and the instance's own emission applies.
bool add_resident_emission(const BackwardLaunch& c, int32_t instance, Vec3 point, Vec3 leaf_normal, bool back_face,
                           turbid::TurbidFieldSpectralSource kind, const PixelPath& path, PixelSums s) {
    if (c.resident_sources == nullptr || c.resident_sources->field_for_instance(instance, kind) == nullptr) {
        return false;
    }
    const float p[3] = {point.x, point.y, point.z};
    const float n[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
    for (int32_t b = 0; b < c.n_bands; ++b) {
        const double value = c.resident_sources->value(instance, p, n, kind, b, back_face);
        add_contribution(c, s, b, value * s.throughput[b], kEventEmission, path.interactions);
    }
    return true;
}

// A leaf collision at distance `distance` along the path. False: the path ends.
template <class RayQuery>
bool medium_collision(const BackwardLaunch& c, const RayQuery& rays, float distance, MediaState& m, PixelPath& path,
                      PixelSums s) {
    const SceneTables& scene = c.scene;
    const Vec3 point = path.origin + distance * path.direction;
    path.interactions += 1;
    if (path.depth == 0) track_camera_segment(m, distance);

    const float u = path.rng.next_float();
    if (!(active_medium_extinction(m.current, scene, path.direction) > 0.0f)) return false;
    const int32_t slot = select_active_medium(m.current, scene, path.direction, u);
    if (slot < 0) return false;
    const int32_t medium_id = m.current.medium_ids[slot];
    const int32_t instance = m.current.instance_ids[slot];
    const backend::OpticalTurbidMedium* found = medium_at(scene, medium_id);
    if (found == nullptr) return false;
    const backend::OpticalTurbidMedium& medium = *found;
    const SurfaceMaterial* leaf_material = material_at(scene, medium.material_id);
    if (leaf_material == nullptr) return false;
    const SurfaceMaterial& material = *leaf_material;

    const Vec3 leaf_normal = sample_leaf_normal_projected(medium, path.direction, path.rng);
    const bool back_face = dot(leaf_normal, -path.direction) < 0.0f;
    const OrthonormalFrame frame = make_onb(back_face ? -leaf_normal : leaf_normal);
    const Vec3 wo = to_local(frame, -path.direction);

    if (c.radiance_mode == kRadianceOptical) {
        const Vec3 wi_sun = to_local(frame, c.sun);
        const float cos_sun = std::fabs(wi_sun.z);
        if (cos_sun > 0.0f) {
            const float transmittance = sun_transmittance_through_media(c, rays, m, point + kPastSurface * c.sun, path);
            if (transmittance > kBackwardMinSunTransmittance) {
                const double weight = static_cast<double>(cos_sun) * transmittance;
                for (int32_t b = 0; b < c.n_bands; ++b) {
                    const double f = eval_material(material, b, wo, wi_sun, c.scene.spectral_table, c.n_bands, back_face, false);
                    add_contribution(c, s, b, backward_sun_irradiance(c, b) * f * weight * s.throughput[b], kEventMedium,
                                     path.interactions);
                }
            }
        }
    } else if (c.radiance_mode == kRadianceThermal) {
        if (!add_resident_emission(c, instance, point, leaf_normal, back_face, turbid::TurbidFieldSpectralSource::thermal,
                                   path, s)) {
            add_leaf_thermal_emission(c, rays, material, instance, m, point, path, s);
        }
    } else if (c.radiance_mode == kRadianceSifOnly) {
        if (!add_resident_emission(c, instance, point, leaf_normal, back_face, turbid::TurbidFieldSpectralSource::sif,
                                   path, s)) {
            add_leaf_sif(c, rays, instance, m, point, leaf_normal, path, s);
        }
    }

    const Vec3 u3 = next_float3_reversed(path.rng);
    Vec3 wi;
    float pdf = 0.0f;
    sample_leaf_scattering(c, material, back_face, u3, wi, pdf);
    if (!(pdf >= kBackwardMinPdf) || wi.z == 0.0f) return false;
    if (!update_throughput(c, material, wo, wi, pdf, back_face, path.depth, path.rng, s)) return false;
    path.direction = normalize(to_world(frame, wi));
    path.origin = point + kPastSurface * path.direction;
    path.depth += 1;
    return true;
}

// Re-entry through the opposite tile wall. False: the tracked list overflowed and the path ends.
template <class RayQuery>
bool cross_tile(const BackwardLaunch& c, const RayQuery& rays, const PeriodicExit& exit, MediaState& m, PixelPath& path) {
    const Vec3 d = path.direction;
    path.origin = wrap_to_opposite_wall(c.scene.tiling, path.origin + exit.distance * d, d, exit.axis) + kPastSurface * d;
    m.current = collect_enclosing_media(c.scene, rays, path.origin, d);
    if (path.depth == 0) {
        for (int32_t i = 0; i < m.current.count; ++i) {
            if (!track_medium(m.tracked, m.current.medium_ids[i], m.current.instance_ids[i])) return false;
        }
    }
    path.periodic_crossings += 1;
    return true;
}

// Scenes with at least one optical turbid medium. `first` is the closest hit of the camera ray, which
// is also the first ray of the probe for the media around the camera.
template <class RayQuery>
void trace_pixel_media(const BackwardLaunch& c, const RayQuery& rays, PixelPath& path, const HitRecord& first,
                       PixelSums s) {
    const SceneTables& scene = c.scene;
    const TransportView<RayQuery> view(scene, rays);
    MediaState m;
    {
        EnclosingMediaProbe probe = core::enclosing_media_probe(path.origin);
        bool done = core::take_enclosing_media_hit(probe, view, first, path.direction);
        while (!done) done = core::take_enclosing_media_hit(probe, view, view.closest(probe.origin, path.direction),
                                                             path.direction);
        m.current = probe.list;
    }
    m.tracked = m.current;
    const auto sun_through_media = [&](Vec3 origin) {
        return sun_transmittance_through_media(c, rays, m, origin, path);
    };

    for (bool camera_ray = true; path.depth < c.max_depth; camera_ray = false) {
        const HitRecord hit = camera_ray ? first : transport_hit(rays, path.origin, path.direction);
        const PeriodicExit exit = core::periodic_exit_distance(scene.tiling, path.origin, path.direction);
        const TransportStep next = next_transport_step(scene, hit, exit, path.periodic_crossings);

        if (m.current.count > 0) {
            const float u = path.rng.next_float();  // drawn even when no collision follows
            const float sigma = active_medium_extinction(m.current, scene, path.direction);
            if (sigma > 0.0f) {
                const float free_path = core::free_path_length(u, sigma);
                if (free_path < next.distance) {
                    if (!medium_collision(c, rays, free_path, m, path, s)) break;
                    continue;
                }
            }
        }

        if (path.depth == 0 && (hit.hit || next.cross_tile)) track_camera_segment(m, next.distance);

        if (next.cross_tile) {
            if (!cross_tile(c, rays, exit, m, path)) break;
            continue;
        }
        if (!hit.hit) {
            add_environment(c, path, s);
            break;
        }

        const int32_t medium = core::boundary_medium(scene, hit.material_id);
        if (medium < 0) {
            if (!surface_interaction(c, rays, hit, path, s, sun_through_media)) break;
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
}

}  // namespace

PixelSums PixelPathScratch::sums(const BackwardLaunch& launch) {
    const auto bands = static_cast<std::size_t>(std::max(launch.n_bands, 0));
    throughput.resize(bands);
    radiance.resize(bands);
    event_radiance.resize(launch.event_aov ? kEventPlanes * bands : 0);
    order_radiance.resize(static_cast<std::size_t>(std::max(launch.order_slots, 0)) * bands);
    PixelSums s;
    s.throughput = throughput.data();
    s.radiance = radiance.data();
    s.event_radiance = event_radiance.data();
    s.order_radiance = order_radiance.data();
    return s;
}

template <class RayQuery>
void trace_pixel_row(const BackwardLaunch& c, const RayQuery& rays, int32_t y, int32_t pass,
                     PixelPathScratch& scratch) {
    if (c.n_bands <= 0) return;
    const PixelSums s = scratch.sums(c);
    const bool media = c.scene.media_count > 0;
    // a path that takes no step traces no camera ray, unless its media are probed
    const bool camera_rays = media || c.max_depth > 0;
    constexpr int kPacket = RayQuery::kPacketSize;
    for (int32_t x0 = 0; x0 < c.sensor.width; x0 += kPacket) {
        const int lanes = static_cast<int>(std::min<int32_t>(kPacket, c.sensor.width - x0));
        PixelPath paths[kPacket];
        int32_t pixel_x[kPacket];
        Vec3 origins[kPacket];
        Vec3 directions[kPacket];
        int started = 0;
        for (int lane = 0; lane < lanes; ++lane) {
            PixelPath& path = paths[started];
            if (!start_pixel_sample(c, rays, x0 + lane, y, pass, path)) continue;
            pixel_x[started] = x0 + lane;
            origins[started] = path.origin;
            directions[started] = path.direction;
            ++started;
        }
        HitRecord first[kPacket];
        if (camera_rays && started > 0) rays.closest_hits(started, origins, directions, kTransportNear, kTransportFar, first);
        for (int k = 0; k < started; ++k) {
            start_pixel_sums(c, s);
            if (media) {
                trace_pixel_media(c, rays, paths[k], first[k], s);
            } else {
                trace_pixel(c, rays, paths[k], first[k], s);
            }
            finish_pixel_sample(c, pixel_x[k], y, s);
        }
    }
}

template void trace_pixel_row<EmbreeRayQuery>(const BackwardLaunch&, const EmbreeRayQuery&, int32_t, int32_t,
                                              PixelPathScratch&);
#if VORN_RAY_RECORDING
template void trace_pixel_row<RecordingRayQuery>(const BackwardLaunch&, const RecordingRayQuery&, int32_t, int32_t,
                                                 PixelPathScratch&);
#endif

}  // namespace vorn::embree
