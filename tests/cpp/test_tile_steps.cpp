// The shared tile step over analytic scenes: a path that re-enters the periodic tile takes up its ray at
// the wall itself, so a surface at or just past the wall is met (closest hits, shadow rays), and the
// stretches a path in a medium skips (past a boundary, behind a re-entry) still count in its optical depth.
#include <gtest/gtest.h>

#include <cmath>

#include "core/medium_transport.h"
#include "core/scene_tables.h"
#include "core/transport_steps.h"
#include "core/world_geometry.h"
#include "tables_transport_scene.h"

namespace {

using namespace vorn::core;
using vorn::backend::HitRecord;
using vorn::backend::RepetitiveConfig;

// Axis-aligned rectangles: the ground z = 0 over the unit tile, a fence x = 1 standing on its wall, and
// on request the two faces z = 1 and z = 2 of a leaf slab (material 2, medium 0, instance 1) that spans
// every tile. Queries take the nearest plane hit within [t_near, t_far].
class TileScene : public vorn_test::TablesTransportScene {
public:
    TileScene(const SceneTables& tables, bool fence, bool slab)
        : TablesTransportScene(tables), fence_(fence), slab_(slab) {}

    HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        HitRecord record;
        record.t = t_far;
        float best = t_far;
        int found = -1;
        const auto consider = [&](int which, float t, Vec3 p) {
            if (!(t >= t_near && t <= best)) return;
            if (which == 0 && !(p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f)) return;
            if (which == 1 && !(p.y >= 0.0f && p.y <= 1.0f && p.z >= 0.0f && p.z <= 10.0f)) return;
            best = t;
            found = which;
        };
        if (direction.z != 0.0f) {
            const float t = -origin.z / direction.z;
            consider(0, t, origin + t * direction);
            if (slab_) {
                for (const float z : {1.0f, 2.0f}) {
                    const float ts = (z - origin.z) / direction.z;
                    consider(z == 1.0f ? 2 : 3, ts, origin + ts * direction);
                }
            }
        }
        if (fence_ && direction.x != 0.0f) {
            const float t = (1.0f - origin.x) / direction.x;
            consider(1, t, origin + t * direction);
        }
        if (found < 0) return record;
        record.hit = 1;
        record.t = best;
        const Vec3 p = origin + best * direction;
        record.position[0] = p.x;
        record.position[1] = p.y;
        record.position[2] = p.z;
        record.material_id = found >= 2 ? 2 : 0;
        record.instance_id = found >= 2 ? 1 : 0;
        const float normal[3] = {found == 1 ? 1.0f : 0.0f, 0.0f, found == 1 ? 0.0f : (found == 2 ? -1.0f : 1.0f)};
        const float d[3] = {direction.x, direction.y, direction.z};
        vorn::backend::set_hit_normals(record, normal, nullptr, d);
        return record;
    }
    bool occluded(Vec3 origin, Vec3 direction, float t_far) const {
        return closest_hit(origin, direction, 1e-4f, t_far).hit != 0;
    }

    HitRecord closest(Vec3 origin, Vec3 direction) const {
        return closest_hit(origin, direction, kTransportNear, kTransportFar);
    }

private:
    bool fence_;
    bool slab_;
};

SceneTables unit_tiles(int32_t repetitions) {
    SceneTables tables;
    tables.tiling = RepetitiveConfig{repetitions, 1.0f, 1.0f};
    return tables;
}

Vec3 unit(Vec3 v) { return v / std::sqrt(dot(v, v)); }

TEST(TileSteps, ExitsOnlyThroughTheWallsTheRayHeadsTo) {
    const RepetitiveConfig tiling{4, 1.0f, 2.0f};
    // from just outside the wall it came in through, the ray's exit is the far wall, not the near one
    const Vec3 d = unit(Vec3{1.0f, 0.2f, -0.3f});
    const Vec3 start = tile_reentry_origin(tiling, Vec3{1.0f, 0.5f, 0.3f}, d, 0);
    EXPECT_LT(start.x, 0.0f);
    const PeriodicExit exit = periodic_exit_distance(tiling, start, d);
    EXPECT_EQ(exit.axis, 0);
    EXPECT_NEAR((start + exit.distance * d).x, 1.0f, 1e-6f);
    // inside the tile the nearest wall ahead wins, ties go to x
    const PeriodicExit corner = periodic_exit_distance(tiling, Vec3{0.5f, 1.5f, 0.0f}, unit(Vec3{1.0f, 1.0f, 0.0f}));
    EXPECT_EQ(corner.axis, 0);
}

