/*
 * Measures the meshes, instances, tiling and sky of a scene and returns counts, sizes or worst
 * cases, leaving the scene as it was. Building a HostMesh does the shared work once: vertices are
 * welded by exact position, triangle edges are paired on the welded ids, and the results stay in
 * its facts, which welded_edges and closed_mesh later just read. Code here does not refresh those
 * facts, so vertices and triangles must not change after construction. The medium overlap search
 * builds on them: a closed mesh gets points just inside its surface, which are carried through
 * world space into another instance and tested by winding number.
 */
#include "core/scene_measurements.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/boxes.h"
#include "core/medium_transport.h"
#include "core/sky.h"
#include "core/tile_sides.h"
#include "core/world_geometry.h"

namespace vorn::backend {

// Only the sky chosen first counts: with a directional table set, a positive isotropic value is
// not looked at. The answer is true at the first value above zero.
bool sky_sends_light(const SceneDescription& scene) {
    const SkyConfig& sky = scene.sky();
    const std::vector<float>& table = scene.spectral_params();
    // A negative band count becomes 0, which skips the loop and gives false.
    const std::int64_t bands = std::max<std::int32_t>(scene.n_bands(), 0);
    // the values of the sky the runs read, as sky_radiance picks it: directional, parametric, isotropic
    std::int64_t first = -1, per_band = 1, count = 1;
    if (sky.directional_sky_offset >= 0) {
        first = sky.directional_sky_offset;
        // Here a band is a whole block of values and one positive value in it is enough; the other
        // two skies test one value per band.
        per_band = count = core::kSkyTableBandStride;
    } else if (sky.hw_sky_offset >= 0) {
        // the parametric sky's scale k9 switches a band off when it is not positive
        first = static_cast<std::int64_t>(sky.hw_sky_offset) + core::kParametricSkyCoefficients - 1;
        per_band = core::kParametricSkyCoefficients;
    } else if (sky.sky_spectral_offset >= 0) {
        first = sky.sky_spectral_offset;
    }
    if (first < 0) return false;
    for (std::int64_t b = 0; b < bands; ++b) {
        const std::int64_t at = first + b * per_band;
        // A band that runs past the table ends the search. The bands before it held nothing
        // positive, or the function would have returned already.
        if (at + count > static_cast<std::int64_t>(table.size())) return false;
        for (std::int64_t k = 0; k < count; ++k) {
            if (table[static_cast<std::size_t>(at + k)] > 0.0f) return true;
        }
    }
    return false;
}

// Positions are later compared by these bits, so welding is exact, without a tolerance, and a NaN
// matches its own bit pattern although it never equals itself as a float.
std::uint32_t coordinate_key(float value) {
    // -0.0 passes this test too and leaves as +0.0. Without it the two zeros would differ in the
    // sign bit and vertices at the same place would not weld.
    if (value == 0.0f) value = 0.0f;
    std::uint32_t key;
    std::memcpy(&key, &value, sizeof(float));
    return key;
}

// An open-addressing table: a build of a million-triangle mesh should not wait on a sort of its vertices.
std::vector<std::uint32_t> position_ids(const std::vector<std::array<float, 3>>& vertices) {
    using Key = std::array<std::uint32_t, 3>;
    const auto key_of = [](const std::array<float, 3>& p) {
        return Key{coordinate_key(p[0]), coordinate_key(p[1]), coordinate_key(p[2])};
    };
    // A power of two lets a mask replace the modulo, and at least twice the vertex count keeps
    // half the slots empty, so each probe ends. Nine vertices need 18 slots and get 32.
    std::size_t capacity = 16;
    while (capacity < 2 * vertices.size()) capacity *= 2;
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    std::vector<std::uint32_t> slots(capacity, kEmpty);  // the first vertex index seen at a position
    std::vector<std::uint32_t> ids(vertices.size());
    std::uint32_t distinct = 0;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        const Key key = key_of(vertices[v]);
        std::uint64_t hash = (std::uint64_t{key[0]} * 0x9E3779B97F4A7C15ull) ^ (std::uint64_t{key[1]} * 0xC2B2AE3D27D4EB4Full) ^
                             (std::uint64_t{key[2]} * 0x165667B19E3779F9ull);
        // The mask below keeps only low bits. Round floats such as 1.0 end in many zero bits, and
        // so do their products, so the high bits are folded down to spread them.
        hash ^= hash >> 29;
        for (std::size_t slot = hash & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
            if (slots[slot] == kEmpty) {
                slots[slot] = static_cast<std::uint32_t>(v);
                // Ids are dense and follow first appearance: positions A, B, A, C get 0, 1, 0, 2.
                ids[v] = distinct++;
                break;
            }
            // Different positions can land on the same slot, so the full key decides. The slot
            // holds an earlier vertex, whose id is therefore already set.
            if (key_of(vertices[slots[slot]]) == key) {
                ids[v] = ids[slots[slot]];
                break;
            }
        }
    }
    return ids;
}

