// GLSL twins of turbid/turbid_field_math.h (TurbidField cells, bins and sources) against their C++ functions.
#include "twin_fixture.h"
#include "turbid/turbid_field_math.h"

namespace field = vorn::turbid;

namespace {

// Points of one box axis: the ends, outside, every 1/1024 boundary that the host quotient lands on
// exactly, the float neighbours of boundaries, and random ones.
std::vector<std::array<float, 3>> axis_cases(std::uint32_t seed) {
    std::vector<std::array<float, 3>> out;
    const std::array<std::array<float, 2>, 4> boxes = {{{0.0f, 1.0f}, {-0.3f, 1.7f}, {2.0f, 2.0f}, {-5.5f, 13.25f}}};
    std::mt19937 gen(seed);
    for (const auto& box : boxes) {
        const float lo = box[0];
        const float hi = box[1];
        for (float p : {lo, hi, lo - 1.0f, hi + 1.0f, std::nextafter(hi, lo), -0.0f, std::nanf("")}) {
            out.push_back({p, lo, hi});
        }
        std::uniform_int_distribution<int> k(1, 1023);
        for (int i = 0; i < 60; ++i) {
            const float on = static_cast<float>(lo + (hi - lo) * (k(gen) / 1024.0));
            out.push_back({on, lo, hi});
            out.push_back({std::nextafter(on, -INFINITY), lo, hi});
            out.push_back({std::nextafter(on, INFINITY), lo, hi});
            out.push_back({std::uniform_real_distribution<float>(lo, hi)(gen), lo, hi});
        }
    }
    return out;
}

}  // namespace

TEST_F(GlslTwins, FieldQuantisationAndMortonCodes) {
    // Integers: bit for bit, boundaries included.
    std::vector<Row> axis;
    for (const auto& c : axis_cases(31)) axis.push_back(Words().f(c[0]).f(c[1]).f(c[2]).row);
    check(TWIN_QUANTISE_AXIS, axis,
          [](Reader in) {
              const float p = in.f();
              const float lo = in.f();
              return Words().u(field::quantise_axis(p, lo, in.f())).row;
          },
          "x", {0, 0});

    std::vector<Row> codes;
    std::mt19937 gen(32);
    std::uniform_real_distribution<float> u(-1.0f, 2.0f);
    for (std::uint32_t depth = 0; depth <= field::turbid_field_max_depth; ++depth) {
        for (int i = 0; i < 40; ++i) {
            const Vec3 lo{-0.5f, 0.0f, 1.0f};
            const Vec3 hi{1.5f, 0.25f, 9.0f};
            const Vec3 p = i % 4 == 0 ? Vec3{0.5f, 0.125f, 5.0f} : Vec3{u(gen) * 2 - 0.5f, u(gen) / 4, u(gen) * 8 + 1};
            codes.push_back(Words().v(p).v(lo).v(hi).u(depth).row);
        }
    }
    check(TWIN_MORTON_CODE, codes,
          [](Reader in) {
              const Vec3 p = in.v();
              const Vec3 lo = in.v();
              const Vec3 hi = in.v();
              const float point[3] = {p.x, p.y, p.z};
              const float a[3] = {lo.x, lo.y, lo.z};
              const float b[3] = {hi.x, hi.y, hi.z};
              return Words().u64(field::morton_code_of(point, a, b, in.u())).row;
          },
          "xx", {0, 0});
}

