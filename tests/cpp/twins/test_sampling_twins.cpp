// GLSL twins of core/sampling.h (random numbers, frames and direction sampling) against their C++ functions.
#include "twin_fixture.h"
#include "core/sampling.h"

TEST_F(GlslTwins, Pcg32DrawsTheSameNumbers) {
    // The reference generator's demo seeds, zero, all ones and seeds whose doubling carries.
    const std::uint64_t seeds[][2] = {{0, 0},
                                      {42, 54},
                                      {0x853c49e6748fea9bull, 0xda3e39cb94b95bdbull},
                                      {~0ull, ~0ull},
                                      {1, 0x8000000000000000ull},
                                      {0xffffffffull, 0x80000000ull},
                                      {123456789, 1000003}};
    std::vector<Row> inputs;
    for (const auto& s : seeds) inputs.push_back(Words().u64(s[0]).u64(s[1]).row);
    check(TWIN_PCG32, inputs,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              Words out;
              for (int k = 0; k < 4; ++k) out.u(rng.next_u32());
              for (int k = 0; k < 4; ++k) out.f(rng.next_float());
              return out.u64(rng.state).u64(rng.inc).row;
          },
          "xxxxxxxxxxxx", {0, 0});

    check(TWIN_NEXT_FLOAT3_REVERSED, inputs,
          [](Reader in) {
              phys::Pcg32 rng = seeded(in);
              return Words().v(phys::next_float3_reversed(rng)).row;
          },
          "xxx", {0, 0});
}

TEST_F(GlslTwins, FramesAndRayOffsets) {
    // Frames: a sqrt, a division, cross and dot products of unit vectors.
    std::vector<Row> frames;
    const std::vector<Vec3> normals = directions(40, 1);
    for (std::size_t k = 0; k < normals.size(); ++k)
        frames.push_back(Words().v(normals[k]).v(normals[(k * 7 + 3) % normals.size()]).row);
    frames.push_back(Words().v(unit(0.6f, 0.6f, 0.5f)).v({0.1f, -0.2f, 0.3f}).row);  // |x| == |y|
    check(
        TWIN_FRAME, frames,
        [](Reader in) {
            const phys::OrthonormalFrame f = phys::make_onb(in.v());
            const Vec3 v = in.v();
            return Words().v(f.tangent).v(f.bitangent).v(f.normal).v(phys::to_local(f, v)).v(phys::to_world(f, v)).row;
        },
        "fffffffffffffff", {8, 1});

    // Bit arithmetic for large coordinates and an exact power-of-two step for small ones: bit for bit.
    std::vector<Row> offsets;
    const Vec3 points[] = {{0.01f, -0.02f, 0.0f},
                           {100.0f, -250.0f, 1e6f},
                           {0.03125f, -0.03125f, 0.0312499981f},
                           {-3.5e-5f, 7.0f, -1e-30f},
                           {1e30f, -1e-3f, 4096.0f}};
    const Vec3 ns[] = {unit(0.2f, -0.5f, 0.8f), {0, 0, 1}, unit(-1, -1, -1)};
    for (const Vec3& p : points) {
        for (const Vec3& n : ns) {
            offsets.push_back(Words().v(p).v(n).v(n).row);
            offsets.push_back(Words().v(p).v(n).v(-1.0f * n).row);
        }
    }
    check(TWIN_OFFSET_RAY_ORIGIN, offsets,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              return Words().v(phys::offset_ray_origin(p, n, in.v())).row;
          },
          "xxx", {0, 0});

    // A fixed step near the origin, one that grows with the coordinates where the fixed one would be lost, and
    // one that grows with the reach of a hit point (the sum of four products, fused or not: a few ulp).
    std::vector<Row> steps;
    const Vec3 at[] = {{0.3f, -0.4f, 0.5f}, {70.0f, 0.0f, -20.0f}, {1e10f, 5e9f, 0.0f}, {-1.5e10f, 3e10f, 1.2e10f},
                       {1.8e18f, -1.8e18f, 1e-30f}};
    for (const Vec3& p : at) {
        for (const Vec3& n : ns) {
            for (float step : {1e-4f, 2e-4f}) {
                for (float reach : {0.0f, 3.0f, 4e6f}) {
                    steps.push_back(Words().v(p).v(n).f(step).f(reach).row);
                    steps.push_back(Words().v(p).v(-1.0f * n).f(step).f(reach).row);
                }
            }
        }
    }
    check(TWIN_STEP_OFF_SURFACE, steps,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              const float step = in.f();
              return Words().v(phys::step_off_surface(p, n, step, in.f())).row;
          },
          "fff", {2, 0});

    // Hits found near (t of 1e-3 .. 10: offset_ray_origin's steps) and far down their rays (1e6, 1e10: the ray's
    // rounding), on either side of the surface: the reach, then the origin, bit for bit.
    std::vector<Row> hits;
    for (const Vec3& p : points) {
        for (const Vec3& n : ns) {
            for (float t : {1e-3f, 10.0f, 1e6f, 1e10f}) {
                hits.push_back(Words().v(p).v(n).v(n).f(t).row);
                hits.push_back(Words().v(p).v(n).v(-1.0f * n).f(t).row);
            }
        }
    }
    check(TWIN_OFFSET_HIT_ORIGIN, hits,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 n = in.v();
              const Vec3 w = in.v();
              const float reach = phys::hit_reach(p, in.f());
              return Words().f(reach).v(phys::offset_hit_origin(p, n, w, reach)).row;
          },
          "xxxx", {0, 0});
}

