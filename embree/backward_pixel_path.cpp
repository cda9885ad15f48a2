/*
 * Traces the samples of one image tile on the CPU. The worker's scratch is sized first, then
 * samples are started in packets whose camera rays are traced together, and each path is followed
 * alone from its first hit. All paths of a call share one set of sample sums, so a path has to be
 * started, traced and finished before the next one begins. In scenes with media, leaf emission is
 * asked of the resident fields first.
 */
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
        // Both the table of sources and a field of this kind for the instance may be absent;
        // returning before anything is added leaves the emission wholly to the instance's own.
        if (c.resident_sources == nullptr || c.resident_sources->field_for_instance(instance, kind) == nullptr) {
            return false;
        }
        const float p[3] = {point.x, point.y, point.z};
        const float n[3] = {leaf_normal.x, leaf_normal.y, leaf_normal.z};
        for (int32_t b = 0; b < c.n_bands; ++b) {
            const double value = c.resident_sources->value(instance, p, n, kind, b, back_face);
            add_contribution(c, s, b, value * s.throughput[b], kEventEmission, interactions);
        }
        // True even when every band's value was zero: the field has answered, and the instance's
        // emission must not be added on top.
        return true;
    }
};

}  // namespace

// The pointers in sums are taken after the last resize, because a resize may move the storage.
// Resizing to the same length keeps old values, so this is no reset between samples.
void PixelPathScratch::size_for(const BackwardLaunch& launch) {
    // Clamped before use as a size: a count of -1 cast to size_t would ask for an enormous vector.
    const auto bands = static_cast<std::size_t>(std::max(launch.n_bands, 0));
    throughput.resize(bands);
    radiance.resize(bands);
    event_radiance.resize(launch.event_aov ? kEventPlanes * bands : 0);
    order_radiance.resize(static_cast<std::size_t>(std::max(launch.order_slots, 0)) * bands);
    sums.throughput = throughput.data();
    sums.radiance = radiance.data();
    sums.event_radiance = launch.event_aov ? event_radiance.data() : nullptr;
    sums.order_radiance = launch.order_slots > 0 ? order_radiance.data() : nullptr;
    sums.plane_stride = static_cast<std::int64_t>(bands);
}

template <class RayQuery>
void trace_pixel_tile(const BackwardLaunch& c, const RayQuery& rays, const PixelTile& tile, int32_t first_pass,
                      int32_t passes, PixelPathScratch& scratch) {
    if (c.n_bands <= 0 || passes <= 0 || tile.width <= 0 || tile.height <= 0) return;
    scratch.size_for(c);
    // Copied only after size_for, which sets the pointers it holds.
    const PixelSums s = scratch.sums;
    const bool media = c.scene.media_count > 0;
    const bool sample_planes = c.event_aov || c.order_slots > 0;
    const TransportView<RayQuery> view(c.scene, rays);
    const ResidentFieldEmission resident{c};
    // a path that takes no step traces no camera ray, unless its media are probed
    const bool camera_rays = media || c.max_depth > 0;
    constexpr int kPacket = RayQuery::kPacketSize;
    static_assert(kPacket <= PixelPathScratch::kCameraRays);
    Vec3* origins = scratch.origins;
    Vec3* directions = scratch.directions;
    HitRecord* first = scratch.first;
    // the tile's samples pixel by pixel, down each column of the tile and then the next column, each
    // pixel's passes in pass order: sample i is pass first_pass + i % passes of the tile's pixel i / passes
    const int64_t samples = static_cast<int64_t>(tile.width) * tile.height * passes;
    for (int64_t s0 = 0; s0 < samples; s0 += kPacket) {
        // The last packet may be short: 20 samples in packets of 8 give 8, 8 and 4 lanes.
        const int lanes = static_cast<int>(std::min<int64_t>(kPacket, samples - s0));
        PixelPath paths[kPacket];
        int32_t pixel_x[kPacket];
        int32_t pixel_y[kPacket];
        int started = 0;
        for (int lane = 0; lane < lanes; ++lane) {
            const int64_t sample = s0 + lane;
            // With 16 passes and a tile 8 rows high, sample 150 is pixel 9, pass first_pass + 6,
            // at column tile.x + 1 and row tile.y + 1.
            const int64_t pixel = sample / passes;
            const auto x = static_cast<int32_t>(tile.x + pixel / tile.height);
            const auto y = static_cast<int32_t>(tile.y + pixel % tile.height);
            const auto pass = static_cast<int32_t>(first_pass + sample % passes);
            PixelPath& path = paths[started];
            // A sample that does not start leaves started as it is, so the next one takes its slot
            // and the packet stays dense.
            if (!start_pixel_sample(c, rays, x, y, pass, path)) continue;
            pixel_x[started] = x;
            pixel_y[started] = y;
            origins[started] = path.origin;
            directions[started] = path.direction;
            ++started;
        }
        if (camera_rays && started > 0) {
            rays.closest_hits(started, origins, directions, kTransportNear, kTransportFar, first);
        }
        // One path at a time, since they all write into s.
        for (int k = 0; k < started; ++k) {
            start_pixel_sums(c, s);
            if (media) {
                clear_sample_planes(c, s);
                trace_pixel_media(c, rays, view, paths[k], first[k], s, resident);
            } else {
                if (sample_planes) clear_sample_planes(c, s);
                trace_pixel(c, rays, paths[k], first[k], s);
            }
            finish_pixel_sample(c, pixel_x[k], pixel_y[k], s);
        }
    }
}

// The template's body is visible only here, so each ray query type used elsewhere needs its
// instantiation in this place.
template void trace_pixel_tile<EmbreeRayQuery>(const BackwardLaunch&, const EmbreeRayQuery&, const PixelTile&,
                                               int32_t, int32_t, PixelPathScratch&);
#if VORN_RAY_RECORDING
template void trace_pixel_tile<RecordingRayQuery>(const BackwardLaunch&, const RecordingRayQuery&, const PixelTile&,
                                                  int32_t, int32_t, PixelPathScratch&);
#endif

}  // namespace vorn::embree
