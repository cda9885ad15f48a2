#include "core/ground_groups.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <vector>

#include "core/instance_seams.h"

namespace vorn::backend {

namespace {

// The height and the slopes of a line's lowest surface at its cell's centre.
struct Surface {
    double z;
    float gx, gy;  // dz/dx, dz/dy there
};

Surface surface(GroundScene& scene, const GroundRaster& raster, CellRef cell) {
    const RasterBlock& block = raster.blocks[cell.block];
    const Placed p = scene.place(static_cast<std::uint32_t>(block.instance[cell.k]));
    const std::uint32_t triangle = block.triangle[cell.k];
    Surface s{p.line_start + line_meets(p, triangle, raster.x(cell), raster.y(cell)), 0.0f, 0.0f};
    // the world plane of the triangle met, for the heights beside the cell's centre
    Vec3d w[3];
    const std::array<std::int32_t, 3>& t = p.host->triangles[triangle];
    for (int k = 0; k < 3; ++k) {
        const Vec3d v = corner(*p.host, t, k);
        for (int r = 0; r < 3; ++r) {
            w[k][static_cast<std::size_t>(r)] = double(p.transform[4 * r]) * v[0] + double(p.transform[4 * r + 1]) * v[1] +
                                                 double(p.transform[4 * r + 2]) * v[2] + p.transform[4 * r + 3];
        }
    }
    const Vec3d n = cross(sub(w[1], w[0]), sub(w[2], w[0]));
    if (n[2] != 0.0) {
        s.gx = static_cast<float>(-n[0] / n[2]);
        s.gy = static_cast<float>(-n[1] / n[2]);
    }
    return s;
}

// Whether a sheet of an instance goes on under (or over) world (x, y) at a height other than z.
bool continues(GroundScene& scene, std::uint32_t instance, std::uint32_t sheet, double x, double y, double z, double tolerance) {
    const Placed p = scene.place(instance);
    const std::vector<std::uint32_t>& sheet_of = p.survey->sheet_of_triangle;
    bool found = false;
    walk_line(p, x, y, [&](std::uint32_t triangle, double t) {
        found = sheet_of[triangle] == sheet && std::fabs(p.line_start + t - z) > tolerance;
        return found;
    });
    return found;
}

// Two neighbouring lines whose lowest surfaces are different sheets (the second one's centre moved by the
// shift, across a tile wall): the sheets meet when their planes reach one height between the lines and
// neither goes on under (or over) the other's line. Their planes meet at the midpoint only where the surface
// goes on without a bend; at a bend the sheets' open edges meet (join_open_edges).
bool meet(GroundScene& scene, const GroundRaster& raster, const SheetTable& sheets, CellRef a_cell, CellRef b_cell,
          double shift_x, double shift_y, double tolerance) {
    const Surface a = surface(scene, raster, a_cell);
    const Surface b = surface(scene, raster, b_cell);
    const double xi = raster.x(a_cell), yi = raster.y(a_cell);
    const double xj = raster.x(b_cell) + shift_x, yj = raster.y(b_cell) + shift_y;
    const double mx = 0.5 * (xi + xj), my = 0.5 * (yi + yj);
    const double ha = a.z + double(a.gx) * (mx - xi) + double(a.gy) * (my - yi);
    const double hb = b.z + double(b.gx) * (mx - xj) + double(b.gy) * (my - yj);
    if (!(std::fabs(ha - hb) <= tolerance)) return false;
    const SheetEntry& sa = sheets.entries[static_cast<std::size_t>(sheets.at(a_cell))];
    const SheetEntry& sb = sheets.entries[static_cast<std::size_t>(sheets.at(b_cell))];
    return !continues(scene, sa.instance, sa.sheet, xj, yj, b.z, tolerance) &&
           !continues(scene, sb.instance, sb.sheet, xi - shift_x, yi - shift_y, a.z, tolerance);
}

struct Edge {
    std::array<double, 3> a, b;
    std::uint32_t entry;
    double reach;  // the largest coordinate of its ends
};

// Joins the entries of edges whose ends meet end to end. The tolerance of a pair is the rounding of the
// coordinates at that place (seam_tolerance of the larger reach of the two): a far object's edges change
// nothing near the origin. Edges are hashed by the cell of their midpoint, per class of reach (a power of two):
// a pair's reaches lie within a rounding of each other, so its classes differ by one at most, and the hash of
// the larger class, whose cells are twice its largest tolerance wide, holds both.
void join_edges(std::vector<Edge>& edges, UnionFind& groups) {
    std::map<int, std::vector<std::uint32_t>> classes;  // class: the edges of it and of the class below
    for (std::uint32_t k = 0; k < edges.size(); ++k) {
        int exponent = 0;
        std::frexp(edges[k].reach, &exponent);
        classes[exponent].push_back(k);
        classes[exponent + 1].push_back(k);
    }
    constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    for (const auto& [exponent, members] : classes) {
        if (members.size() < 2) continue;
        const double largest = double(seam_tolerance(static_cast<float>(std::ldexp(1.0, exponent))));
        const double cell = 2.0 * largest;
        const auto key = [](std::int64_t x, std::int64_t y, std::int64_t z) {
            std::uint64_t h = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull;
            h ^= static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
            h ^= static_cast<std::uint64_t>(z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
            return h;
        };
        const std::size_t slots = std::bit_ceil(2 * members.size());
        std::vector<std::pair<std::uint64_t, std::uint32_t>> heads(slots, {0, kEmpty});
        std::vector<std::uint32_t> next(members.size(), kEmpty);
        const auto slot_of = [&](std::uint64_t k) {
            std::size_t at = static_cast<std::size_t>(k) & (slots - 1);
            while (heads[at].second != kEmpty && heads[at].first != k) at = (at + 1) & (slots - 1);
            return at;
        };
        std::vector<std::array<double, 3>> scaled(members.size());  // midpoints in cells
        for (std::uint32_t m = 0; m < members.size(); ++m) {
            const Edge& edge = edges[members[m]];
            std::int64_t c[3];
            for (std::size_t a = 0; a < 3; ++a) {
                scaled[m][a] = 0.5 * (edge.a[a] + edge.b[a]) / cell;
                c[a] = static_cast<std::int64_t>(std::floor(scaled[m][a]));
            }
            std::pair<std::uint64_t, std::uint32_t>& head = heads[slot_of(key(c[0], c[1], c[2]))];
            next[m] = head.second;
            head = {key(c[0], c[1], c[2]), m};
        }
        for (std::uint32_t m = 0; m < members.size(); ++m) {
            const Edge& edge = edges[members[m]];
            // per axis the cells a match may lie in: this one and the nearer neighbour, both where the midpoint
            // lies within rounding of the cell's middle
            std::int64_t from[3], to[3];
            for (std::size_t a = 0; a < 3; ++a) {
                const double at = scaled[m][a];
                const auto c = static_cast<std::int64_t>(std::floor(at));
                const double part = at - double(c);
                from[a] = part > 0.5 + 1e-6 ? c : c - 1;
                to[a] = part < 0.5 - 1e-6 ? c : c + 1;
            }
            for (std::int64_t x = from[0]; x <= to[0]; ++x) {
                for (std::int64_t y = from[1]; y <= to[1]; ++y) {
                    for (std::int64_t z = from[2]; z <= to[2]; ++z) {
                        for (std::uint32_t o = heads[slot_of(key(x, y, z))].second; o != kEmpty; o = next[o]) {
                            const Edge& other = edges[members[o]];
                            if (other.entry == edge.entry || groups.root(other.entry) == groups.root(edge.entry)) continue;
                            const double tolerance = double(seam_tolerance(static_cast<float>(std::max(edge.reach, other.reach))));
                            const auto near = [tolerance](const std::array<double, 3>& u, const std::array<double, 3>& v) {
                                return std::fabs(u[0] - v[0]) <= tolerance && std::fabs(u[1] - v[1]) <= tolerance &&
                                       std::fabs(u[2] - v[2]) <= tolerance;
                            };
                            if ((near(edge.a, other.a) && near(edge.b, other.b)) || (near(edge.a, other.b) && near(edge.b, other.a))) {
                                groups.join(edge.entry, other.entry);
                            }
                        }
                    }
                }
            }
        }
    }
}

void join_open_edges(GroundScene& scene, const SheetTable& sheets, UnionFind& groups) {
    std::vector<Edge> edges;
    for (std::uint32_t e = 0; e < sheets.entries.size(); ++e) {
        if (!sheets.entries[e].candidate) continue;
        const Placed p = scene.place(sheets.entries[e].instance);
        const MeshSurvey& survey = *p.survey;
        const std::uint32_t s = sheets.entries[e].sheet;
        for (std::uint32_t k = survey.edge_first[s]; k < survey.edge_first[s + 1]; ++k) {
            Edge edge{{}, {}, e, 0.0};
            for (int end = 0; end < 2; ++end) {
                const std::array<float, 3>& v = p.host->vertices[static_cast<std::size_t>(survey.open_edges[k][end])];
                std::array<double, 3>& w = end == 0 ? edge.a : edge.b;
                for (int r = 0; r < 3; ++r) {
                    w[static_cast<std::size_t>(r)] = double(p.transform[4 * r]) * v[0] + double(p.transform[4 * r + 1]) * v[1] +
                                                     double(p.transform[4 * r + 2]) * v[2] + p.transform[4 * r + 3];
                    edge.reach = std::max(edge.reach, std::fabs(w[static_cast<std::size_t>(r)]));
                }
            }
            edges.push_back(edge);
        }
    }
    if (edges.size() < 2) return;
    // an edge on a tile wall also stands on the opposite wall, where the tiles repeat
    if (scene.tiled) {
        const std::size_t count = edges.size();
        for (std::size_t k = 0; k < count; ++k) {
            const double tolerance = double(seam_tolerance(static_cast<float>(edges[k].reach)));
            for (std::size_t axis = 0; axis < 2; ++axis) {
                const double wall = scene.tile[axis];
                if (std::fabs(edges[k].a[axis] - wall) <= tolerance && std::fabs(edges[k].b[axis] - wall) <= tolerance) {
                    Edge copy = edges[k];
                    copy.a[axis] -= wall;
                    copy.b[axis] -= wall;
                    edges.push_back(copy);
                }
            }
        }
    }
    join_edges(edges, groups);
}

}  // namespace

void join_sheets(GroundScene& scene, const GroundRaster& raster, const SheetTable& sheets, UnionFind& groups) {
    groups.reset(sheets.entries.size());
    join_open_edges(scene, sheets, groups);
    const auto candidate = [&](CellRef cell) {
        const std::int32_t e = sheets.at(cell);
        return e >= 0 && sheets.entries[static_cast<std::size_t>(e)].candidate;
    };
    const auto link = [&](CellRef a, CellRef b, double shift_x, double shift_y, double tolerance) {
        if (!candidate(b)) return;
        const auto ea = static_cast<std::uint32_t>(sheets.at(a)), eb = static_cast<std::uint32_t>(sheets.at(b));
        if (groups.root(ea) != groups.root(eb) && meet(scene, raster, sheets, a, b, shift_x, shift_y, tolerance)) {
            groups.join(ea, eb);
        }
    };
    for (std::uint32_t b = 0; b < raster.blocks.size(); ++b) {
        const RasterBlock& block = raster.blocks[b];
        const CellLattice& lattice = raster.lattices[block.lattice];
        // one height to within the rounding of the planes' float slopes and corners, far below a leaf's gap
        // above the soil
        const double tolerance = 1e-3 * std::max(lattice.step[0], lattice.step[1]);
        for (std::uint32_t k = 0; k < kBlockCells; ++k) {
            const CellRef at{b, k};
            if (block.users[k] == 0 || !candidate(at)) continue;
            const std::int64_t i = raster.i(at), j = raster.j(at);
            CellRef next;
            if (raster.cell_at(block.lattice, i + 1, j, next)) link(at, next, 0.0, 0.0, tolerance);
            if (raster.cell_at(block.lattice, i, j + 1, next)) link(at, next, 0.0, 0.0, tolerance);
            if (!lattice.bounded()) continue;
            // the last column's neighbour across the wall is the first, where the tiles repeat
            if (i + 1 == lattice.extent[0] && lattice.extent[0] > 1 && raster.cell_at(block.lattice, 0, j, next)) {
                link(at, next, scene.tile[0], 0.0, tolerance);
            }
            if (j + 1 == lattice.extent[1] && lattice.extent[1] > 1 && raster.cell_at(block.lattice, i, 0, next)) {
                link(at, next, 0.0, scene.tile[1], tolerance);
            }
        }
    }
}

}  // namespace vorn::backend
