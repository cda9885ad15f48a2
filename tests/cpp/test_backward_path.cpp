// The backward path of core over ray queries that are not Embree's: an analytic ground plane, whose
// result is the closed form of a Lambertian plane under the sun and a uniform sky; and a leaf slab over
// a ground, traced with the sums of a device launch (float path scratch, event and order planes in the
// launch's tally layout) as well as the CPU's.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/backward_path.h"
#include "core/random_streams.h"
#include "core/world_geometry.h"
#include "tables_transport_scene.h"

namespace {

using namespace vorn::core;
using vorn::backend::HitRecord;

// The plane z = 0, seen from above; nothing else in the scene.
struct GroundPlaneRays {
    HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        HitRecord record;
        record.t = t_far;
        if (!(direction.z < 0.0f)) return record;
        const float t = -origin.z / direction.z;
        if (!(t >= t_near && t <= t_far)) return record;
        record.hit = 1;
        record.t = t;
        const Vec3 p = origin + t * direction;
        record.position[0] = p.x;
        record.position[1] = p.y;
        record.position[2] = 0.0f;
        record.material_id = 0;
        return record;
    }
    bool occluded(Vec3 origin, Vec3 direction, float /*t_far*/) const { return origin.z > 0.0f && direction.z < 0.0f; }
    bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const {
        return occluded(origin, direction, t_far);
    }
};

// One scattering event: L = rho (E cos(sun zenith) / pi + L_sky) per band, whatever direction the bounce
// takes, so every sample gives it.
TEST(BackwardPath, LambertianGroundUnderSunAndSkyOverAnyRayQuery) {
    const float table[] = {0.2f, 0.5f,   // ground reflectance
                           1.0f, 2.0f,   // sun irradiance
                           0.1f, 0.3f};  // isotropic sky radiance
    vorn::backend::SurfaceMaterial ground;
    ground.type = kMaterialDiffuse;
    ground.spectral_offset = 0;
    BackwardLaunch launch;
    launch.scene.materials = &ground;
    launch.scene.material_count = 1;
    launch.scene.spectral_table = table;
    launch.scene.spectral_count = 6;
    launch.n_bands = 2;
    launch.sun_offset = 2;
    launch.sky.sky_spectral_offset = 4;
    launch.max_depth = 2;
    launch.rr_depth = 8;
    const GroundPlaneRays rays;
    for (const float sun_zenith : {0.0f, 0.6f, 1.2f}) {
        launch.sun = Vec3{std::sin(sun_zenith), 0.0f, std::cos(sun_zenith)};
        for (int32_t pixel = 0; pixel < 32; ++pixel) {
            double throughput[2];
            double radiance[2];
            const PixelSums sums{throughput, radiance, nullptr, nullptr};
            start_pixel_sums(launch, sums);
            PixelPath path;
            path.origin = Vec3{0.3f, -0.2f, 10.0f};
            path.direction = Vec3{0.0f, 0.0f, -1.0f};
            path.rng = pixel_stream(pixel, 0);
            const HitRecord first = rays.closest_hit(path.origin, path.direction, kTransportNear, kTransportFar);
            trace_pixel(launch, rays, path, first, sums);
            for (int b = 0; b < 2; ++b) {
                const double expected = table[b] * (table[2 + b] * std::cos(sun_zenith) / M_PI + table[4 + b]);
                EXPECT_NEAR(radiance[b], expected, 1e-6 * expected) << "zenith " << sun_zenith << " band " << b;
            }
        }
    }
}

// A ground z = 0 (material 0) under a slab of leaves between z = 1 and z = 2, bounded by two planes of
// one instance (material 2, which bounds medium 0) whose normals point out of the slab. One object is
// both the ray query and the transport scene of the media steps, as the device's PathScene is.
class SlabOverGround : public vorn_test::TablesTransportScene {
public:
    explicit SlabOverGround(const SceneTables& tables) : TablesTransportScene(tables) {}

    HitRecord closest_hit(Vec3 origin, Vec3 direction, float t_near, float t_far) const {
        HitRecord record;
        record.t = t_far;
        if (direction.z == 0.0f) return record;
        struct Plane {
            float z;
            float normal_z;
            int32_t material;
            int32_t instance;
        };
        const Plane planes[3] = {{0.0f, 1.0f, 0, 0}, {1.0f, -1.0f, 2, 1}, {2.0f, 1.0f, 2, 1}};
        const Plane* best = nullptr;
        for (const Plane& plane : planes) {
            const float t = (plane.z - origin.z) / direction.z;
            if (t >= t_near && t <= record.t) {
                record.t = t;
                best = &plane;
            }
        }
        if (best == nullptr) return record;
        record.hit = 1;
        const Vec3 p = origin + record.t * direction;
        record.position[0] = p.x;
        record.position[1] = p.y;
        record.position[2] = best->z;
        record.material_id = best->material;
        record.instance_id = best->instance;
        const float normal[3] = {0.0f, 0.0f, best->normal_z};
        const float d[3] = {direction.x, direction.y, direction.z};
        vorn::backend::set_hit_normals(record, normal, nullptr, d);
        return record;
    }
    bool occluded(Vec3 origin, Vec3 direction, float t_far) const {
        return closest_hit(origin, direction, 1e-4f, t_far).hit != 0;
    }
    bool occluded_periodic(Vec3 origin, Vec3 direction, float t_far) const {
        return occluded_through_tiles(*this, tables_.tiling, origin, direction, t_far);
    }

    HitRecord closest(Vec3 origin, Vec3 direction) const {
        return closest_hit(origin, direction, kTransportNear, kTransportFar);
    }
};