// A tile of the largest traced size (1e12 m) left by a ray that leans 1e-5 towards its wall: the wall lies
// 5e16 m along the ray, further than any distance a shorter bound on "none" (1e16) would let count, and the
// ray would leave the scene sideways instead of re-entering.
TEST(TileSteps, AWallFarAlongALowRayOfALargeTileIsStillAnExit) {
    const RepetitiveConfig tiling{4, 1e12f, 1e12f};
    const PeriodicExit exit = periodic_exit_distance(tiling, Vec3{5e11f, 5e11f, 1e11f}, unit(Vec3{1e-5f, 0.0f, 1.0f}));
    EXPECT_EQ(exit.axis, 0);
    EXPECT_NEAR(exit.distance, 5e16f, 1e11f);
}

// Rays that meet the ground within a hair beyond a tile wall: after the wall they meet it in the next tile
// (a query from the wall point itself starts 1e-4 out and would pass below the ground).
TEST(TileSteps, ClosestHitAfterAWallMeetsTheGroundJustPastIt) {
    const SceneTables tables = unit_tiles(8);
    const TileScene scene(tables, false, false);
    const Vec3 d = unit(Vec3{1.0f, 0.0f, -0.5f});
    for (const float beyond : {0.0f, 1e-6f, 2e-5f, 5e-5f, 1.5e-4f, 4e-4f}) {
        // the ray from (0.5, 0.5, h) reaches z = 0 at x = 1 + beyond
        const float h = (0.5f + beyond) * 0.5f;
        const HitRecord hit = closest_hit_through_tiles(scene, tables.tiling, Vec3{0.5f, 0.5f, h}, d);
        ASSERT_TRUE(hit.hit) << "ground " << beyond << " m past the wall";
        // on the wall itself the tile's own ground may take the hit, at x = 1
        const float x = hit.position[0];
        EXPECT_NEAR(x >= 1.0f ? x - 1.0f : x, beyond, 1e-5f);
    }
}

TEST(TileSteps, ShadowRayMeetsAFenceOnTheWallItReentersThrough) {
    const SceneTables tables = unit_tiles(4);
    const TileScene scene(tables, true, false);
    // towards -x the ray leaves through x = 0 and re-enters at x = 1, where the fence stands
    const Vec3 sun = unit(Vec3{-1.0f, 0.1f, 0.2f});
    EXPECT_TRUE(occluded_through_tiles(scene, tables.tiling, Vec3{0.4f, 0.5f, 1e-3f}, sun, 1e30f));
    // above the fence the sun is seen
    EXPECT_FALSE(occluded_through_tiles(scene, tables.tiling, Vec3{0.4f, 0.5f, 9.99f}, sun, 1e30f));
}

// Optical depth of a ray from below a leaf slab (extinction sigma between z = 1 and z = 2) to the sky:
// sigma times the whole path through the slab, whatever the boundaries and walls it crosses on the way.
TEST(TileSteps, OpticalDepthCountsTheStretchesPastBoundariesAndWalls) {
    vorn::backend::OpticalTurbidMedium medium{};
    medium.leaf_area_density = 8.0f;  // with G = 1/2 in every direction: extinction 4 per metre
    medium.orientation = 1;
    medium.material_id = 2;
    for (float& g : medium.projection_g) g = 0.5f;
    const int32_t material_media[3] = {-1, -1, 0};
    for (const int32_t repetitions : {0, 64}) {
        SceneTables tables = unit_tiles(repetitions);
        tables.media = &medium;
        tables.media_count = 1;
        tables.material_medium_ids = material_media;
        tables.material_medium_id_count = 3;
        const TileScene scene(tables, false, true);
        for (const float zenith : {0.0f, 0.9f}) {
            if (repetitions == 0 && zenith > 0.0f) continue;
            const Vec3 d{std::sin(zenith), 0.0f, std::cos(zenith)};
            Vec3 origin{0.3f, 0.6f, 0.5f};
            ActiveMediumList list;
            const MediumOpticalDepth depth = medium_optical_depth(scene, origin, d, list, nullptr);
            ASSERT_FALSE(depth.blocked);
            const float sigma = medium_extinction_along(medium, d);
            EXPECT_NEAR(depth.optical_depth, sigma / d.z, 2e-5f * sigma / d.z) << "zenith " << zenith;
        }
    }
}

}  // namespace
