// Embree alone, building what the CPU scene manager builds for N instances of one mesh on a 2 m grid, so
// that a step in build() per doubling of N can be told apart from our own work around Embree:
//
//   vorn_embree_build_steps flat N [CONFIG]      N copies of a 10-triangle soup as one world-space triangle
//                                                geometry in a robust scene (a mesh the plan flattens)
//   vorn_embree_build_steps instanced N [CONFIG] N instances of a 10,000-triangle soup split into
//                                                clamp(2^19 / N, 1, 32) cluster scenes, one instance geometry
//                                                per cluster and instance (a mesh the plan keeps instanced)
//
// CONFIG is rtcNewDevice's configuration string ("" by default; "threads=1", "hugepages=1", ...). Prints
// the processor seconds of making and attaching the geometries and of committing the top scene; run one N
// per process (bench/embree_build_steps.py runs them pinned and interleaved and takes medians).
#include "embree/rtcore_api.h"
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

double processor_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<float> soup(long triangles) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> corners(static_cast<std::size_t>(9 * triangles + 4));
  for (long k = 0; k < 9 * triangles; ++k) corners[static_cast<std::size_t>(k)] = u(rng);
  return corners;
}

RTCScene new_scene(RTCDevice device, bool robust) {
  RTCScene scene = rtcNewScene(device);
  rtcSetSceneFlags(scene, robust ? RTC_SCENE_FLAG_ROBUST : RTC_SCENE_FLAG_NONE);
  rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
  return scene;
}

void attach_triangles(RTCDevice device, RTCScene scene, const float* corners, long triangles) {
  RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  rtcSetSharedGeometryBuffer(g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, corners, 0, 3 * sizeof(float),
                             static_cast<std::size_t>(3 * triangles));
  auto* indices = static_cast<unsigned*>(rtcSetNewGeometryBuffer(g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                                                 3 * sizeof(unsigned), static_cast<std::size_t>(triangles)));
  for (long k = 0; k < 3 * triangles; ++k) indices[k] = static_cast<unsigned>(k);
  rtcCommitGeometry(g);
  rtcAttachGeometry(scene, g);
  rtcReleaseGeometry(g);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "flat") != 0 && std::strcmp(argv[1], "instanced") != 0)) {
    std::fprintf(stderr, "usage: %s flat|instanced N [CONFIG]\n", argv[0]);
    return 2;
  }
  const bool flat = std::strcmp(argv[1], "flat") == 0;
  const long n = std::atol(argv[2]);
  const long side = static_cast<long>(std::ceil(std::sqrt(static_cast<double>(n))));
  RTCDevice device = rtcNewDevice(argc > 3 ? argv[3] : "");
  double made = 0.0, committed = 0.0;
  if (flat) {
    const long per = 10;
    const std::vector<float> mesh = soup(per);
    const double start = processor_seconds();
    RTCScene top = new_scene(device, true);
    std::vector<float> corners(static_cast<std::size_t>(9 * per * n + 4));
    for (long i = 0; i < n; ++i) {
      for (long k = 0; k < 9 * per; ++k) {
        const float shift = k % 3 == 0 ? 2.0f * static_cast<float>(i % side) : k % 3 == 1 ? 2.0f * static_cast<float>(i / side) : 0.0f;
        corners[static_cast<std::size_t>(9 * per * i + k)] = mesh[static_cast<std::size_t>(k)] + shift;
      }
    }
    attach_triangles(device, top, corners.data(), per * n);
    const double attached = processor_seconds();
    rtcCommitScene(top);
    made = attached - start;
    committed = processor_seconds() - attached;
    rtcReleaseScene(top);
  } else {
    const long triangles = 10000;
    const long clusters = std::clamp<long>((1L << 19) / std::max(n, 1L), 1, 32);
    const std::vector<float> mesh = soup(triangles);
    std::vector<RTCScene> scenes;
    for (long c = 0; c < clusters; ++c) {
      RTCScene scene = new_scene(device, true);
      attach_triangles(device, scene, mesh.data() + 9 * (triangles / clusters) * c, triangles / clusters);
      rtcCommitScene(scene);
      scenes.push_back(scene);
    }
    const double start = processor_seconds();
    RTCScene top = new_scene(device, true);
    unsigned id = 0;
    for (long i = 0; i < n; ++i) {
      const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2.0f * static_cast<float>(i % side), 2.0f * static_cast<float>(i / side), 0, 1};
      for (RTCScene scene : scenes) {
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_INSTANCE);
        rtcSetGeometryMask(g, 0xFFFFFFFFu);
        rtcSetGeometryInstancedScene(g, scene);
        rtcSetGeometryTransform(g, 0, RTC_FORMAT_FLOAT4X4_COLUMN_MAJOR, m);
        rtcCommitGeometry(g);
        rtcAttachGeometryByID(top, g, id++);
        rtcReleaseGeometry(g);
      }
    }
    const double attached = processor_seconds();
    rtcCommitScene(top);
    made = attached - start;
    committed = processor_seconds() - attached;
    rtcReleaseScene(top);
    for (RTCScene scene : scenes) rtcReleaseScene(scene);
  }
  std::printf("%s %ld: made %.4f s, committed %.4f s (processor)\n", argv[1], n, made, committed);
  rtcReleaseDevice(device);
  return 0;
}