// The same sample with the CPU's sums (double, per-sample planes) and a device launch's (float path
// scratch, planes straight in tallies of N values per plane): the same draws, radiance equal to float
// rounding, and in both layouts event planes that add up to the radiance and order slots that do too.
TEST(BackwardPath, MediaPathWithTheSumsOfADeviceLaunchMatchesTheCpuSums) {
    constexpr int32_t kBands = 2;
    const float table[] = {0.2f,  0.5f,                             // ground reflectance
                           0.1f,  0.4f, 0.12f, 0.35f, 0.05f, 0.45f,  // leaf: front, back reflectance, transmittance
                           1.0f,  2.0f,                             // sun irradiance
                           0.1f,  0.3f};                            // isotropic sky radiance
    vorn::backend::SurfaceMaterial materials[3];
    materials[0].type = kMaterialDiffuse;
    materials[1].type = kMaterialDiffuseTransmitting;
    materials[1].spectral_offset = 2;
    materials[1].params[0] = 0.5f;
    materials[1].params[1] = 0.5f;
    materials[2].type = kMaterialDiffuse;
    vorn::backend::OpticalTurbidMedium medium{};
    medium.leaf_area_density = 1.5f;
    medium.leaf_characteristic_length = 0.05f;
    medium.orientation = 1;
    medium.material_id = 1;
    for (float& g : medium.projection_g) g = 0.5f;
    const int32_t material_medium_ids[] = {-1, -1, 0};

    BackwardLaunch launch;
    launch.scene.materials = materials;
    launch.scene.material_count = 3;
    launch.scene.spectral_table = table;
    launch.scene.spectral_count = 12;
    launch.scene.media = &medium;
    launch.scene.media_count = 1;
    launch.scene.material_medium_ids = material_medium_ids;
    launch.scene.material_medium_id_count = 3;
    launch.n_bands = kBands;
    launch.sun = normalize(Vec3{0.3f, 0.1f, 0.9f});
    launch.sun_offset = 8;
    launch.sky.sky_spectral_offset = 10;
    launch.max_depth = 6;
    launch.rr_depth = 6;  // no roulette: its draws would follow the sums
    launch.order_slots = 4;
    const SlabOverGround scene(launch.scene);

    constexpr int64_t kTallyValues = 7;  // N of the device layout: a plane holds more than one pixel's bands
    bool met_leaves = false;
    for (int32_t pixel = 0; pixel < 64; ++pixel) {
        double throughput[kBands];
        double radiance[kBands];
        std::vector<double> cpu_events(kEventPlanes * kBands, -1.0);
        std::vector<double> cpu_orders(launch.order_slots * kBands, -1.0);
        const PixelSums cpu{throughput, radiance, cpu_events.data(), cpu_orders.data(), kBands};
        float tp[kBands];
        float rad[kBands];
        std::vector<double> device_events(kEventPlanes * kTallyValues, 0.0);
        std::vector<double> device_orders(launch.order_slots * kTallyValues, 0.0);
        const PixelSumsOf<float> device{tp, rad, device_events.data(), device_orders.data(), kTallyValues};

        PixelPath paths[2];
        for (PixelPath& path : paths) {
            path.origin = Vec3{0.3f + 0.01f * pixel, -0.2f, 10.0f};
            path.direction = normalize(Vec3{0.1f, 0.05f, -1.0f});
            path.rng = pixel_stream(pixel, 3);
        }
        start_pixel_sums(launch, cpu);
        clear_sample_planes(launch, cpu);
        start_pixel_sums(launch, device);
        const HitRecord first = scene.closest(paths[0].origin, paths[0].direction);
        trace_pixel_media(launch, scene, scene, paths[0], first, cpu, NoResidentEmission{});
        trace_pixel_media(launch, scene, scene, paths[1], first, device, NoResidentEmission{});

        EXPECT_EQ(paths[0].depth, paths[1].depth) << "pixel " << pixel;
        EXPECT_EQ(paths[0].interactions, paths[1].interactions) << "pixel " << pixel;
        for (int b = 0; b < kBands; ++b) {
            EXPECT_NEAR(rad[b], radiance[b], 1e-5 * radiance[b] + 1e-7) << "pixel " << pixel << " band " << b;
            double cpu_event_sum = 0.0;
            double device_event_sum = 0.0;
            for (int e = 0; e < kEventPlanes; ++e) {
                cpu_event_sum += cpu_events[e * kBands + b];
                device_event_sum += device_events[e * kTallyValues + b];
            }
            met_leaves = met_leaves || cpu_events[kEventMedium * kBands + b] > 0.0;
            EXPECT_NEAR(cpu_event_sum, radiance[b], 1e-12 + 1e-12 * radiance[b]);
            EXPECT_NEAR(device_event_sum, rad[b], 1e-5 * rad[b] + 1e-7);
            double cpu_order_sum = 0.0;
            double device_order_sum = 0.0;
            for (int o = 0; o < launch.order_slots; ++o) {
                cpu_order_sum += cpu_orders[o * kBands + b];
                device_order_sum += device_orders[o * kTallyValues + b];
            }
            EXPECT_NEAR(cpu_order_sum, radiance[b], 1e-12 + 1e-12 * radiance[b]);
            EXPECT_NEAR(device_order_sum, rad[b], 1e-5 * rad[b] + 1e-7);
        }
        // nothing beyond the pixel's bands in the device's planes
        for (int e = 0; e < kEventPlanes; ++e) {
            for (int64_t k = kBands; k < kTallyValues; ++k) EXPECT_EQ(device_events[e * kTallyValues + k], 0.0);
        }
    }
    EXPECT_TRUE(met_leaves);
}

}  // namespace