TEST_F(GlslTwins, FieldOrientationBins) {
    // The C++ bins by acos and atan2 in double; the twin by exact comparisons. Both must agree on every
    // float normal: the axes and their negations (signed zeros), values on the azimuth octant edges and
    // on the theta = pi/4 cone (Pythagorean triples) at many scales, their float neighbours, normals
    // rounded from the irrational pi/8 and 3pi/8 cones, and random ones.
    std::vector<std::array<float, 3>> normals = {
        {0, 0, 1},  {0, 0, -2},  {-0.0f, 0.0f, -1}, {1, 0, 0},   {-1, 0, 0},  {0, 1, 0},  {0, -1, 0},
        {0, 0, 0},  {-0.0f, -0.0f, 0}, {1, 0, -0.0f}, {-1, -0.0f, 0}, {0, -1, -0.0f}, {3, 4, 5}, {-3, 4, -5},
        {5, 12, 13}, {12, -5, -13}, {1, 0, 1},  {0, 2, 2},   {-7, 0, 7},  {20, 21, 29}, {1e-20f, 0, 1e-20f}};
    const float scales[] = {1.0f, 0.1f, 3.7f, 1e-15f, 1e15f, 0.3333333f};
    for (float s : scales) {
        for (int sx : {-1, 0, 1}) {
            for (int sy : {-1, 0, 1}) {
                for (float z : {0.3f, -0.3f, 2.0f, 0.0f}) normals.push_back({sx * s, sy * s, z * s});
                normals.push_back({3 * sx * s, 4 * sy * s, 5 * s});
                normals.push_back({std::nextafter(3 * s, 0.0f) * sx, 4 * sy * s, -5 * s});
                normals.push_back({sx * s, sy * s, std::sqrt(2.0f) * s});
            }
        }
    }
    std::mt19937 gen(33);
    std::normal_distribution<double> g;
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < 3000; ++i) {
        const double phi = std::uniform_real_distribution<double>(0, 2 * pi)(gen);
        const double theta = (i % 3 + 1) * pi / 8;  // on a cone, rounded to float
        const double r = std::exp(g(gen));
        normals.push_back({static_cast<float>(r * std::sin(theta) * std::cos(phi)),
                           static_cast<float>(r * std::sin(theta) * std::sin(phi)),
                           static_cast<float>((i % 2 ? -r : r) * std::cos(theta))});
        normals.push_back({static_cast<float>(g(gen)), static_cast<float>(g(gen)), static_cast<float>(g(gen))});
        const float a = static_cast<float>(g(gen));
        normals.push_back({a, i % 4 < 2 ? a : -a, static_cast<float>(g(gen))});  // on an octant edge
    }
    std::vector<Row> inputs;
    for (const auto& n : normals) inputs.push_back(Words().f(n[0]).f(n[1]).f(n[2]).row);
    check(TWIN_ORIENTATION_BIN, inputs,
          [](Reader in) {
              const float x = in.f();
              const float y = in.f();
              return Words().i(field::orientation_bin_of(x, y, in.f())).row;
          },
          "x", {0, 0});
}

TEST_F(GlslTwins, FieldNearestPopulatedBin) {
    // Random normals over random sets of populated bins, a zero normal and an empty set. The two sides
    // agree unless two bins' centres are within float rounding of equally close to the normal, which
    // random normals leave unlikely below any visible rate: none here.
    std::vector<Row> inputs;
    std::mt19937 gen(34);
    std::normal_distribution<float> g;
    for (int i = 0; i < 2000; ++i) {
        // a random half of the bins, or a sparse set of one to a few
        const std::uint32_t sparse = (1u << (gen() % 32)) | (gen() & gen() & gen());
        const std::uint32_t populated = i % 3 == 0 ? static_cast<std::uint32_t>(gen()) : sparse;
        inputs.push_back(Words().f(g(gen)).f(g(gen)).f(g(gen)).u(populated).row);
    }
    inputs.push_back(Words().f(0).f(0).f(0).u(~0u).row);
    inputs.push_back(Words().f(0.3f).f(-0.2f).f(-0.9f).u(0).row);
    inputs.push_back(Words().f(0).f(0).f(-1).u(~0u).row);  // along an axis: bin 0 on both sides
    check(TWIN_NEAREST_POPULATED_BIN, inputs,
          [](Reader in) {
              const Vec3 n = in.v();
              const float normal[3] = {n.x, n.y, n.z};
              return Words().i(field::nearest_populated_bin(normal, in.u())).row;
          },
          "x", {0, 0});
}