TEST_F(GlslTwins, HemisphereSamplingAndAngles) {
    // sin and cos of up to 2 pi, relative to 1.
    std::vector<Row> uniforms;
    const float edges[] = {0.0f, 1e-7f, 0.25f, 0.5f, 0.75f, 0.99999994f, 1.0f};
    for (float a : edges) {
        for (float b : edges) uniforms.push_back(Words().f(a).f(b).row);
    }
    check(TWIN_COSINE_HEMISPHERE, uniforms,
          [](Reader in) {
              const float u1 = in.f();
              const Vec3 d = phys::sample_cosine_hemisphere(u1, in.f());
              return Words().v(d).f(phys::cosine_hemisphere_pdf(d)).row;
          },
          "ffff", {8, 1});

    // 1 - z^2 cancels near the poles, so compare relative to 1; sin_theta at 1e-6 switches branches.
    std::vector<Row> angles;
    for (const Vec3& w : directions(40, 2)) angles.push_back(Words().v(w).row);
    angles.push_back(Words().v({1e-7f, 0.0f, 1.0f}).row);
    angles.push_back(Words().v({0.0f, 0.6f, 0.8f}).row);
    angles.push_back(Words().v({0.8f, 0.6f, 1e-7f}).row);
    check(TWIN_SPHERICAL_ANGLES, angles,
          [](Reader in) {
              const Vec3 w = in.v();
              return Words().f(phys::sin_theta(w)).f(phys::cos_phi(w)).f(phys::sin_phi(w)).f(phys::tan_theta(w)).row;
          },
          "ffff", {8, 1});
}

TEST_F(GlslTwins, LeafNormalSampling) {
    std::vector<Row> acceptance;
    for (int type = -1; type <= 6; ++type) {
        for (int k = 0; k <= 12; ++k)
            acceptance.push_back(Words().i(type).f(phys::kHalfPi * static_cast<float>(k) / 12.0f).row);
    }
    check(TWIN_LEAF_ANGLE_ACCEPTANCE, acceptance,
          [](Reader in) {
              const std::int32_t type = in.i();
              return Words().f(phys::leaf_angle_acceptance(type, in.f())).row;
          },
          "f", {8, 1});

    // The draw after the normal must agree too: both sides consumed the same number of draws.
    std::vector<Row> draws;
    const std::vector<Vec3> travel = directions(0, 3);
    for (int type = -1; type <= 6; ++type) {
        for (std::uint64_t s = 0; s < 24; ++s) {
            draws.push_back(Words().i(type).u64(s * 7919 + 17).u64(s).v(travel[s % travel.size()]).row);
        }
    }
    check(TWIN_SAMPLE_LEAF_NORMAL, draws,
          [](Reader in) {
              const std::int32_t type = in.i();
              phys::Pcg32 rng = seeded(in);
              const Vec3 n = phys::sample_leaf_normal(type, rng);
              return Words().v(n).u(rng.next_u32()).row;
          },
          "fffx", {8, 1});
    check(TWIN_SAMPLE_LEAF_NORMAL_PROJECTED, draws,
          [](Reader in) {
              const std::int32_t type = in.i();
              phys::Pcg32 rng = seeded(in);
              const Vec3 n = phys::sample_leaf_normal_projected(type, in.v(), rng);
              return Words().v(n).u(rng.next_u32()).row;
          },
          "fffx", {8, 1});
}
