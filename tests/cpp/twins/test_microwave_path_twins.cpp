// GLSL twins of microwave/microwave_path.h (microwave paths over a scene of planes) against their C++
// functions.
#include "twin_fixture.h"
#include "microwave/microwave_path.h"

namespace {

// The microwave scene of twin_harness.comp over a PlaneScene: a plane's material modulo 4 is its kind,
// its instance the index within the kind; materials answer with simple laws of mu.
struct MicrowavePlaneScene {
    PlaneScene planes;
    bool closest(Vec3 point, Vec3 dir, mw::MicrowaveSurface& s) const {
        const PlaneHit hit = planes.closest(point, dir);
        if (hit.hit == 0) return false;
        s.t = hit.t;
        s.kind = hit.material_id % 4;
        s.index = hit.instance_id;
        s.normal = {0.0f, 0.0f, 1.0f};
        return true;
    }
    void soil_emission(std::int32_t i, float mu, float out[4]) const {
        out[0] = 280.0f + static_cast<float>(i), out[1] = 270.0f, out[2] = 0.2f + 0.5f * mu, out[3] = 0.3f + 0.25f * mu;
    }
    mw::Reflectivities soil_smooth(std::int32_t, float mu) const { return {0.25f * mu, 0.125f}; }
    void soil_backscatter(std::int32_t, float mu, float out[4]) const {
        out[0] = 0.5f * mu, out[1] = 0.0625f, out[2] = 0.0625f, out[3] = 0.25f + mu;
    }
    void trunk_emission(std::int32_t, float mu, float out[4]) const {
        out[0] = 290.0f, out[1] = 285.0f, out[2] = 0.375f * mu, out[3] = 0.25f;
    }
    mw::MicrowaveVegetation vegetation(std::int32_t i) const {
        return {0.25f * static_cast<float>(i + 1), 0.5f, 0.375f, 295.0f, 5.0f, 1.5f};
    }
    mw::MicrowaveLut vegetation_lut(std::int32_t) const { return {}; }
    mw::MicrowaveLut trunk_lut(std::int32_t) const { return {}; }
    mw::Reflectivities trunk_ground(std::int32_t, std::int32_t soil, Vec3 n, Vec3 d) const {
        return {0.25f * std::fabs(d.z) + static_cast<float>(soil), 0.125f * n.z};
    }
};

}  // namespace

TEST_F(GlslTwins, MicrowavePaths) {
    // Passive and active rays over soil at z = 0 under a transparent plane, two vegetation sheets (the
    // upper one thicker) and, in the second scene, a trunk's face, on their own and through a 1 x 1 tile
    // re-entered up to 3 times; the same random draws (the next draw agrees) and the same branches.
    // Emissions and reflectivities are sums of products through a few Stokes rotations.
    const float scenes[2][5][4] = {
        {{0.0f, 1, 0, 1}, {0.5f, 0, 0, 1}, {1.0f, 2, 0, 1}, {2.0f, 2, 1, 1}, {9.0f, 0, 0, 1}},
        {{0.0f, 1, 1, 1}, {0.5f, 0, 0, 1}, {1.0f, 2, 0, 1}, {1.5f, 3, 0, 1}, {9.0f, 0, 0, 1}}};
    const Vec3 origins[] = {{0.3f, 0.4f, 5.0f}, {0.7f, 0.2f, 1.2f}, {0.5f, 0.5f, -0.5f}};
    const Vec3 ds[] = {{0, 0, -1}, unit(0.3f, 0.2f, -0.9f), unit(0.8f, -0.5f, -0.2f), unit(0.1f, 0.2f, 1.0f),
                       {0.0f, 0.0f, 0.0f}};
    for (const auto& planes : scenes) {
        Tables tables;
        tables.spectral = {5.0f};
        for (const auto& plane : planes) tables.spectral.insert(tables.spectral.end(), plane, plane + 4);
        tables.spectral.insert(tables.spectral.end(), {0.0f});
        std::vector<Row> rays;
        std::uint64_t seed = 11;
        for (std::int32_t repetitions : {0, 3}) {
            for (const Vec3& o : origins) {
                for (const Vec3& d : ds) {
                    for (bool active : {false, true}) {
                        for (std::int32_t depth : {1, 6}) {
                            ++seed;
                            rays.push_back(Words()
                                               .v(o)
                                               .v(d)
                                               .i(repetitions)
                                               .f(1)
                                               .f(1)
                                               .i(0)
                                               .b(active)
                                               .i(depth)
                                               .f(250.0f)
                                               .f(0.05f)
                                               .f(0.1f)
                                               .u64(seed * 0x9e3779b97f4a7c15ull)
                                               .u64(seed)
                                               .row);
                        }
                    }
                }
            }
        }
        check(TWIN_MICROWAVE_PATH, rays,
              [&tables](Reader in) {
                  const Vec3 o = in.v();
                  const Vec3 d = in.v();
                  const MicrowavePlaneScene scene{plane_scene(tables, in)};
                  const bool active = in.b();
                  const std::int32_t depth = in.i();
                  const float air_temperature = in.f();
                  const float atm_tau = in.f();
                  const float active_tau = in.f();
                  float sum[4];
                  Words out;
                  if (active) {
                      mw::trace_microwave_active(scene, scene.planes.tiling(), o, d, active_tau, sum);
                      return out.f(sum[0]).f(sum[1]).f(sum[2]).f(sum[3]).row;
                  }
                  phys::Pcg32 rng = seeded(in);
                  mw::trace_microwave_passive(scene, scene.planes.tiling(), o, d, depth, air_temperature, atm_tau, rng,
                                              sum);
                  return out.f(sum[0]).f(sum[1]).f(sum[2]).f(sum[3]).u(rng.next_u32()).row;
              },
              "ffffx", {64, 1}, tables);
    }
}
