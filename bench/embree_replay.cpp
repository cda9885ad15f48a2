// Replays rays recorded by a VORN_RAY_RECORDING build through Embree alone, on the scene they were
// traced in, and prints the seconds the replay took: the limit the CPU tracers are measured against.
//
//   vorn_embree_replay SCENE RAYS THREADS
//
// SCENE (little-endian): int32 mesh count; per mesh int32 vertex count V, int32 triangle count T, V x 3
// float32, T x 3 int32; int32 instance count; per instance int32 mesh id and the 3x4 row-major
// object-to-world float32 transform. RAYS: records of 36 bytes (uint32 kind: 0 closest hit, 1 occlusion;
// float32 origin[3], direction[3], t_near, t_far). The scene is built as the scene manager builds it:
// one triangle scene per mesh, instanced in one top-level scene, medium build quality.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "embree/recorded_ray.h"
#include "embree/rtcore_api.h"

namespace {

using vorn::embree::RecordedRay;

template <class T>
void read(std::FILE* file, T* values, std::size_t count) {
    if (std::fread(values, sizeof(T), count, file) != count) throw std::runtime_error("short read");
}

RTCScene build_scene(RTCDevice device, const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    std::int32_t meshes = 0;
    read(file, &meshes, 1);
    std::vector<RTCScene> mesh_scenes;
    for (std::int32_t m = 0; m < meshes; ++m) {
        std::int32_t counts[2];
        read(file, counts, 2);
        RTCScene scene = rtcNewScene(device);
        rtcSetSceneFlags(scene, RTC_SCENE_FLAG_NONE);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0,
                                                                      RTC_FORMAT_FLOAT3, 3 * sizeof(float),
                                                                      static_cast<std::size_t>(counts[0])));
        read(file, vertices, 3 * static_cast<std::size_t>(counts[0]));
        auto* indices = static_cast<std::uint32_t*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(std::uint32_t),
            static_cast<std::size_t>(counts[1])));
        read(file, indices, 3 * static_cast<std::size_t>(counts[1]));
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
        mesh_scenes.push_back(scene);
    }
    std::int32_t instances = 0;
    read(file, &instances, 1);
    RTCScene top = rtcNewScene(device);
    rtcSetSceneFlags(top, RTC_SCENE_FLAG_NONE);
    rtcSetSceneBuildQuality(top, RTC_BUILD_QUALITY_MEDIUM);
    for (std::int32_t i = 0; i < instances; ++i) {
        std::int32_t mesh = 0;
        float m[12];
        read(file, &mesh, 1);
        read(file, m, 12);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryInstancedScene(geometry, mesh_scenes.at(static_cast<std::size_t>(mesh)));
        const float column_major[16] = {m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0,
                                        m[3], m[7], m[11], 1};
        rtcSetGeometryTransform(geometry, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, column_major);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(top, geometry);
        rtcReleaseGeometry(geometry);
    }
    rtcCommitScene(top);
    std::fclose(file);
    for (RTCScene scene : mesh_scenes) rtcReleaseScene(scene);
    return top;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SCENE RAYS THREADS\n", argv[0]);
        return 2;
    }
    try {
        RTCDevice device = rtcNewDevice(nullptr);
        RTCScene scene = build_scene(device, argv[1]);
        std::FILE* file = std::fopen(argv[2], "rb");
        if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + argv[2]);
        std::fseek(file, 0, SEEK_END);
        const auto count = static_cast<std::size_t>(std::ftell(file)) / sizeof(RecordedRay);
        std::fseek(file, 0, SEEK_SET);
        std::vector<RecordedRay> rays(count);
        read(file, rays.data(), count);
        std::fclose(file);
        const int threads = std::atoi(argv[3]);

        constexpr std::size_t kBlock = 4096;
        std::atomic<std::size_t> next{0};
        std::vector<double> sums(static_cast<std::size_t>(threads), 0.0);
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                double sum = 0.0;
                for (;;) {
                    const std::size_t first = next.fetch_add(kBlock);
                    if (first >= count) break;
                    const std::size_t last = first + kBlock < count ? first + kBlock : count;
                    for (std::size_t i = first; i < last; ++i) {
                        const RecordedRay& r = rays[i];
                        RTCRayHit query{};
                        query.ray.org_x = r.origin[0];
                        query.ray.org_y = r.origin[1];
                        query.ray.org_z = r.origin[2];
                        query.ray.tnear = r.t_near;
                        query.ray.dir_x = r.direction[0];
                        query.ray.dir_y = r.direction[1];
                        query.ray.dir_z = r.direction[2];
                        query.ray.tfar = r.t_far;
                        query.ray.mask = 0xFFFFFFFFu;
                        if (r.kind == 0) {
                            query.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                            query.hit.instID[0] = RTC_INVALID_GEOMETRY_ID;
                            vorn::embree::rtc_intersect1(scene, &query);
                            if (query.hit.geomID != RTC_INVALID_GEOMETRY_ID) sum += query.ray.tfar;
                        } else {
                            vorn::embree::rtc_occluded1(scene, &query.ray);
                            sum += query.ray.tfar < 0.0f ? 1.0 : 0.0;
                        }
                    }
                }
                sums[static_cast<std::size_t>(t)] = sum;
            });
        }
        for (std::thread& worker : workers) worker.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double total = 0.0;
        for (const double s : sums) total += s;
        std::printf("%zu rays %.6f s checksum %.6g\n", count, seconds, total);
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
