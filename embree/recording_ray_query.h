#pragma once
// A ray query that records every ray it hands to Embree, for the benchmark that replays the project's
// rays through raw Embree. Compiled only when VORN_RAY_RECORDING is set (a benchmark build); shipped
// builds trace through EmbreeRayQuery alone.
#if VORN_RAY_RECORDING
#include <cstdint>
#include <string>

#include "embree/ray_query.h"
#include "embree/recorded_ray.h"

namespace vorn::embree {

// Appends a ray to the calling thread's buffer (buffers outlive their threads).
void record_ray(std::uint32_t kind, Vec3 origin, Vec3 direction, float t_near, float t_far);
// Appends every buffer to the file named by the environment variable VORN_RAY_RECORD (nothing when it
// is unset) and empties them; runs once more when the process ends.
void flush_ray_recording();

class RecordingRayQuery {
public:
    static constexpr int kPacketSize = EmbreeRayQuery::kPacketSize;

    explicit RecordingRayQuery(const EmbreeSceneManager& scene) : rays_(scene) {}

    backend::HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far,
                                   HitFields fields = HitFields::normals) const {
        record_ray(0, origin, direction, t_near, t_far);
        return rays_.closest_hit(origin, direction, t_near, t_far, fields);
    }
    void closest_hits(int n, const Vec3* origins, const Vec3* directions, float t_near, float t_far,
                      backend::HitRecord* records) const {
        for (int i = 0; i < n; ++i) record_ray(2, origins[i], directions[i], t_near, t_far);
        rays_.closest_hits(n, origins, directions, t_near, t_far, records);
    }
    bool occluded(Vec3 origin, Vec3 direction, float t_far) const {
        record_ray(1, origin, direction, EmbreeRayQuery::kShadowRayStart, t_far);
        return rays_.occluded(origin, direction, t_far);
    }
    bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const {
        return core::occluded_through_tiles(*this, rays_.tiling(), origin, direction, t_far);
    }

private:
    EmbreeRayQuery rays_;
};

}  // namespace vorn::embree
#endif
