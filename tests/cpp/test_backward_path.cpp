// The backward path of core over a ray query that is not Embree's: an analytic ground plane. Its result
// is the closed form of a Lambertian plane under the sun and a uniform sky.
#include <gtest/gtest.h>

#include <cmath>

#include "core/backward_path.h"
#include "core/random_streams.h"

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

}  // namespace
