// The ray queries of the CPU scene. They read the committed Embree scenes of the last build and
// change nothing, so any number of threads may run them at once.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "embree/ray_query.h"
#include "embree/recording_ray_query.h"
#include "embree/embree_scene_manager.h"
#include "embree/worker_pool.h"

namespace vorn::embree {

namespace {

// The scene's own single-ray queries; a benchmark build records them (trace_closest batches excepted).
#if VORN_RAY_RECORDING
using SceneRayQuery = RecordingRayQuery;
#else
using SceneRayQuery = EmbreeRayQuery;
#endif

}  // namespace

namespace {

template <class Packet>
void fill_lane(Packet& ray, int i, const float o[3], const float d[3], float t_near, float t_far) {
    ray.org_x[i] = o[0];
    ray.org_y[i] = o[1];
    ray.org_z[i] = o[2];
    ray.tnear[i] = t_near;
    ray.dir_x[i] = d[0];
    ray.dir_y[i] = d[1];
    ray.dir_z[i] = d[2];
    ray.time[i] = 0.0f;
    ray.tfar[i] = t_far;
    ray.mask[i] = 0xFFFFFFFFu;
    ray.id[i] = static_cast<unsigned>(i);
    ray.flags[i] = 0;
}

// Embree's packet kernels compute on every lane and mask only the results: a lane left as stack garbage
// (denormals, NaN) would slow every traversal step of the valid ones. An invalid lane holds a plain
// empty ray instead.
template <class Packet>
void fill_invalid_lane(Packet& ray, int i) {
    const float o[3] = {0.0f, 0.0f, 0.0f};
    const float d[3] = {0.0f, 0.0f, 1.0f};
    fill_lane(ray, i, o, d, 0.0f, 0.0f);
}

// Sets lane i of a ray packet; a ray Embree cannot take leaves its lane invalid (false).
template <class Packet>
bool set_lane(Packet& ray, int i, Vec3 origin, Vec3 direction, float t_near, float t_far) {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    if (!traceable_ray(o, d, t_near, t_far)) {
        fill_invalid_lane(ray, i);
        return false;
    }
    fill_lane(ray, i, o, d, t_near, t_far);
    return true;
}

// Writes a zero byte into every 4 KiB of the fresh result arrays of n rows, on the pool's workers, each
// taking whole 2 MiB pieces aligned as huge pages are. Fresh memory is zeroed by the kernel at the first
// write into each page, and a transparent huge page by every thread that faults it at once, all but one
// copy then thrown away: workers tracing neighbouring blocks fault the same huge pages together (a
// quarter of an 8-thread batch's processor time went to zeroing pages before this pass).
void first_touch(const backend::HitColumns& out, std::size_t n, WorkerPool& pool) {
    const std::pair<void*, std::size_t> columns[] = {
        {out.t, 4 * n},           {out.instance_id, 4 * n},      {out.primitive_id, 4 * n},
        {out.global_primitive_id, 4 * n}, {out.hit, n},          {out.is_back_face, n},
        {out.normal, 12 * n},     {out.geometric_normal, 12 * n}, {out.material_id, 4 * n}};
    constexpr std::uintptr_t kPiece = std::uintptr_t{1} << 21;
    constexpr std::uintptr_t kPage = 4096;
    struct Piece {
        unsigned char* first;
        unsigned char* last;
    };
    std::vector<Piece> pieces;
    for (const auto& [data, bytes] : columns) {
        auto* begin = static_cast<unsigned char*>(data);
        unsigned char* const end = begin + bytes;
        while (begin < end) {
            const std::uintptr_t next = (reinterpret_cast<std::uintptr_t>(begin) / kPiece + 1) * kPiece;
            unsigned char* const stop = std::min(end, begin + (next - reinterpret_cast<std::uintptr_t>(begin)));
            pieces.push_back({begin, stop});
            begin = stop;
        }
    }
    pool.for_each_index(static_cast<std::int64_t>(pieces.size()), [&](int, std::int64_t index) {
        const Piece& piece = pieces[static_cast<std::size_t>(index)];
        for (unsigned char* byte = piece.first; byte < piece.last;) {
            *static_cast<volatile unsigned char*>(byte) = 0;
            byte += kPage - reinterpret_cast<std::uintptr_t>(byte) % kPage;
        }
    });
}

}  // namespace

template <int W, class RayHitW, class Trace>
void EmbreeRayQuery::closest_hits_packet(int n, const Vec3* origins, const Vec3* directions, float t_near, float t_far,
                                         backend::HitRecord* records, Trace&& trace) const {
    alignas(64) int valid[W];
    alignas(64) RayHitW packet;
    core::RayStart starts[W];
    bool any = false;
    for (int i = 0; i < W; ++i) {
        valid[i] = 0;
        packet.hit.geomID[i] = RTC_INVALID_GEOMETRY_ID;
        if (i >= n) {
            fill_invalid_lane(packet.ray, i);
            continue;
        }
        records[i] = backend::HitRecord{};
        records[i].t = t_far;
        starts[i] = core::start_ray_in(start_box_, origins[i], directions[i], t_near, t_far);
        if (starts[i].misses) {
            fill_invalid_lane(packet.ray, i);
            continue;
        }
        if (!set_lane(packet.ray, i, starts[i].origin, directions[i], starts[i].t_near, starts[i].t_far)) continue;
        valid[i] = -1;
        any = true;
        packet.hit.primID[i] = RTC_INVALID_GEOMETRY_ID;
        for (auto& level : packet.hit.instID) level[i] = RTC_INVALID_GEOMETRY_ID;
    }
    if (!any) return;
    trace(valid, &packet);
    for (int i = 0; i < n; ++i) {
        if (valid[i] == 0 || packet.hit.geomID[i] == RTC_INVALID_GEOMETRY_ID) continue;
        RTCRayHit single;
        single.ray.tfar = packet.ray.tfar[i];
        single.hit.Ng_x = packet.hit.Ng_x[i];
        single.hit.Ng_y = packet.hit.Ng_y[i];
        single.hit.Ng_z = packet.hit.Ng_z[i];
        single.hit.u = packet.hit.u[i];
        single.hit.v = packet.hit.v[i];
        single.hit.primID = packet.hit.primID[i];
        single.hit.geomID = packet.hit.geomID[i];
        for (int level = 0; level < RTC_MAX_INSTANCE_LEVEL_COUNT; ++level) single.hit.instID[level] = packet.hit.instID[level][i];
        const float o[3] = {starts[i].origin.x, starts[i].origin.y, starts[i].origin.z};
        const float d[3] = {directions[i].x, directions[i].y, directions[i].z};
        fill_hit(single, o, d, HitFields::normals, records[i]);
        records[i].t += starts[i].skipped;
    }
}

void EmbreeRayQuery::closest_hits(int n, const Vec3* origins, const Vec3* directions, float t_near, float t_far,
                                  backend::HitRecord* records) const {
    closest_hits_packet<kPacketSize, RTCRayHit8>(n, origins, directions, t_near, t_far, records,
                                                 [&](const int* valid, RTCRayHit8* packet) {
                                                     rtc_intersect8_coherent(valid, scene_, packet);
                                                 });
}

void EmbreeRayQuery::closest_hit_rows(std::size_t n, const float* origins, const float* directions, float t_near,
                                      float t_far, backend::HitRecord* records) const {
    RTCRayHit queries[kRowChunk];
    bool traced[kRowChunk];
    core::RayStart starts[kRowChunk];
    float started[kRowChunk][3];
    for (std::size_t k = 0; k < n; ++k) {
        const float* o = origins + 3 * k;
        const float* d = directions + 3 * k;
        starts[k] = core::start_ray_in(start_box_, {o[0], o[1], o[2]}, {d[0], d[1], d[2]}, t_near, t_far);
        started[k][0] = starts[k].origin.x;
        started[k][1] = starts[k].origin.y;
        started[k][2] = starts[k].origin.z;
        traced[k] = !starts[k].misses &&
                    begin_closest_hit(started[k], d, starts[k].t_near, starts[k].t_far, queries[k], records[k]);
        if (traced[k]) rtc_intersect1(scene_, &queries[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (traced[k] && queries[k].hit.geomID != RTC_INVALID_GEOMETRY_ID) {
            fill_hit(queries[k], started[k], directions + 3 * k, HitFields::normals, records[k]);
        }
        if (traced[k]) {
            from_start(starts[k], t_far, records[k]);
        } else {
            records[k] = missed(t_far);
        }
    }
}

HitRecord EmbreeSceneManager::intersect_closest(const float origin[3], const float direction[3], float tnear,
                                                float tfar) const {
    return SceneRayQuery(*this).closest_hit(load_vec3(origin), load_vec3(direction), tnear, tfar);
}

bool EmbreeSceneManager::occluded(const float origin[3], const float direction[3], float tfar) const {
    return SceneRayQuery(*this).occluded(load_vec3(origin), load_vec3(direction), tfar);
}

bool EmbreeSceneManager::occluded_periodic(const float origin[3], const float direction[3], float tfar) const {
    return SceneRayQuery(*this).occluded_periodic(load_vec3(origin), load_vec3(direction), tfar);
}

void EmbreeSceneManager::trace_closest(const float* origins, const float* directions, std::size_t n, float t_min,
                                       float t_max, const backend::HitColumns& out, int num_threads) const {
    const EmbreeRayQuery rays(*this);
    // Blocks of consecutive rays claimed one at a time: neighbouring rows share cache lines.
    constexpr std::size_t kBlock = 1024;
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // Each block is checked by the worker that traces it; every block is checked, so the ray refused
    // is the lowest unusable one, as a check of the whole batch before tracing would find.
    std::atomic<std::size_t> first_unusable{n};
    const auto trace_block = [&](std::size_t block) {
        const std::size_t first = block * kBlock;
        const std::size_t last = std::min(n, first + kBlock);
        const std::size_t unusable =
            description_.first_unusable_trace_ray(origins, directions, first, last, t_min, t_max);
        if (unusable < last) {
            std::size_t lowest = first_unusable.load(std::memory_order_relaxed);
            while (unusable < lowest && !first_unusable.compare_exchange_weak(lowest, unusable)) {
            }
            return;
        }
        // a batch with an unusable ray returns no hits: the rest need not be traced
        if (first_unusable.load(std::memory_order_relaxed) < n) return;
        // the records of a chunk stay in the first-level cache until its rows are written
        constexpr std::size_t kChunk = EmbreeRayQuery::kRowChunk;
        backend::HitRecord records[kChunk];
        for (std::size_t chunk = first; chunk < last; chunk += kChunk) {
            const std::size_t count = std::min(kChunk, last - chunk);
            rays.closest_hit_rows(count, origins + 3 * chunk, directions + 3 * chunk, t_min, t_max, records);
            out.write(chunk, records, count);
        }
    };
    const std::size_t workers =
        std::min(static_cast<std::size_t>(resolve_worker_count(num_threads)), std::max<std::size_t>(blocks, 1));
    WorkerPool pool(static_cast<int>(workers));
    if (workers > 1) first_touch(out, n, pool);
    pool.for_each_index(static_cast<std::int64_t>(blocks),
                        [&](int, std::int64_t block) { trace_block(static_cast<std::size_t>(block)); });
    if (first_unusable.load() < n) {
        description_.refuse_trace_ray(first_unusable.load(), directions + 3 * first_unusable.load());
    }
}

}  // namespace vorn::embree
