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

void PixelPathScratch::size_for(const BackwardLaunch& launch) {
    const auto bands = static_cast<std::size_t>(std::max(launch.n_bands, 0));
    const std::size_t events = launch.event_aov ? kEventPlanes * bands : 0;
    const std::size_t orders = static_cast<std::size_t>(std::max(launch.order_slots, 0)) * bands;
    throughput.resize(kLanes * bands);
    radiance.resize(kLanes * bands);
    event_radiance.resize(kLanes * events);
    order_radiance.resize(kLanes * orders);
    for (std::size_t k = 0; k < kLanes; ++k) {
        PixelSums& s = lanes[k];
        s.throughput = throughput.data() + k * bands;
        s.radiance = radiance.data() + k * bands;
        s.event_radiance = launch.event_aov ? event_radiance.data() + k * events : nullptr;
        s.order_radiance = launch.order_slots > 0 ? order_radiance.data() + k * orders : nullptr;
        s.plane_stride = static_cast<std::int64_t>(bands);
    }
}

namespace {

// The paths of `lanes` samples of row y advancing together: each round traces the bounce rays of every
// live path as one packet, then their sun rays as another, and runs each lane's own steps of trace_pixel
// in between. A lane keeps its own generator and sums and takes exactly trace_pixel's steps, so its
// result is the one it would have traced alone. The scratch's `first` holds the closest hits of the
// camera rays.
template <class RayQuery>
void trace_pixel_stream(const BackwardLaunch& c, const RayQuery& rays, int lanes, PixelPath* paths,
                        const int32_t* pixel_x, int32_t y, PixelPathScratch& scratch) {
    constexpr int kLanes = RayQuery::kStreamSize;
    static_assert(kLanes <= PixelPathScratch::kLanes);
    // Embree's packet traversal costs about as much for a few live lanes as for a full packet: below half
    // full, the rays of a round go one by one
    constexpr int kFewestPacketRays = kLanes / 2;
    // the sun ray of a hit is known before the surface step asks for it only where one ray answers it
    const bool sun_rays_ahead = c.radiance_mode == kRadianceOptical && c.scene.tiling.num_repetitions <= 0;
    const bool sample_planes = c.event_aov || c.order_slots > 0;
    const PixelSums* sums = scratch.lanes;
    Vec3* origins = scratch.origins;
    Vec3* directions = scratch.directions;
    Vec3* sun_origins = scratch.sun_origins;
    HitRecord* found = scratch.found;
    // the lanes whose paths go on, in lane order
    int alive[kLanes];
    int m = 0;
    for (int k = 0; k < lanes; ++k) {
        start_pixel_sums(c, sums[k]);
        if (sample_planes) clear_sample_planes(c, sums[k]);
        alive[m++] = k;
    }
    for (bool camera_ray = true;; camera_ray = false) {
        // trace_pixel's loop test
        int n = 0;
        for (int i = 0; i < m; ++i) {
            const int k = alive[i];
            if (paths[k].depth < c.max_depth) alive[n++] = k;
        }
        m = n;
        if (m == 0) break;
        // the hit of lane alive[i] is hits[i]: every lane is still alive in the camera round, so there
        // alive[i] is i
        const HitRecord* hits = camera_ray ? scratch.first : found;
        if (!camera_ray) {
            // the bounce rays of the round as one packet
            for (int i = 0; i < m; ++i) {
                origins[i] = paths[alive[i]].origin;
                directions[i] = paths[alive[i]].direction;
            }
            if (m >= kFewestPacketRays) {
                rays.closest_hits_incoherent(m, origins, directions, kTransportNear, kTransportFar, found);
            } else {
                for (int i = 0; i < m; ++i) {
                    found[i] = rays.closest_hit(origins[i], directions[i], kTransportNear, kTransportFar);
                }
            }
        }
        // the sun rays the surface steps of this round will ask for, as one packet if enough ask
        int asked = 0;
        int sun_ray_of[kLanes];
        bool blocked[kLanes];
        if (sun_rays_ahead) {
            for (int i = 0; i < m; ++i) {
                const HitRecord& hit = hits[i];
                sun_ray_of[i] = -1;
                if (!hit.hit) continue;
                const backend::SurfaceMaterial& material = c.scene.materials[hit.material_id];
                if (!takes_sun_light(material, dot(load_vec3(hit.normal), c.sun))) continue;
                sun_ray_of[i] = asked;
                sun_origins[asked++] = sun_ray_origin(c, hit);
            }
        }
        const bool traced_ahead = asked >= kFewestPacketRays;
        if (traced_ahead) rays.occluded_each(asked, sun_origins, c.sun, kBackwardSunRayFar, blocked);

        n = 0;
        for (int i = 0; i < m; ++i) {
            const int k = alive[i];
            PixelPath& path = paths[k];
            const HitRecord& hit = hits[i];
            bool goes_on;
            if (hit.hit) {
                const int ahead = traced_ahead ? sun_ray_of[i] : -1;
                const auto sun_visibility = [&](Vec3 origin) {
                    // the surface step asks for the very ray traced ahead: both take it from
                    // takes_sun_light and sun_ray_origin
                    if (ahead >= 0) return blocked[ahead] ? 0.0f : 1.0f;
                    return sun_visible_from(c, rays, origin) ? 1.0f : 0.0f;
                };
                goes_on = surface_interaction(c, rays, hit, path, sums[k], sun_visibility);
            } else {
                goes_on = continue_after_miss(c, path, sums[k]);
            }
            if (goes_on) alive[n++] = k;
        }
        m = n;
    }
    for (int k = 0; k < lanes; ++k) finish_pixel_sample(c, pixel_x[k], y, sums[k]);
}

}  // namespace

