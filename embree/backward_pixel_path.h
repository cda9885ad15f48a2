#pragma once
// One sample of one pixel of the backward (camera) tracer: a camera ray followed through surfaces and,
// in scenes that hold them, optical turbid media, gathering sun light by next-event estimation, sky and
// sun-disk radiance when it escapes, and thermal or SIF emission, per band. The path reads the scene
// through a plain launch record (BackwardLaunch: pointers and counts) and traces rays through a ray
// query (the RayQuery of core/scene_tables.h, a template parameter); the path itself is that of
// core/backward_path.h, the camera-ray packets and the resident Turbid fields are the CPU's. Each call adds to the
// tallies of its own pixel only; the passes of one row run in pass order, so the sums need no locking.
#include <cstdint>
#include <vector>

#include "core/backward_path.h"

namespace vorn::embree {

using namespace vorn::core;

// Per worker: the storage of the sums of as many samples as advance together, and their rays and hits,
// kept here so that the path allocates nothing and no packet round initialises its arrays again.
struct PixelPathScratch {
    static constexpr int kLanes = 16;
    std::vector<double> throughput;
    std::vector<double> radiance;
    std::vector<double> event_radiance;
    std::vector<double> order_radiance;
    PixelSums lanes[kLanes];  // the spans the steps of each lane write into, set by size_for
    Vec3 origins[kLanes];
    Vec3 directions[kLanes];
    Vec3 sun_origins[kLanes];
    backend::HitRecord first[kLanes];  // closest hits of the camera rays
    backend::HitRecord found[kLanes];  // closest hits of a round's bounce rays

    // Sizes the sums for the launch's bands and tallies and sets `lanes`.
    void size_for(const BackwardLaunch& launch);
};

// The samples of row y in passes first_pass .. first_pass + passes - 1, pixel by pixel from the left, each
// pixel's passes in pass order, so a pixel's sums grow in pass order as they would pass by pass. The
// camera rays of neighbouring samples go to the ray query together (RayQuery::closest_hits), and in scenes
// without media the paths of RayQuery::kStreamSize neighbouring samples advance in lockstep, one bounce
// at a time, so that their bounce and sun rays go as packets too: the samples of one pixel start close
// together, so their sun rays, and their bounce rays near the start, take much the same way through the
// scene. Every sample's result is the one it would have traced alone, but for a ray through an edge
// shared by two triangles at the same distance, which may take the other triangle (either is the surface
// the ray meets).
template <class RayQuery>
void trace_pixel_row(const BackwardLaunch& launch, const RayQuery& rays, int32_t y, int32_t first_pass,
                     int32_t passes, PixelPathScratch& scratch);

}  // namespace vorn::embree