// Sums the triple product of each triangle, which is six times the signed volume of the
// tetrahedron it forms with the reference point. For a closed mesh the reference point cancels
// out, and the sign tells which way the faces point. The mesh needs at least one vertex.
double signed_volume6(const HostMesh& mesh) {
    double sum = 0.0;
    // Measuring from a vertex of the mesh keeps the products small for a mesh far from the origin,
    // where large terms would cancel and lose digits.
    const std::array<float, 3>& o = mesh.vertices.front();
    for (const auto& t : mesh.triangles) {
        double p[3][3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(t[k])];
            for (int a = 0; a < 3; ++a) p[k][a] = static_cast<double>(v[a]) - o[a];
        }
        sum += p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
               p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0]);
    }
    return sum;
}

namespace {

// The open and misoriented edges of the welded mesh `ids` makes of the triangles (MeshFacts), in one pass:
// each use of an edge dealt to its lower end in one counting pass, as its upper end and whether the triangle
// runs along it downwards (upper << 1 | down), with the triangle; a few uses per end, sorted where they lie.
void measure_welded_edges(const std::vector<std::array<std::int32_t, 3>>& triangles, std::size_t vertices,
                          const std::vector<std::uint32_t>& ids, MeshFacts& facts) {
    struct Use {
        // The shift takes one bit, so welded ids must stay below 2^31.
        std::uint32_t upper_down;
        std::uint32_t triangle;
    };
    // Run twice, once to count and once to place. Both passes must visit the same edges, or the
    // ranges would not fit what is written into them.
    const auto each_use = [&](const auto& visit) {
        for (std::size_t t = 0; t < triangles.size(); ++t) {
            for (std::uint32_t e = 0; e < 3; ++e) {
                const std::uint32_t a = ids[static_cast<std::size_t>(triangles[t][e])];
                const std::uint32_t b = ids[static_cast<std::size_t>(triangles[t][(e + 1) % 3])];
                if (a == b) continue;  // a collapsed edge ends nothing
                visit(std::min(a, b), Use{(std::max(a, b) << 1) | (a > b ? 1u : 0u), static_cast<std::uint32_t>(t)});
            }
        }
    };
    // Counts go one place up so that the running sum turns them into range starts: 2, 0 and 3 uses
    // at ends 0, 1 and 2 give starts 0, 2, 2, 5, and end 1 has an empty range.
    std::vector<std::uint32_t> starts(vertices + 1, 0);
    each_use([&](std::uint32_t low, const Use&) { ++starts[low + 1]; });
    for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
    std::vector<Use> uses(starts.back());
    {
        // A moving copy of the starts, since the loop below still needs the originals as range
        // bounds.
        std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
        each_use([&](std::uint32_t low, const Use& use) { uses[fill[low]++] = use; });
    }
    for (std::size_t low = 0; low + 1 < starts.size(); ++low) {
        const auto first = uses.begin() + starts[low];
        const auto last = uses.begin() + starts[low + 1];
        // Within one edge the order is by triangle and ignores direction, so a run begins with its
        // lowest triangle. For an edge used by triangle 4 upwards and triangle 2 downwards, 2
        // comes first.
        std::sort(first, last, [](const Use& x, const Use& y) {
            return (x.upper_down >> 1) != (y.upper_down >> 1) ? x.upper_down < y.upper_down : x.triangle < y.triangle;
        });
        for (auto run = first; run != last;) {
            std::uint32_t count[2] = {0, 0};
            auto end = run;
            for (; end != last && (end->upper_down >> 1) == (run->upper_down >> 1); ++end) ++count[end->upper_down & 1u];
            // Neighbours that agree run along their shared edge in opposite directions, one up and
            // one down. Two uses the same way count as misoriented but not open; a single use
            // counts as both.
            facts.misoriented += count[0] != count[1];
            if ((count[0] + count[1]) % 2 == 1) {
                // the first triangle that holds it, and which of its sides it is
                const std::array<std::int32_t, 3>& t = triangles[run->triangle];
                const std::uint32_t upper = run->upper_down >> 1;
                std::uint32_t side = 0;
                // Sides 0 and 1 are tested; if neither matches it must be side 2, because this
                // triangle put the edge into the run.
                while (side < 2 && !(std::min(ids[static_cast<std::size_t>(t[side])], ids[static_cast<std::size_t>(t[(side + 1) % 3])]) == low &&
                                     std::max(ids[static_cast<std::size_t>(t[side])], ids[static_cast<std::size_t>(t[(side + 1) % 3])]) == upper)) {
                    ++side;
                }
                facts.open_edges.push_back({run->triangle, side});
            }
            run = end;
        }
    }
}

}  // namespace

