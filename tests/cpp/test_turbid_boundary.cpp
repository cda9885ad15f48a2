/*
 * Runs the closed-boundary and owner-geometry validators on small hand-made meshes and compares
 * the exact text of the exception they raise. The tables drive most of it: a case's function edits
 * a Domain, the test body passes the resulting descriptor to the validator, and an empty expected
 * string stands for acceptance. Boundary cases start from one component and no mesh, while offset
 * cases start from a valid two-cube domain and break one thing. Separate tests cover what a table
 * row can't show well: subdivided spheres at several scales, the overlap estimate, and the
 * checking of one owner's parts. Because messages are compared whole, a reworded message in the
 * validators must be changed here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include "test_turbid_fixtures.h"
#include "turbid/boundary.h"

namespace {

using namespace turbid_test;
namespace tb = vorn::turbid;

// Compared for equality, so the wording and spacing must match the validator's message exactly.
const char* const open_msg = "Turbid closed triangle boundary is open";
const char* const orientation_msg = "Turbid connected shell orientation does not match outer/cavity nesting semantics";

// One row of the boundary table. The function receives a domain that already has component 0 but
// whose mesh is still empty.
struct BoundaryCase {
    const char* name;
    std::function<void(Domain&)> build;
    const char* error;  // "" when accepted
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// BoundaryCase. It makes a failing case show its name instead of a dump of the object's bytes.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class ClosedBoundary : public testing::TestWithParam<BoundaryCase> {};

TEST_P(ClosedBoundary, FirstDefectIsReported) {
    Domain d;
    // The component is added before the builder runs because several builders edit d.components[0]
    // or append a second one after it.
    d.components.push_back(make_component(1));
    GetParam().build(d);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_closed_boundary(d.descriptor()); }),
              GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClosedBoundary,
    testing::Values(
        BoundaryCase{"cube", [](Domain& d) { add_cube(d.mesh, {0, 0, 0}, 1); }, ""},
        BoundaryCase{"tetrahedron", [](Domain& d) { add_tetrahedron(d.mesh); }, ""},
        BoundaryCase{"unused_vertex_accepted",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         // No triangle uses this ninth vertex. Indices are checked through the
                         // triangles, so a spare vertex is not a defect.
                         d.mesh.add_vertex(9, 9, 9);
                     },
                     ""},
        BoundaryCase{"cube_with_inward_cavity",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 3);
                         // The last argument winds the cube inward. It fills 1 to 2 on each axis
                         // inside the outer cube's 0 to 3, so it bounds a hole, and a hole's shell
                         // has to face the opposite way to the shell around it.
                         add_cube(d.mesh, {1, 1, 1}, 1, true);
                     },
                     ""},
        BoundaryCase{"two_cubes_side_by_side",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         // The second cube starts at x = 2 while the first ends at x = 1. The
                         // shells neither touch nor nest, so both must face outward.
                         add_cube(d.mesh, {2, 0, 0}, 1);
                     },
                     ""},
        BoundaryCase{"mirrored_inward_tetrahedron",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh, true);
                         // A negative x scale mirrors the mesh and so reverses its winding. The
                         // tetrahedron is already wound inward, and the two reversals cancel,
                         // which is why this is accepted while either one alone is refused further
                         // down.
                         d.components[0].object_to_world[0] = -1;
                     },
                     ""},
        BoundaryCase{"three_triangles",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // Indices are stored flat, three to a triangle, so 9 of them keep three
                         // of the tetrahedron's four triangles. That is too few for any closed
                         // surface, and it is reported as missing geometry and not as an open
                         // boundary.
                         d.mesh.triangles.resize(9);
                     },
                     "Turbid closed triangle boundary is missing geometry"},
        BoundaryCase{"repeated_index",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // Entries 3 and 4 are the first two corners of the second triangle, which
                         // now names the same vertex twice.
                         d.mesh.triangles[4] = d.mesh.triangles[3];
                     },
                     "Turbid closed triangle boundary has invalid indices"},
        BoundaryCase{"index_out_of_range",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // The tetrahedron has vertices 0 to 3, so 4 is the smallest index that is
                         // out of range.
                         d.mesh.triangles[11] = 4;
                     },
                     "Turbid closed triangle boundary has invalid indices"},
        BoundaryCase{"non_finite_vertex",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // Coordinates are flat as well: entry 4 is the y of vertex 1 (3 * 1 + 1).
                         d.mesh.vertices[4] = std::numeric_limits<float>::quiet_NaN();
                     },
                     "Turbid closed triangle boundary contains non-finite vertices"},
        BoundaryCase{"collinear_triangle",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         d.mesh.vertices[9] = 0.5f;  // vertex 3 onto the edge between vertices 1 and 2
                         d.mesh.vertices[10] = 0.5f;
                         d.mesh.vertices[11] = 0;
                     },
                     "Turbid closed triangle boundary contains a degenerate triangle"},
        BoundaryCase{"three_triangles_on_one_edge",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // Edge 0-1 already has its two triangles, and this adds a third. The new
                         // triangle's other two edges have just one triangle each, yet the
                         // expected report is the overused edge and not an open boundary.
                         d.mesh.add_triangle(0, 1, d.mesh.add_vertex(0.5f, -1, 0.5f));
                     },
                     "Turbid closed triangle boundary has a non-manifold edge"},
        BoundaryCase{"cube_missing_a_triangle",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         // 33 indices leave 11 of the cube's 12 triangles, so the three edges of
                         // the dropped one are each left with a single triangle.
                         d.mesh.triangles.resize(33);
                     },
                     open_msg},
        BoundaryCase{"cube_with_one_flipped_triangle",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         // Swapping two corners of the first triangle reverses its winding but
                         // keeps its edges. The surface stays closed, and the fault is that the
                         // triangle now runs along its shared edges in the same direction as its
                         // neighbours.
                         std::swap(d.mesh.triangles[1], d.mesh.triangles[2]);
                     },
                     "Turbid closed triangle boundary has inconsistent orientation"},
        BoundaryCase{"cubes_touching_in_a_vertex",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         add_cube(d.mesh, {1, 1, 1}, 1);
                         // The first cube owns indices 0 to 7, so 8 is the second cube's first
                         // corner, which lies on the first cube's corner 7 at (1,1,1). After the
                         // weld two separate fans of triangles meet in one vertex without sharing
                         // an edge. Vertex 8 stays behind unused, which is accepted.
                         for (auto& i : d.mesh.triangles)
                             if (i == 8) i = 7;  // weld the second cube's corner to the first
                     },
                     "Turbid closed triangle boundary has a bow-tie/non-manifold vertex"},
        BoundaryCase{"cubes_touching_along_an_edge",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         add_cube(d.mesh, {1, 1, 0}, 1);
                         // Both ends of the common edge have to be welded for the index pair 3-7
                         // to be shared. Each cube brings two triangles to that edge, so it ends
                         // up with four.
                         for (auto& i : d.mesh.triangles) {
                             if (i == 8) i = 3;  // (1,1,0)
                             if (i == 12) i = 7;  // (1,1,1)
                         }
                     },
                     "Turbid closed triangle boundary has a non-manifold edge"},
        BoundaryCase{"overlapping_cubes",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         // The cubes cover 0 to 1 and 0.5 to 1.5 on each axis and share no
                         // indices. Each is a correct closed shell by itself, so the fault can
                         // only be found by testing triangles of one against triangles of the
                         // other.
                         add_cube(d.mesh, {0.5f, 0.5f, 0.5f}, 1);
                     },
                     "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent "
                     "simplex"},
        BoundaryCase{"inverted_tetrahedron", [](Domain& d) { add_tetrahedron(d.mesh, true); }, orientation_msg},
        BoundaryCase{"negative_closed_orientation",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         // The winding and the transform are left alone; the declared sign by
                         // itself is enough to contradict the geometry.
                         d.components[0].closed_orientation = -1;
                     },
                     orientation_msg},
        BoundaryCase{"mirrored_transform",
                     [](Domain& d) {
                         add_tetrahedron(d.mesh);
                         d.components[0].object_to_world[0] = -1;
                     },
                     orientation_msg},
        BoundaryCase{"cavity_wound_outward",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 3);
                         // Same placement as the accepted cavity case, but without the inward
                         // flag, so the inner shell faces the same way as the outer one.
                         add_cube(d.mesh, {1, 1, 1}, 1);
                     },
                     orientation_msg},
        BoundaryCase{"second_component_mirrors",
                     [](Domain& d) {
                         add_cube(d.mesh, {0, 0, 0}, 1);
                         d.components.push_back(make_component(2));
                         // Component 0 is unmirrored and agrees with the mesh. The expected
                         // refusal therefore depends on the orientation being checked for the
                         // later component too.
                         d.components[1].object_to_world[5] = -1;
                     },
                     orientation_msg}));

// Subdivided icosahedron on a sphere of `radius`: many nearly coplanar neighbours, none intersecting.
Mesh icosphere(int levels, float radius) {
    // The golden ratio. The corners (±1, ±t, 0) and their cyclic permutations are the twelve
    // vertices of a regular icosahedron.
    const float t = 1.6180340f;
    std::vector<std::array<float, 3>> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                           {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    std::vector<std::array<std::uint32_t, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                                   {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                                   {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                                   {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // Each level turns one triangle into four, so three levels take the 20 faces to 80, 320 and
    // 1280.
    for (int level = 0; level < levels; ++level) {
        // Maps an edge to the index of its midpoint. Two triangles share each edge and must get
        // the same new vertex; with separate copies their indices would differ and the mesh would
        // be open. A new map per level is enough, since every old edge is split and not seen
        // again.
        std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> middle;
        auto mid = [&](std::uint32_t a, std::uint32_t b) {
            // Ordering the ends makes a-b and b-a the same key. std::minmax returns a pair of
            // references, here to the lambda's own by-value parameters, so the key is valid until
            // the lambda returns; it must not be stored as it is.
            const auto key = std::minmax(a, b);
            if (auto it = middle.find(key); it != middle.end()) return it->second;
            v.push_back({(v[a][0] + v[b][0]) / 2, (v[a][1] + v[b][1]) / 2, (v[a][2] + v[b][2]) / 2});
            return middle[key] = static_cast<std::uint32_t>(v.size() - 1);
        };
        std::vector<std::array<std::uint32_t, 3>> next;
        for (const auto& tri : f) {
            const std::uint32_t ab = mid(tri[0], tri[1]), bc = mid(tri[1], tri[2]), ca = mid(tri[2], tri[0]);
            // Three corner triangles and the middle one, each listed in the same rotational order
            // as the parent so that the outward winding survives every level.
            next.insert(next.end(), {{tri[0], ab, ca}, {tri[1], bc, ab}, {tri[2], ca, bc}, {ab, bc, ca}});
        }
        f = next;
    }
    Mesh m;
    for (const auto& p : v) {
        // Points are pushed out to the sphere once, after all the subdivision, by dividing by
        // their length and scaling to the radius. Until then the midpoints lie on the flat
        // icosahedron faces.
        const float n = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        m.add_vertex(radius * p[0] / n, radius * p[1] / n, radius * p[2] / n);
    }
    for (const auto& tri : f) m.add_triangle(tri[0], tri[1], tri[2]);
    return m;
}

// A plain TEST, so it runs under the suite name ClosedBoundary, while the table rows run under
// Table/ClosedBoundary. A test filter has to allow for both.
TEST(ClosedBoundary, FineSpheresPassAtEveryScale) {
    // The radii span seven powers of ten, so a tolerance in fixed absolute units that suits one
    // sphere could misjudge another.
    for (float radius : {1e-3f, 1.0f, 1e4f}) {
        Domain d;
        d.components.push_back(make_component(1));
        d.mesh = icosphere(3, radius);
        EXPECT_NO_THROW(tb::validate_closed_boundary(d.descriptor())) << radius;
    }
}

TEST(ClosedBoundary, OverlapEstimateCountsBoxPairsOnOneAxis) {
    std::vector<tb::TriangleBox> boxes(3);
    const double spans[3][2] = {{0, 1}, {0.5, 2}, {3, 4}};
    for (int i = 0; i < 3; ++i) {
        boxes[i].triangle = i;
        boxes[i].min = {spans[i][0], 0, 0};
        boxes[i].max = {spans[i][1], 0, 0};
    }
    // On x, 0 to 1 and 0.5 to 2 overlap, while 3 to 4 begins after both have ended: one pair.
    EXPECT_EQ(tb::estimate_overlap_pairs(boxes, 0, 0.0), 1u);
    EXPECT_EQ(tb::estimate_overlap_pairs(boxes, 1, 0.0), 3u);  // every box shares y = 0
}

// One row of the offsets table. The function starts from a domain that passes, so an edit that
// changes nothing is the accepted baseline.
struct OffsetsCase {
    const char* name;
    std::function<void(Domain&)> edit;
    const char* error;
};

void PrintTo(const OffsetsCase& c, std::ostream* os) { *os << c.name; }

class OwnerOffsets : public testing::TestWithParam<OffsetsCase> {};

TEST_P(OwnerOffsets, Validation) {
    // The domain has two owners, 16 vertices and 24 triangles. An offset array needs one entry
    // more than it has ranges, so three for two owners, and its last entry is the total.
    Domain d = two_cube_domain();
    GetParam().edit(d);
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_owner_geometry_offsets(d.descriptor()); }),
              GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OwnerOffsets,
    testing::Values(
        OffsetsCase{"owner_offsets", [](Domain&) {}, ""},
        OffsetsCase{"one_array_only", [](Domain& d) { d.component_triangle_offsets.clear(); },
                    "Turbid per-owner geometry offsets must be supplied together"},
        OffsetsCase{"short_array", [](Domain& d) { d.component_vertex_offsets = {0, 16}; },
                    "Turbid owner vertex buffer length mismatch"},
        OffsetsCase{"owner_with_three_triangles", [](Domain& d) { d.component_triangle_offsets = {0, 3, 24}; },
                    "Turbid owner geometry is missing a closed boundary"},
        OffsetsCase{"parts",
                    [](Domain& d) {
                        // The arrays work in two steps: this one gives each owner a range of
                        // parts, and the part arrays give each part its vertices and triangles.
                        // Owner 1 has part 1, which is vertices 8 to 15 and triangles 12 to 23.
                        d.component_part_offsets = {0, 1, 2};
                        d.part_vertex_offsets = {0, 8, 16};
                        d.part_triangle_offsets = {0, 12, 24};
                    },
                    ""},
        OffsetsCase{"parts_incomplete", [](Domain& d) { d.component_part_offsets = {0, 1, 2}; },
                    "Turbid part geometry offsets must be supplied together"},
        OffsetsCase{"parts_counts_differ",
                    [](Domain& d) {
                        d.component_part_offsets = {0, 1, 2};
                        d.part_vertex_offsets = {0, 8, 16};
                        // Two entries describe one triangle range, while the vertex array above
                        // describes two.
                        d.part_triangle_offsets = {0, 24};
                    },
                    "Turbid part geometry offsets have inconsistent counts"},
        OffsetsCase{"parts_cross_owners",
                    [](Domain& d) {
                        d.component_part_offsets = {0, 1, 2};
                        // Part 0 stops at vertex 4 although owner 0 runs to 8, so part 1 would
                        // begin inside the first owner's vertices. The triangle ranges still agree
                        // with the owners.
                        d.part_vertex_offsets = {0, 4, 16};
                        d.part_triangle_offsets = {0, 12, 24};
                    },
                    "Turbid part ranges do not partition owner geometry"}));

TEST(OwnerBoundary, PartsAreValidatedInTheirOwnRanges) {
    Domain d = two_cube_domain();
    EXPECT_TRUE(tb::validate_owner_geometry_offsets(d.descriptor()));
    EXPECT_NO_THROW(tb::validate_owner_boundary(d.descriptor(), 1, true));
    // Owner 1 starts at triangle 12, so this is the first corner of its second triangle. Vertex 0
    // exists in the mesh but is outside the owner's range of 8 to 15. The domain has no part
    // arrays here, and the message still speaks of a part, so the owner's whole range is treated
    // as one.
    d.mesh.triangles[3 * 13] = 0;  // second owner's triangle names a vertex of the first
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_owner_boundary(d.descriptor(), 1, true); }),
              "Turbid part triangle references another geometry range");
}

// One owner made of two unit-cube parts, the second at `second_origin`.
Domain two_part_owner(std::array<float, 3> second_origin) {
    Domain d;
    add_cube(d.mesh, {0, 0, 0}, 1);
    add_cube(d.mesh, second_origin, 1);
    std::array<float, 3> hi{};
    // The component's box runs from the origin to the far corner of the second cube, for example 0
    // to 1.5 for an origin of 0.5. It encloses both cubes as long as no coordinate of
    // second_origin is negative.
    for (int a = 0; a < 3; ++a) hi[a] = second_origin[a] + 1;
    d.components.push_back(make_component(1, {0, 0, 0}, hi));
    d.component_vertex_offsets = {0, 16};
    d.component_triangle_offsets = {0, 24};
    // A single owner holds both parts, so the owner arrays have two entries and the part arrays
    // three.
    d.component_part_offsets = {0, 2};
    d.part_vertex_offsets = {0, 8, 16};
    d.part_triangle_offsets = {0, 12, 24};
    return d;
}

TEST(OwnerBoundary, OverlappingPartsAreRevalidatedAsOneOwner) {
    const Domain overlapping = two_part_owner({0.5f, 0.5f, 0.5f});
    // Each part is a valid cube in its own range. The crossing shows up only when the triangles of
    // both parts are tested together.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { tb::validate_owner_boundary(overlapping.descriptor(), 0, true); }),
              "Turbid closed triangle boundary has an intersection or overlap beyond the shared adjacent simplex");
    // Parts whose boxes only touch on a face are each valid and not merged.
    EXPECT_NO_THROW(tb::validate_owner_boundary(two_part_owner({1, 0, 0}).descriptor(), 0, true));
}

}  // namespace
