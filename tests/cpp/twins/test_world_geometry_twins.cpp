// GLSL twins of core/world_geometry.h (instanced triangles and hit records) against their C++ functions.
#include "twin_fixture.h"
#include "core/world_geometry.h"

TEST_F(GlslTwins, InstanceTransformsAndHitNormals) {
    // Cofactors: the C++ rounds double differences once, the twin subtracts float products (a few ulp
    // of the largest product, here of the matrix's scale squared, 16); the matrix products and the
    // offset point are sums of three float products, fused or not. Facing and the normals' sides are
    // bit for bit.
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> entry(-2.0f, 2.0f);
    std::vector<std::array<float, 12>> transforms = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},         // identity
        {-1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0},        // mirrored in x
        {2, 0, 0, 1, 0, 0.5f, 0, -3, 0, 0, 3, 0.25f}};  // non-uniform scale
    for (int k = 0; k < 13; ++k) {
        std::array<float, 12> m{};
        for (float& x : m) x = entry(gen);
        transforms.push_back(m);
    }
    std::vector<Row> inputs;
    for (const auto& m : transforms) {
        for (const Vec3 v : {Vec3{0.3f, -0.2f, 0.9f}, Vec3{0, 0, 0}, Vec3{1e-30f, 0, 0}, Vec3{-4, 2, 1},
                              Vec3{3e19f, -4e19f, 1.2e20f}}) {
            Words w;
            for (float x : m) w.f(x);
            inputs.push_back(w.v(v).row);
        }
    }
    check(TWIN_WORLD_GEOMETRY, inputs,
          [](Reader in) {
              float m[12];
              for (float& x : m) x = in.f();
              const Vec3 v = in.v();
              float cofactor[9];
              vorn::backend::transform_cofactor(m, cofactor);
              Words w;
              for (float x : cofactor) w.f(x);
              const float p[3] = {v.x, v.y, v.z};
              float out[3];
              vorn::backend::apply_matrix3(m, p, out);  // its first nine entries as a 3x3 matrix
              w.f(out[0]).f(out[1]).f(out[2]);
              vorn::backend::transform_point(m, p, out);
              w.f(out[0]).f(out[1]).f(out[2]);
              float unit[3] = {v.x, v.y, v.z};
              w.b(vorn::backend::normalize_in_place(unit));
              return w.f(unit[0]).f(unit[1]).f(unit[2]).row;
          },
          "fffffffffffffffxfff", {8, 16});

    // Hit normals: geometric normals of any length, zero and subnormal ones among them and one whose squared
    // length passes the largest float (a triangle of sides past 4e9 m), with and without a shading normal (one
    // that cancels out), against rays from either side, grazing ones included.
    std::vector<Row> hits;
    const std::vector<Vec3> geometric = {{0, 0, 2},      {0, 0, 0},       {1e-30f, 0, 0}, {0.3f, -0.4f, 1.2f},
                                         {-1, 2, -0.5f}, {3e19f, -4e19f, 1.2e20f}};
    const std::vector<Vec3> shading = {{0, 0, 0}, {0.1f, 0, 1}, {0, 0, -3}, {-0.6f, 0.8f, 0.1f}};
    for (const Vec3 g : geometric) {
        for (const Vec3 s : shading) {
            for (const Vec3 d : directions(6, 7)) {
                for (bool with_shading : {false, true}) hits.push_back(Words().v(g).b(with_shading).v(s).v(d).row);
            }
        }
    }
    check(TWIN_SET_HIT_NORMALS, hits,
          [](Reader in) {
              const Vec3 g = in.v();
              const bool with_shading = in.b();
              const Vec3 s = in.v();
              const Vec3 d = in.v();
              const float geometric_in[3] = {g.x, g.y, g.z};
              const float shading_in[3] = {s.x, s.y, s.z};
              const float direction[3] = {d.x, d.y, d.z};
              vorn::backend::HitRecord record;
              vorn::backend::set_hit_normals(record, geometric_in, with_shading ? shading_in : nullptr, direction);
              Words w;
              w.f(record.normal[0]).f(record.normal[1]).f(record.normal[2]);
              w.f(record.geometric_normal[0]).f(record.geometric_normal[1]).f(record.geometric_normal[2]);
              return w.b(record.is_back_face != 0).row;
          },
          "ffffffx", {4, 1});

    // Hit normals on instanced triangles: rotated, mirrored, sheared and non-uniformly scaled instances of
    // triangles of either winding, with vertex normals and without, against rays from either side. The
    // normals are the cofactors' (float products against double ones) made unit.
    const std::vector<std::array<float, 12>> placed = {
        {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
        {-1, 0, 0, 4, 0, 1, 0, 0, 0, 0, 1, 0},
        {2, 0, 0, 1, 0, 0.5f, 0, -3, 0, 0, 3, 0.25f},
        {0.8f, -0.6f, 0, 0, 0.6f, 0.8f, 0, 0, 0, 0, 1, 2},
        {1, 0.7f, 0, 0, 0, 1, -0.3f, 0, 0, 0, -2, 1}};
    const std::vector<std::array<Vec3, 6>> triangles = {
        {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}}},
        {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0.2f, 0, 1}, {0, 0.3f, 1}, {-0.1f, 0, 1}}},
        {{{0.5f, -1, 2}, {1, 2, -0.5f}, {-1, 0.5f, 1}, {1, 0, 0}, {-1, 0, 0}, {0, 0, 0}}}};
    std::vector<Row> instanced;
    Tables placed_table;  // 12 floats each, named by a record's first word
    placed_table.spectral.clear();
    for (std::size_t k = 0; k < placed.size(); ++k) {
        placed_table.spectral.insert(placed_table.spectral.end(), placed[k].begin(), placed[k].end());
        for (const auto& t : triangles) {
            for (const Vec3 d : directions(4, 9)) {
                for (bool with_normals : {false, true}) {
                    Words w;
                    w.i(static_cast<std::int32_t>(k)).v(t[0]).v(t[1]).v(t[2]).b(with_normals).v(t[3]).v(t[4]).v(t[5]);
                    instanced.push_back(w.f(0.25f).f(0.5f).v(d).row);
                }
            }
        }
    }
    check(TWIN_SET_INSTANCED_HIT_NORMALS, instanced,
          [&placed](Reader in) {
              float m[12];
              const auto& transform = placed.at(static_cast<std::size_t>(in.i()));
              std::copy(transform.begin(), transform.end(), m);
              float p[3][3];
              for (auto& point : p) {
                  const Vec3 a = in.v();
                  point[0] = a.x, point[1] = a.y, point[2] = a.z;
              }
              const bool with_normals = in.b();
              float n[3][3];
              for (auto& normal : n) {
                  const Vec3 a = in.v();
                  normal[0] = a.x, normal[1] = a.y, normal[2] = a.z;
              }
              const float u = in.f();
              const float v = in.f();
              const Vec3 d = in.v();
              const float direction[3] = {d.x, d.y, d.z};
              vorn::backend::HitRecord record;
              vorn::backend::set_instanced_hit_normals(record, m, p[0], p[1], p[2], with_normals ? n[0] : nullptr,
                                                       with_normals ? n[1] : nullptr, with_normals ? n[2] : nullptr, u,
                                                       v, direction);
              Words w;
              w.f(record.normal[0]).f(record.normal[1]).f(record.normal[2]);
              w.f(record.geometric_normal[0]).f(record.geometric_normal[1]).f(record.geometric_normal[2]);
              return w.b(record.is_back_face != 0).row;
          },
          "ffffffx", {8, 1}, placed_table);
}
