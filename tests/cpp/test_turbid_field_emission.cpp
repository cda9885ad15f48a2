// Leaves of a turbid crown whose domain carries a resident thermal field emit that field's source in the
// CPU camera tracer, as the instance's own thermal state at the same temperature would.
#include <gtest/gtest.h>

#include <numeric>

#include "embree/backward_tracer.h"
#include "embree/embree_scene_manager.h"
#include "module/python/envelopes.h"
#include "test_turbid_state_fixtures.h"

namespace {

using namespace turbid_state_test;
using vorn::embree::EmbreeSceneManager;

// A unit cube of dense black leaves (instance 0) seen from above by an orthographic nadir camera.
void build_crown(EmbreeSceneManager& scene) {
    scene.description().set_num_bands(1);
    scene.description().upload_spectral_params({0.0f, 0.0f, 0.0f, 1.0f});  // leaf R, back R, T; sun irradiance
    scene.description().add_material(0, 0);
    scene.description().add_material(13, 0);
    std::vector<std::array<float, 3>> vertices;
    for (int i = 0; i < 8; ++i) vertices.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    std::vector<std::array<std::int32_t, 3>> triangles = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6},
                                                          {0, 1, 5}, {0, 5, 4}, {2, 6, 7}, {2, 7, 3},
                                                          {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    scene.description().add_instance(scene.description().add_mesh(vertices, {}, triangles, 1), 0, 0, 0, 1);
    scene.description().set_optical_turbid_media({5.0f}, {0}, {1}, {0.0f}, {-1, 0});
    const float up[3] = {0, 0, 1};
    scene.description().set_emitter(0, up, 3);
    vorn::backend::SensorConfig sensor{};
    sensor.width = sensor.height = 4;
    sensor.ortho_width = sensor.ortho_height = 0.5f;
    const float camera[16] = {1, 0, 0, 0.5f, 0, 1, 0, 0.5f, 0, 0, 1, 20, 0, 0, 0, 1};
    std::copy(camera, camera + 16, sensor.camera_to_world);
    scene.description().set_sensor(sensor);
    scene.description().set_thermal_mode(true, {10000.0f});
    scene.build();
}

std::vector<float> render(const EmbreeSceneManager& scene) {
    return vorn::embree::run_backward_cpu(scene, 8, 4, 100, 2, {}, vorn::OpticalOutputSelection{}).payload;
}

// Publishes a uniform state at `temperature` and a thermal source of emissivity 0.98 at 10 um.
void commit_thermal_field(EmbreeSceneManager& scene, float temperature) {
    tb::TurbidStateStore states = scene.turbid_states();
    const tb::TurbidDomain& domain = scene.turbid_domains().domains.begin()->second;
    const tb::TurbidStateToken token = states.publish(domain, uniform_state(512, 0.5f, temperature, temperature));
    scene.commit_turbid_states(states);
    tb::TurbidFieldTable fields = scene.turbid_fields();
    fields.build_thermal_source(scene.turbid_domains(), scene.turbid_states(), token, 1 << 20, false, {10000.0f},
                                {0.98f});
    scene.commit_turbid_fields(fields);
}

TEST(TurbidFieldEmission, ResidentThermalFieldFeedsLeafEmission) {
    EmbreeSceneManager resident;
    build_crown(resident);
    CubeScene crown{512};  // its synthesized part places the domain at instance 0
    tb::TurbidDomainStore staged = crown.store;
    resident.commit_turbid_domains(staged, {crown.domain_id});
    commit_thermal_field(resident, 300.0f);
    const std::vector<float> with_field = render(resident);

    EmbreeSceneManager plain;
    build_crown(plain);
    plain.description().set_instance_turbid_thermal_state({300.0f}, {300.0f}, {0.5f}, {0.98f});
    const std::vector<float> with_instance_state = render(plain);

    const double mean = std::accumulate(with_field.begin(), with_field.end(), 0.0) / with_field.size();
    EXPECT_GT(mean, 0.5 * 0.98 * vorn::core::planck_spectral_radiance(10000.0, 300.0));
    for (std::size_t i = 0; i < with_field.size(); ++i) {
        EXPECT_NEAR(with_field[i], with_instance_state[i], 1e-5 * with_instance_state[i] + 1e-9) << i;
    }

    // Black leaves emit only: the image follows the field's temperature exactly.
    commit_thermal_field(resident, 310.0f);
    const std::vector<float> warmer = render(resident);
    const double ratio = vorn::core::planck_spectral_radiance(10000.0, 310.0) / vorn::core::planck_spectral_radiance(10000.0, 300.0);
    for (std::size_t i = 0; i < warmer.size(); ++i) EXPECT_NEAR(warmer[i], ratio * with_field[i], 1e-5 * warmer[i]) << i;
}

}  // namespace