// Takes over the three arrays and measures them. Triangle indices must lie within the vertices, as
// they are used unchecked from here on.
HostMesh::HostMesh(std::vector<std::array<float, 3>> vertices_in, std::vector<std::array<float, 3>> normals_in,
                   std::vector<std::array<std::int32_t, 3>> triangles_in, std::int32_t material)
    : vertices(std::move(vertices_in)),
      normals(std::move(normals_in)),
      triangles(std::move(triangles_in)),
      material_id(material) {
    facts.used.assign(vertices.size(), 0);
    for (const auto& t : triangles) {
        for (const std::int32_t v : t) facts.used[static_cast<std::size_t>(v)] = 1;
    }
    constexpr float far = std::numeric_limits<float>::infinity();
    // An inverted box, which the first used vertex replaces. It stays inverted when no triangle
    // uses a vertex, and stray vertices do not widen it.
    facts.box = {far, far, far, -far, -far, -far};
    bool all = true;
    for (std::size_t v = 0; v < vertices.size(); ++v) {
        if (facts.used[v] == 0) {
            all = false;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            facts.box[c] = lower_of(facts.box[c], vertices[v][c]);
            facts.box[3 + c] = upper_of(facts.box[3 + c], vertices[v][c]);
        }
    }
    // An empty list means that no vertex is unused, so readers must check for that before indexing
    // it.
    if (all) facts.used = {};
    // The order matters: the edge pass reads these ids, and the tile sides are measured last
    // because they are handed the facts gathered so far.
    facts.position_ids = position_ids(vertices);
    measure_welded_edges(triangles, vertices.size(), facts.position_ids, facts);
    facts.tile_sides = measure_tile_sides(vertices, facts);
}

WeldedEdges welded_edges(const HostMesh& mesh) { return {mesh.facts.open_edges.size(), mesh.facts.misoriented}; }

ForwardFootprint forward_footprint(const SceneDescription& scene) {
    const RepetitiveConfig& tiling = scene.repetitive();
    // set_repetitive takes both sizes positive or both 0
    if (tiling.scene_x_size > 0.0f && tiling.scene_y_size > 0.0f) return {tiling.scene_x_size, tiling.scene_y_size};
    // Without tiling the sensor's orthographic window gives the footprint.
    return {scene.sensor().ortho_width, scene.sensor().ortho_height};
}

