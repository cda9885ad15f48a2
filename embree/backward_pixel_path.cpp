#include "embree/backward_pixel_path.h"

#include <algorithm>

#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"
#include "embree/turbid_transport.h"
#include "turbid/turbid_field_source.h"

namespace vorn::embree {

namespace {

// Emission of a leaf collision from the resident TurbidField of the instance's domain, when that field
// carries a source of the run's kind. False: it carries none, and the instance's own emission applies.
struct ResidentFieldEmission {
    const BackwardLaunch& c;

    bool operator()(int32_t instance, Vec3 point, Vec3 leaf_normal, bool back_face, int32_t interactions,
                    PixelSums s) const {
        const auto kind = c.radiance_mode == kRadianceThermal ? turbid::TurbidFieldSpectralSource::thermal
                                                              : turbid::TurbidFieldSpectralSource::sif;
        if (c.resident_sources == nullptr || c.resident_sources->field_for_instance(instance, kind) == nullptr) {
            return false;
        }
        const float p[3] = {point.x, point.y, point.z};
        const float n[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double value = c.resident_sources->value(instance, p, n, kind, b, back_face);
            add_contribution(c, s, b, value * s.throughput[b], kEventEmission, interactions);
        }
        return true;
    }
};

}  // namespace

PixelSums PixelPathScratch::sums(const BackwardLaunch& launch, int lane) {
    const auto bands = static_cast<std::size_t>(std::max(launch.n_bands, 0));
    const std::size_t events = launch.event_aov ? kEventPlanes * bands : 0;
    const std::size_t orders = static_cast<std::size_t>(std::max(launch.order_slots, 0)) * bands;
    throughput.resize(kLanes * bands);
    radiance.resize(kLanes * bands);
    event_radiance.resize(kLanes * events);
    order_radiance.resize(kLanes * orders);
    const auto k = static_cast<std::size_t>(lane);
    PixelSums s;
    s.throughput = throughput.data() + k * bands;
    s.radiance = radiance.data() + k * bands;
    s.event_radiance = launch.event_aov ? event_radiance.data() + k * events : nullptr;
    s.order_radiance = launch.order_slots > 0 ? order_radiance.data() + k * orders : nullptr;
    s.plane_stride = static_cast<std::int64_t>(bands);
    return s;
}

namespace {

// The paths of `lanes` samples of row y advancing together: each round traces the bounce rays of every
// live path as one packet, then their sun rays as another, and runs each lane's own steps of trace_pixel
// in between. A lane keeps its own generator and sums and takes exactly trace_pixel's steps, so its
// result is the one it would have traced alone. `first` holds the closest hits of the camera rays.
template <class RayQuery>
void trace_pixel_stream(const BackwardLaunch& c, const RayQuery& rays, int lanes, PixelPath* paths,
                        const HitRecord* first, const int32_t* pixel_x, int32_t y, PixelPathScratch& scratch) {
    constexpr int kLanes = RayQuery::kStreamSize;
    static_assert(kLanes <= PixelPathScratch::kLanes);
    // Embree's packet traversal costs about as much for a few live lanes as for a full packet: below half
    // full, the rays of a round go one by one
    constexpr int kFewestPacketRays = kLanes / 2;
    // the sun ray of a hit is known before the surface step asks for it only where one ray answers it
    const bool sun_rays_ahead = c.radiance_mode == kRadianceOptical && c.scene.tiling.num_repetitions <= 0;
    PixelSums sums[kLanes];
    HitRecord hits[kLanes];
    bool live[kLanes];
    for (int k = 0; k < lanes; ++k) {
        sums[k] = scratch.sums(c, k);
        start_pixel_sums(c, sums[k]);
        clear_sample_planes(c, sums[k]);
        hits[k] = first[k];
        live[k] = true;
    }
    for (bool camera_ray = true;; camera_ray = false) {
        // trace_pixel's loop test, then the bounce rays of the round as one packet
        int traced[kLanes];
        Vec3 origins[kLanes];
        Vec3 directions[kLanes];
        int n = 0;
        for (int k = 0; k < lanes; ++k) {
            if (live[k] && !(paths[k].depth < c.max_depth)) live[k] = false;
            if (!live[k] || camera_ray) continue;
            traced[n] = k;
            origins[n] = paths[k].origin;
            directions[n] = paths[k].direction;
            ++n;
        }
        if (n >= kFewestPacketRays) {
            HitRecord found[kLanes];
            rays.closest_hits_incoherent(n, origins, directions, kTransportNear, kTransportFar, found);
            for (int i = 0; i < n; ++i) hits[traced[i]] = found[i];
        } else {
            for (int i = 0; i < n; ++i) {
                hits[traced[i]] = rays.closest_hit(origins[i], directions[i], kTransportNear, kTransportFar);
            }
        }
        // the sun rays the surface steps of this round will ask for, as one packet if enough ask
        int asked = 0;
        int sun_ray_of[kLanes];
        Vec3 sun_origins[kLanes];
        bool blocked[kLanes];
        bool any_live = false;
        for (int k = 0; k < lanes; ++k) {
            sun_ray_of[k] = -1;
            if (!live[k]) continue;
            any_live = true;
            const HitRecord& hit = hits[k];
            if (!sun_rays_ahead || !hit.hit) continue;
            const backend::SurfaceMaterial& material = c.scene.materials[hit.material_id];
            if (!takes_sun_light(material, dot(load_vec3(hit.normal), c.sun))) continue;
            sun_ray_of[k] = asked;
            sun_origins[asked++] = sun_ray_origin(c, hit);
        }
        if (!any_live) break;
        if (asked >= kFewestPacketRays) {
            rays.occluded_each(asked, sun_origins, c.sun, kBackwardSunRayFar, blocked);
        } else {
            for (int k = 0; k < lanes; ++k) sun_ray_of[k] = -1;
        }

        for (int k = 0; k < lanes; ++k) {
            if (!live[k]) continue;
            PixelPath& path = paths[k];
            const HitRecord& hit = hits[k];
            if (hit.hit) {
                const int ahead = sun_ray_of[k];
                const auto sun_visibility = [&](Vec3 origin) {
                    // the surface step asks for the very ray traced ahead: both take it from
                    // takes_sun_light and sun_ray_origin
                    if (ahead >= 0) return blocked[ahead] ? 0.0f : 1.0f;
                    return sun_visible_from(c, rays, origin) ? 1.0f : 0.0f;
                };
                live[k] = surface_interaction(c, rays, hit, path, sums[k], sun_visibility);
                continue;
            }
            live[k] = continue_after_miss(c, path, sums[k]);
        }
    }
    for (int k = 0; k < lanes; ++k) finish_pixel_sample(c, pixel_x[k], y, sums[k]);
}

}  // namespace

template <class RayQuery>
void trace_pixel_row(const BackwardLaunch& c, const RayQuery& rays, int32_t y, int32_t pass,
                     PixelPathScratch& scratch) {
    if (c.n_bands <= 0) return;
    const PixelSums s = scratch.sums(c);
    const bool media = c.scene.media_count > 0;
    const TransportView<RayQuery> view(c.scene, rays);
    const ResidentFieldEmission resident{c};
    // a path that takes no step traces no camera ray, unless its media are probed
    const bool camera_rays = media || c.max_depth > 0;
    constexpr int kPacket = RayQuery::kPacketSize;
    constexpr int kGroup = RayQuery::kStreamSize;
    static_assert(kGroup % kPacket == 0);
    for (int32_t x0 = 0; x0 < c.sensor.width; x0 += kGroup) {
        const int lanes = static_cast<int>(std::min<int32_t>(kGroup, c.sensor.width - x0));
        PixelPath paths[kGroup];
        int32_t pixel_x[kGroup];
        Vec3 origins[kGroup];
        Vec3 directions[kGroup];
        HitRecord first[kGroup];
        int started = 0;
        for (int p0 = 0; p0 < lanes; p0 += kPacket) {
            const int packet_start = started;
            for (int lane = p0; lane < std::min(lanes, p0 + kPacket); ++lane) {
                PixelPath& path = paths[started];
                if (!start_pixel_sample(c, rays, x0 + lane, y, pass, path)) continue;
                pixel_x[started] = x0 + lane;
                origins[started] = path.origin;
                directions[started] = path.direction;
                ++started;
            }
            const int count = started - packet_start;
            if (camera_rays && count > 0) {
                rays.closest_hits(count, origins + packet_start, directions + packet_start, kTransportNear,
                                  kTransportFar, first + packet_start);
            }
        }
        if (!media) {
            trace_pixel_stream(c, rays, started, paths, first, pixel_x, y, scratch);
            continue;
        }
        for (int k = 0; k < started; ++k) {
            start_pixel_sums(c, s);
            clear_sample_planes(c, s);
            trace_pixel_media(c, rays, view, paths[k], first[k], s, resident);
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
