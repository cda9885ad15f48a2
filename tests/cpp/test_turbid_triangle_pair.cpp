/*
 * Checks whether two triangles intersect anywhere beyond the vertices they share. A table of named
 * pairs is combined with three scale factors, and each pair is scaled as a whole before the test,
 * so its answer must not depend on size. A separate test pins the tolerances behind this to powers
 * of the longest edge.
 */
#include <gtest/gtest.h>

#include <vector>

#include "turbid/triangle_pair.h"

namespace {

using vorn::turbid::Point3f;
using vorn::turbid::Triangle3f;

struct PairCase {
    const char* name;
    Triangle3f first;
    Triangle3f second;
    std::vector<int> shared;  // vertex indices of `first` that `second` shares
    bool intersects;
};

// GoogleTest finds this overload through the argument's type and prints the case name on a failure
// instead of the raw bytes.
void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

const Triangle3f base = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};

class TrianglePair : public testing::TestWithParam<std::tuple<PairCase, float>> {};

// Every tolerance scales with the pair, so each answer must hold at any scale.
TEST_P(TrianglePair, AnswerHoldsAtEveryScale) {
    const auto& [c, scale] = GetParam();
    auto scaled = [&](const Triangle3f& t) {
        Triangle3f out = t;
        for (auto& p : out)
            for (float& x : p) x *= scale;
        return out;
    };
    const Triangle3f a = scaled(c.first);
    const Triangle3f b = scaled(c.second);
    std::vector<Point3f> shared;
    // The shared points are taken from the scaled first triangle. The second is scaled by the same
    // factor, so equal input coordinates stay bitwise equal.
    for (int i : c.shared) shared.push_back(a[i]);
    EXPECT_EQ(vorn::turbid::triangles_intersect_beyond_shared(a, b, shared.data(), static_cast<int>(shared.size())),
              c.intersects);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TrianglePair,
    testing::Combine(
        testing::Values(
            PairCase{"folded_onto_shared_edge", base, {{{1, 0, 0}, {0, 1, 0}, {0.2f, 0.2f, 0}}}, {1, 2}, true},
            PairCase{"flat_square", base, {{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}}}, {1, 2}, false},
            PairCase{"cube_corner_edge", base, {{{0, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {0, 2}, false},
            PairCase{"apart_along_z", base, {{{-5, -5, 1}, {5, -5, 1}, {0, 5, 1}}}, {}, false},
            PairCase{"vertex_on_interior_3d", base, {{{0.25f, 0.25f, 0}, {0.25f, 0.25f, 1}, {1, 1, 1}}}, {}, true},
            PairCase{"vertex_on_interior_coplanar", base, {{{0.25f, 0.25f, 0}, {3, 0.5f, 0}, {3, 1, 0}}}, {}, true},
            PairCase{"coplanar_disjoint", base, {{{2, 2, 0}, {3, 2, 0}, {2, 3, 0}}}, {}, false},
            PairCase{"crossing_edges_3d", base, {{{0.2f, -1, -1}, {0.2f, 2, -1}, {0.2f, 0.3f, 1}}}, {}, true},
            PairCase{"touch_only_at_shared_vertex", base, {{{0, 0, 0}, {-1, 0, 1}, {0, -1, 1}}}, {0}, false},
            PairCase{"pierced_beside_shared_vertex", base, {{{0, 0, 0}, {0.3f, 0.3f, 1}, {0.3f, 0.3f, -1}}}, {0},
                     true},
            PairCase{"coplanar_shared_vertex_overlap", base, {{{0, 0, 0}, {0.5f, 0.1f, 0}, {0.1f, 0.5f, 0}}}, {0},
                     true}),
        testing::Values(1.0f, 1e-3f, 1e4f)));

TEST(TrianglePair, TolerancesScaleWithTheLongestEdge) {
    // This is a 3-4-5 triangle, and its edge of 5 is the longest of the pair. Distance grows with
    // 5, area with 25 and volume with 125, while the parametric tolerance has no length in it and
    // stays fixed.
    const Triangle3f b = {{{0, 0, 0}, {3, 0, 0}, {0, 4, 0}}};
    const auto tol = vorn::turbid::triangle_pair_tolerances(base, b);
    EXPECT_DOUBLE_EQ(tol.distance, 2e-6 * 5);
    EXPECT_DOUBLE_EQ(tol.area, 2e-6 * 25);
    EXPECT_DOUBLE_EQ(tol.volume, 0x1p-46 * 125);
    EXPECT_DOUBLE_EQ(tol.parametric, 2e-6);
}

}  // namespace