// Counts the tile walls a straight path may cross while it climbs or falls through the height,
// summed over x and y. The sign of the direction does not matter.
std::int64_t tile_crossings_needed(const RepetitiveConfig& tiling, double height, core::Vec3 direction) {
    if (!core::tiles_periodically(tiling) || !(height > 0.0)) return 0;
    const double dz = std::fabs(static_cast<double>(direction.z));
    // A quarter of the range per axis keeps the sum of both axes, and its cast back to an integer,
    // within 64 bits.
    constexpr double kMost = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
    const double components[2] = {direction.x, direction.y};
    const double sizes[2] = {tiling.scene_x_size, tiling.scene_y_size};
    double needed = 0.0;
    for (int axis = 0; axis < 2; ++axis) {
        if (!(std::fabs(components[axis]) > core::kParallelToWall)) continue;
        // A horizontal path never leaves the height, so no finite count is enough.
        if (!(dz > 0.0)) return std::numeric_limits<std::int64_t>::max();
        // Sideways travel over the height, in tile widths: height 10, x 0.6, z 0.8 and tile size
        // 2.5 give 3 widths, hence 3 walls.
        const double walls = height * std::fabs(components[axis]) / dz / sizes[axis];
        // a path spanning w tile widths crosses at most ceil(w) walls; the 1e-6 keeps a whole w that
        // rounding lifted from counting one more
        needed += std::min(kMost, std::ceil(walls * (1.0 - 1e-6)));
    }
    return static_cast<std::int64_t>(needed);
}

// Finds placements whose ray offset, which grows with the distance from the origin, is large
// against their triangles. It returns how many exceed the limit and the details of the worst one.
OriginDistance origin_distance(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances,
                               double limit) {
    // per mesh: its box and the median size of its triangles (0 without a triangle of positive area)
    std::vector<std::array<float, 6>> boxes(meshes.size());
    std::vector<double> sizes(meshes.size(), 0.0);
    std::vector<double> scratch;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        boxes[m] = mesh_box(meshes[m]);
        scratch.clear();
        for (const auto& t : meshes[m].triangles) {
            const auto& p = meshes[m].vertices[static_cast<std::size_t>(t[0])];
            const auto& q = meshes[m].vertices[static_cast<std::size_t>(t[1])];
            const auto& r = meshes[m].vertices[static_cast<std::size_t>(t[2])];
            const double e1[3] = {double(q[0]) - p[0], double(q[1]) - p[1], double(q[2]) - p[2]};
            const double e2[3] = {double(r[0]) - p[0], double(r[1]) - p[1], double(r[2]) - p[2]};
            const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                                 e1[0] * e2[1] - e1[1] * e2[0]};
            const double twice_area = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            // The root of twice the area acts as an edge length: a right triangle with legs of 2
            // has twice the area 4 and size 2. Degenerate and overflowing triangles are left out
            // of the median.
            if (twice_area > 0.0 && std::isfinite(twice_area)) scratch.push_back(std::sqrt(twice_area));
        }
        if (scratch.empty()) continue;
        const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
        // Only the middle element is needed, so a partial ordering does; with an even count it is
        // the upper of the two middle ones.
        std::nth_element(scratch.begin(), middle, scratch.end());
        sizes[m] = *middle;
    }
    // per instance: its largest |world coordinate|, its own extent and its triangles' size
    struct Placed {
        std::int64_t index;
        std::size_t mesh;
        double coordinate;
        double extent;
        double size;
    };
    std::vector<Placed> placed;
    const auto visit = [&](std::int64_t index, std::size_t m, const float* x) {
        // A negative mesh id turns into a huge index in the cast and is dropped by the same test
        // as one past the end.
        if (m >= meshes.size() || !(sizes[m] > 0.0)) return;
        const double det = std::fabs(linear_determinant(x));
        // The cube root of the volume change is the mean change in length: a uniform scale of 2
        // has determinant 8 and gives 2.
        const double scale = det == 1.0 ? 1.0 : std::cbrt(det);  // a rigid placement's, without the call
        if (!(scale > 0.0) || !std::isfinite(scale)) return;
        double coordinate = 0.0, extent = 0.0;
        for (int a = 0; a < 3; ++a) {
            // Each world axis starts at the translation and adds the smaller and larger product
            // per object axis, which bounds the turned box without visiting its eight corners.
            double low = x[4 * a + 3], high = x[4 * a + 3];
            for (int c = 0; c < 3; ++c) {
                const double u = static_cast<double>(x[4 * a + c]) * boxes[m][c];
                const double v = static_cast<double>(x[4 * a + c]) * boxes[m][3 + c];
                low += std::min(u, v);
                high += std::max(u, v);
            }
            coordinate = std::max({coordinate, std::fabs(low), std::fabs(high)});
            extent = std::max(extent, high - low);
        }
        // Larger values would not survive the cast to float in float_step.
        if (!std::isfinite(coordinate) || coordinate > std::numeric_limits<float>::max()) return;
        placed.push_back({index, m, coordinate, extent, sizes[m] * scale});
    };
    placed.reserve(instances.empty() ? meshes.size() : instances.size());
    if (instances.empty()) {
        const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
        // Without instances each mesh stands where its vertices put it, and index -1 marks that
        // there is no instance to name.
        for (std::size_t m = 0; m < meshes.size(); ++m) visit(-1, m, identity);
    } else {
        for (std::size_t k = 0; k < instances.size(); ++k) {
            const MeshInstance& instance = instances[k];
            visit(static_cast<std::int64_t>(k), static_cast<std::size_t>(instance.mesh_id), instance.transform);
        }
    }
    const auto float_step = [](double coordinate) {
        const float at = static_cast<float>(coordinate);
        return static_cast<double>(std::nextafter(at, HUGE_VALF)) - static_cast<double>(at);
    };
    // The offset for a coordinate: near 1000 floats lie 2^-14 apart, so it is 2^-6, about 0.0156.
    // Triangles of size 0.1 there have a ratio of about 0.156.
    const auto offset_at = [&](double coordinate) {
        return coordinate < 1.0 / 32.0 ? 1.0 / 65536.0 : 256.0 * float_step(coordinate);
    };
    OriginDistance result;
    for (const Placed& p : placed) {
        const double ratio = offset_at(p.coordinate) / p.size;
        // triangles too small even at the coordinates of their own object's size are too small anywhere,
        // which no local origin mends
        if (!(ratio > limit) || offset_at(p.extent) / p.size > limit) continue;
        ++result.beyond;
        // A strict comparison keeps the earlier placement on a tie. The running count is passed
        // into the new result, as the assignment would otherwise reset it.
        if (ratio > result.ratio) {
            result = {p.index,           static_cast<std::int64_t>(p.mesh), result.beyond, p.coordinate,
                      float_step(p.coordinate), offset_at(p.coordinate), p.size, ratio};
        }
    }
    return result;
}