template <class RayQuery>
void trace_pixel_row(const BackwardLaunch& c, const RayQuery& rays, int32_t y, int32_t first_pass, int32_t passes,
                     PixelPathScratch& scratch) {
    if (c.n_bands <= 0 || passes <= 0) return;
    scratch.size_for(c);
    const PixelSums s = scratch.lanes[0];
    const bool media = c.scene.media_count > 0;
    const TransportView<RayQuery> view(c.scene, rays);
    const ResidentFieldEmission resident{c};
    // a path that takes no step traces no camera ray, unless its media are probed
    const bool camera_rays = media || c.max_depth > 0;
    constexpr int kPacket = RayQuery::kPacketSize;
    constexpr int kGroup = RayQuery::kStreamSize;
    static_assert(kGroup % kPacket == 0 && kGroup <= PixelPathScratch::kLanes);
    Vec3* origins = scratch.origins;
    Vec3* directions = scratch.directions;
    HitRecord* first = scratch.first;
    // the row's samples pixel by pixel, each pixel's passes in pass order: sample i is pass
    // first_pass + i % passes of pixel i / passes
    const int64_t samples = static_cast<int64_t>(c.sensor.width) * passes;
    for (int64_t s0 = 0; s0 < samples; s0 += kGroup) {
        const int lanes = static_cast<int>(std::min<int64_t>(kGroup, samples - s0));
        PixelPath paths[kGroup];
        int32_t pixel_x[kGroup];
        int started = 0;
        for (int p0 = 0; p0 < lanes; p0 += kPacket) {
            const int packet_start = started;
            for (int lane = p0; lane < std::min(lanes, p0 + kPacket); ++lane) {
                const int64_t sample = s0 + lane;
                const auto x = static_cast<int32_t>(sample / passes);
                const auto pass = static_cast<int32_t>(first_pass + sample % passes);
                PixelPath& path = paths[started];
                if (!start_pixel_sample(c, rays, x, y, pass, path)) continue;
                pixel_x[started] = x;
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
            trace_pixel_stream(c, rays, started, paths, pixel_x, y, scratch);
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
                                              int32_t, PixelPathScratch&);
#if VORN_RAY_RECORDING
template void trace_pixel_row<RecordingRayQuery>(const BackwardLaunch&, const RecordingRayQuery&, int32_t, int32_t,
                                                 int32_t, PixelPathScratch&);
#endif

}  // namespace vorn::embree
