#pragma once
// One sample of one pixel of the backward (camera) tracer: a camera ray followed through surfaces and,
// in scenes that hold them, optical turbid media, gathering sun light by next-event estimation, sky and
// sun-disk radiance when it escapes, and thermal or SIF emission, per band. The path reads the scene
// through a plain launch record (BackwardLaunch: pointers and counts) and traces rays through a ray
// query (the RayQuery of core/scene_tables.h, a template parameter); the path itself is that of
// core/backward_path.h, the camera-ray packets and the resident Turbid fields are the CPU's. Each call adds to the
// tallies of its own pixel only; the passes of one tile run in pass order, so the sums need no locking.
#include <cstdint>
#include <vector>

#include "core/backward_path.h"

namespace vorn::embree {

using namespace vorn::core;

// Per worker: the storage of one sample's sums, and the rays and hits of a packet of camera rays, kept
// here so that the path allocates nothing. Each on cache lines of its own: the workers' copies lie side
// by side, and one worker's camera hits would otherwise share a line with the next one's sums.
struct alignas(64) PixelPathScratch {
    static constexpr int kCameraRays = 8;
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> event_radiance;
    std::vector<double> order_radiance;
    PixelSums sums;  // the spans the steps write into, set by size_for
    Vec3 origins[kCameraRays];
    Vec3 directions[kCameraRays];
    backend::HitRecord first[kCameraRays];  // closest hits of the camera rays

    // Sizes the sums for the launch's bands and tallies and sets `sums`.
    void size_for(const BackwardLaunch& launch);
};

// A rectangle of the image: columns x .. x + width - 1 of rows y .. y + height - 1.
struct PixelTile {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The samples of a tile in passes first_pass .. first_pass + passes - 1, pixel by pixel down each column
// of the tile, column after column, each pixel's passes in pass order, so a pixel's sums grow in pass
// order as they would pass by pass. Neighbouring samples start close together, so their sun rays, and
// their bounce rays near the start, take much the same way through the scene, through nodes still in the
// cache. The camera rays of RayQuery::kPacketSize neighbouring samples go to the ray query together
// (RayQuery::closest_hits); every sample's result is the one it would have traced alone.
template <class RayQuery>
void trace_pixel_tile(const BackwardLaunch& launch, const RayQuery& rays, const PixelTile& tile, int32_t first_pass,
                      int32_t passes, PixelPathScratch& scratch);

}  // namespace vorn::embree