// Works on the stored object-space vertices, so instance transforms play no part in the count.
std::uint64_t zero_area_triangle_count(const HostMesh& mesh) {
    std::uint64_t count = 0;
    for (const auto& t : mesh.triangles) {
        const auto at = [&](int k) -> const std::array<float, 3>& { return mesh.vertices[static_cast<std::size_t>(t[k])]; };
        count += spans_no_area(at(0), at(1), at(2)) ? 1 : 0;
    }
    return count;
}

// A mesh without triangles has no open edges either, so it must be ruled out by itself.
bool closed_mesh(const HostMesh& mesh) { return !mesh.triangles.empty() && welded_edges(mesh).open == 0; }

namespace {

using Point = std::array<double, 3>;

// A closed boundary mesh as the overlap test reads it: its box and points just inside it, in object space.
struct BoundaryVolume {
    // Stays false for a mesh with open edges or without a finite, non-zero volume; the box and
    // points then keep their empty defaults and must not be used.
    bool closed = false;
    std::array<double, 6> box{};  // lower x, y, z, upper x, y, z
    std::vector<Point> inner_points;
};

// At most this many points per mesh stand for its volume: one just inside each of that many triangles.
constexpr std::size_t kInnerPointsPerMesh = 256;

BoundaryVolume boundary_volume(const HostMesh& mesh) {
    BoundaryVolume volume;
    if (welded_edges(mesh).open != 0) return volume;
    const double volume6 = signed_volume6(mesh);
    // A closed but flat mesh has no inside, and the sign read below would mean nothing.
    if (volume6 == 0.0 || !std::isfinite(volume6)) return volume;
    volume.closed = true;
    const std::array<float, 6> box = mesh_box(mesh);
    std::copy(box.begin(), box.end(), volume.box.begin());
    const double diagonal = std::hypot(volume.box[3] - volume.box[0], volume.box[4] - volume.box[1],
                                       volume.box[5] - volume.box[2]);
    // the faces point out of the volume when its signed volume is positive
    const double inward = (volume6 > 0.0 ? -1.0 : 1.0) * 1e-4 * diagonal;
    const std::size_t n = mesh.triangles.size();
    // Strided picks spread the points over the whole triangle list. The lower bound of 1 keeps the
    // loop moving when the division gives 0.
    const std::size_t stride = std::max<std::size_t>(1, n / kInnerPointsPerMesh);
    for (std::size_t i = 0; i < n; i += stride) {
        Point p[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& v = mesh.vertices[static_cast<std::size_t>(mesh.triangles[i][k])];
            p[k] = {v[0], v[1], v[2]};
        }
        const Point e1{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        const Point e2{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        const Point normal{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        const double length = std::hypot(normal[0], normal[1], normal[2]);
        // A triangle without area has no normal to step along, and dividing by its length would
        // give NaN.
        if (!(length > 0.0)) continue;
        Point inner;
        for (int c = 0; c < 3; ++c) inner[c] = (p[0][c] + p[1][c] + p[2][c]) / 3.0 + inward * normal[c] / length;
        volume.inner_points.push_back(inner);
    }
    return volume;
}

// The transform is three rows of four, with the translation in the last column.
Point to_world(const float m[12], const Point& p) {
    Point out;
    for (int r = 0; r < 3; ++r) {
        out[r] = static_cast<double>(m[4 * r]) * p[0] + static_cast<double>(m[4 * r + 1]) * p[1] +
                 static_cast<double>(m[4 * r + 2]) * p[2] + m[4 * r + 3];
    }
    return out;
}

// The object-space point of a world point under an invertible transform.
Point to_object(const float m[12], const Point& world) {
    float cof[9];
    transform_cofactor(m, cof);
    // Must not be 0; find_medium_boundary_overlap leaves out instances with a singular transform
    // before their points get here.
    const double det = linear_determinant(m);
    const Point d{world[0] - m[3], world[1] - m[7], world[2] - m[11]};
    // the inverse of the linear part is the transposed cofactor matrix over the determinant
    Point out;
    for (int c = 0; c < 3; ++c) {
        out[c] = (static_cast<double>(cof[c]) * d[0] + static_cast<double>(cof[3 + c]) * d[1] +
                  static_cast<double>(cof[6 + c]) * d[2]) / det;
    }
    return out;
}

// The winding number of a closed mesh around p (object space): the solid angle its triangles span seen from
// p over 4 pi, +-1 inside and 0 outside.
double winding_number(const HostMesh& mesh, const Point& p) {
    double sum = 0.0;
    for (const auto& t : mesh.triangles) {
        Point v[3];
        double length[3];
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 3>& q = mesh.vertices[static_cast<std::size_t>(t[k])];
            v[k] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            length[k] = std::hypot(v[k][0], v[k][1], v[k][2]);
        }
        const auto dot = [](const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        const double triple = v[0][0] * (v[1][1] * v[2][2] - v[1][2] * v[2][1]) -
                              v[0][1] * (v[1][0] * v[2][2] - v[1][2] * v[2][0]) +
                              v[0][2] * (v[1][0] * v[2][1] - v[1][1] * v[2][0]);
        const double below = length[0] * length[1] * length[2] + dot(v[0], v[1]) * length[2] +
                             dot(v[0], v[2]) * length[1] + dot(v[1], v[2]) * length[0];
        // The ratio of the two terms is the tangent of half the solid angle. atan2 also reads the
        // sign of the lower term, so triangles that fill more than half the view are measured
        // correctly.
        sum += 2.0 * std::atan2(triple, below);
    }
    return sum / (4.0 * 3.14159265358979323846);
}

bool inside_box(const std::array<double, 6>& box, const Point& p) {
    for (int c = 0; c < 3; ++c) {
        // Strict on both sides, so a point on a face is outside, and written so that a NaN
        // coordinate fails as well.
        if (!(p[c] > box[c] && p[c] < box[c + 3])) return false;
    }
    return true;
}

// Whether a point just inside instance `a`'s boundary lies inside instance `b`'s.
bool reaches_into(const SceneDescription& scene, const std::vector<BoundaryVolume>& volumes, const MeshInstance& a,
                  const MeshInstance& b) {
    const BoundaryVolume& from = volumes[static_cast<std::size_t>(a.mesh_id)];
    const BoundaryVolume& into = volumes[static_cast<std::size_t>(b.mesh_id)];
    const HostMesh& mesh = scene.meshes()[static_cast<std::size_t>(b.mesh_id)];
    for (const Point& p : from.inner_points) {
        // Both meshes are stored in their own space, so the point goes through the world into b's
        // space, where b's box and triangles can be used untransformed.
        const Point q = to_object(b.transform, to_world(a.transform, p));
        // The box test comes first because the winding number visits every triangle of the mesh.
        // The absolute value accepts meshes whose faces point inwards, and 0.5 lies midway between
        // outside and inside.
        if (inside_box(into.box, q) && std::fabs(winding_number(mesh, q)) > 0.5) return true;
    }
    return false;
}

}  // namespace

// Looks for two instances of the same medium whose volumes reach into each other and reports the
// first pair found in search order. Only instances are searched, so a scene without any gives the
// default result.
MediumBoundaryOverlap find_medium_boundary_overlap(const SceneDescription& scene) {
    MediumBoundaryOverlap overlap;
    const std::vector<std::int32_t>& medium_ids = scene.material_medium_ids();
    if (scene.num_optical_turbid_media() == 0) return overlap;
    const std::vector<HostMesh>& meshes = scene.meshes();
    const std::vector<MeshInstance>& instances = scene.instances();
    // A material id outside the table means no medium, shown as -1.
    const auto medium_of = [&](const MeshInstance& instance) {
        const std::int32_t id = meshes[static_cast<std::size_t>(instance.mesh_id)].material_id;
        return id >= 0 && static_cast<std::size_t>(id) < medium_ids.size() ? medium_ids[static_cast<std::size_t>(id)]
                                                                            : -1;
    };
    std::vector<BoundaryVolume> volumes(meshes.size());
    std::vector<char> seen(meshes.size(), 0);
    struct Placed {
        std::int32_t instance;
        std::int32_t medium;
        std::array<double, 6> box;
    };
    std::vector<Placed> placed;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const MeshInstance& instance = instances[i];
        const std::int32_t medium = medium_of(instance);
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        if (medium < 0 || linear_determinant(instance.transform) == 0.0) continue;
        // Instances may share a mesh, so its volume is worked out once, at the first instance that
        // needs it, and kept in object space.
        if (!seen[m]) {
            volumes[m] = boundary_volume(meshes[m]);
            seen[m] = 1;
        }
        if (!volumes[m].closed) continue;
        placed.push_back({static_cast<std::int32_t>(i), medium, world_box(volumes[m].box, instance.transform)});
    }
    // by medium, then by lower x: the instances whose boxes overlap that of one follow it
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
        return a.medium != b.medium ? a.medium < b.medium : a.box[0] < b.box[0];
    });
    for (std::size_t i = 0; i < placed.size(); ++i) {
        // The sort lets the scan stop early: with x ranges 0 to 2, 1 to 3 and 5 to 6, the first is
        // compared with the second and the scan ends at the third, as 5 is not below 2.
        for (std::size_t j = i + 1; j < placed.size() && placed[j].medium == placed[i].medium &&
                                    placed[j].box[0] < placed[i].box[3];
             ++j) {
            const Placed& a = placed[i];
            const Placed& b = placed[j];
            // The sort and the loop condition settle x, so y and z remain. Boxes that merely touch
            // are passed over.
            if (!(b.box[1] < a.box[4] && a.box[1] < b.box[4] && b.box[2] < a.box[5] && a.box[2] < b.box[5])) continue;
            const MeshInstance& ia = instances[static_cast<std::size_t>(a.instance)];
            const MeshInstance& ib = instances[static_cast<std::size_t>(b.instance)];
            // Both directions are needed: when a small volume lies wholly inside a large one, only
            // the small one's points are inside the other.
            if (reaches_into(scene, volumes, ia, ib) || reaches_into(scene, volumes, ib, ia)) {
                overlap.medium = a.medium;
                // The sort is by position, so the pair is put back into instance order.
                overlap.first = std::min(a.instance, b.instance);
                overlap.second = std::max(a.instance, b.instance);
                return overlap;
            }
        }
    }
    return overlap;
}

}  // namespace vorn::backend
