/*
 * Casts a vertical line through the centre of each used cell of one or more plan lattices and
 * keeps, per cell, the instance and triangle it meets lowest. GroundScene::scan() first lists the
 * instances that take part, lay_out_raster() then makes the lattices and counts the users of their
 * cells, and cast_raster() fills in the hits. After instances move, follow_moves() patches the
 * list, move_raster_lines() shifts the users and collects the ranges to redo, and cast_raster() is
 * run on those ranges. The three stages share the blocks of GroundRaster, where a user count of 0
 * marks a cell that is not cast and instance -1 one without a hit.
 */
#include "core/ground_raster.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>

#include "core/boxes.h"
#include "core/medium_transport.h"
#include "core/scene_measurements.h"
#include "core/world_geometry.h"

namespace vorn::backend {

namespace {

constexpr std::size_t kFewestTileCells = 4096;              // a few milliseconds for a small tiled scene
constexpr std::size_t kMostTileCells = std::size_t{1} << 20;
// With 10,000 placed instances a tile is cut into about 40,000 cells. Up to 1,024 instances get
// the floor of 4,096, and from 262,144 on the cap of 2^20 holds.
constexpr std::size_t kTileCellsPerInstance = 4;
// A mesh of two triangles asks for 16 cells, which is also the floor, and one of 512 triangles or
// more gets the cap of 4,096.
constexpr double kOwnCellsPerTriangle = 8.0;
constexpr double kFewestOwnCells = 16.0;
constexpr double kMostOwnCells = 4096.0;
constexpr std::int64_t kOwnCellsAtMost = 65536;  // a sliver's cells along its length
constexpr std::size_t kEnvelopeInstances = 64;    // placements of a mesh that pay for its envelope
constexpr std::size_t kEnvelopeCells = 64;        // per side
constexpr std::size_t kHeightBands = 1024;        // of the instances' heights, cast from the lowest up
constexpr std::size_t kWalkedTriangles = 8;       // triangles per cell under its box past which an instance is walked
constexpr std::int64_t kSpannedCells = 8;         // cells across past which a triangle is laid row by row

// The largest float not above x (finite).
float float_below(double x) {
    // The conversion rounds to the nearest float, which may lie above x. One step down then gives
    // a float below it, so a lower bound stays a lower bound.
    const float f = static_cast<float>(x);
    return double(f) > x ? std::nextafter(f, -HUGE_VALF) : f;
}

// Where the line o + t d meets a triangle of a mesh: t, or a negative value where it does not (edges and
// corners count as inside, so a line through a shared edge meets both triangles). Prepared once for the
// lines of one direction.
struct LineTriangle {
    // a is a corner, e1 and e2 the edges from it, and q and det the part of the intersection that
    // depends on the direction alone. Lines that share a direction differ just in their origin, so
    // one prepared triangle serves them all.
    Vec3d a, e1, e2, q;
    double det;

    LineTriangle(const HostMesh& mesh, std::uint32_t triangle, const Vec3d& d) {
        const std::array<std::int32_t, 3>& t = mesh.triangles[triangle];
        a = corner(mesh, t, 0);
        e1 = sub(corner(mesh, t, 1), a);
        e2 = sub(corner(mesh, t, 2), a);
        q = cross(d, e2);
        det = dot(e1, q);
    }

    double meets(const Vec3d& o, const Vec3d& d) const {
        // The line runs parallel to the triangle's plane, or the triangle has no area. Without
        // this return the divisions below would give infinities or NaN.
        if (det == 0.0) return -1.0;
        const Vec3d s = sub(o, a);
        // u and v are the weights of the second and third corner. For corner (0,0,2), edges
        // (1,0,0) and (0,1,0), direction (0,0,1) and origin (0.25,0.25,0), q is (-1,0,0) and det
        // -1, which gives u = 0.25, v = 0.25 and t = 2.
        const double u = dot(s, q) / det;
        if (u < 0.0 || u > 1.0) return -1.0;
        const Vec3d r = cross(s, e1);
        const double v = dot(d, r) / det;
        if (v < 0.0 || u + v > 1.0) return -1.0;
        // The result is also negative where the triangle lies behind the origin, so callers test
        // for t >= 0 and need not tell that case from a miss.
        return dot(e2, r) / det;
    }
};

double meets_triangle(const HostMesh& mesh, std::uint32_t triangle, const Vec3d& o, const Vec3d& d) {
    return LineTriangle(mesh, triangle, d).meets(o, d);
}

// Walks the triangles of a mesh that the line o + t d (t >= 0) meets while t < limit(), nearer boxes
// first: on_hit(triangle, t) returns true to stop.
template <class Limit, class OnHit>
void walk_mesh(const HostMesh& mesh, const BoxTree& tree, const Vec3d& o, const Vec3d& d, const Limit& limit,
               const OnHit& on_hit) {
    if (tree.nodes.empty()) return;
    // Cuts the line's stretch from 0 to limit() by the box's three pairs of planes; what is left,
    // even a single point, means the box is entered. limit() is read afresh on each call, so a hit
    // taken meanwhile shortens the stretch for the boxes still to come.
    const auto enters = [&](const BoxTreeNode& node, double& t_in) {
        double t0 = 0.0, t1 = limit();
        for (int a = 0; a < 3; ++a) {
            // A line parallel to this pair of planes is either between them all along or not at
            // all. Dividing by the zero would give NaN for an origin lying right on a plane.
            if (d[a] == 0.0) {
                if (o[a] < node.lo[a] || o[a] > node.hi[a]) return false;
                continue;
            }
            double ta = (node.lo[a] - o[a]) / d[a], tb = (node.hi[a] - o[a]) / d[a];
            if (ta > tb) std::swap(ta, tb);
            t0 = std::max(t0, ta);
            t1 = std::min(t1, tb);
            if (t0 > t1) return false;
        }
        t_in = t0;
        return true;
    };
    std::uint32_t stack[128];
    int depth = 0;
    stack[depth++] = 0;
    while (depth > 0) {
        const std::uint32_t at = stack[--depth];
        const BoxTreeNode& node = tree.nodes[at];
        double t_in = 0.0;
        // The box was tested before it was pushed, but limit() may have shrunk since, and this
        // second test then drops the whole subtree.
        if (!enters(node, t_in)) continue;
        // A count of 0 marks an inner node: its left child is the next node in the array and
        // `first` is the index of the right one. In a leaf, `first` and `count` give a stretch of
        // tree.order instead.
        if (node.count == 0) {
            double t_left = 0.0, t_right = 0.0;
            const bool left = enters(tree.nodes[at + 1], t_left), right = enters(tree.nodes[node.first], t_right);
            // The stack gives back last what was pushed first, so the farther child goes in before
            // the nearer one. Hits in the nearer child can then rule out the farther one.
            if (left && right && t_left <= t_right) {
                stack[depth++] = node.first;
                stack[depth++] = at + 1;
            } else {
                if (left) stack[depth++] = at + 1;
                if (right) stack[depth++] = node.first;
            }
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const double t = meets_triangle(mesh, tree.order[k], o, d);
            if (t >= 0.0 && t < limit() && on_hit(tree.order[k], t)) return;
        }
    }
}

// The triangles a mesh shows from below (or from above) along its own z axis, over a grid of its plan box: a
// guess, for the meshes placed many times upright, of the triangle a line meets first, which a walk bounded
// by it then confirms (rather than an unbounded walk, which through a dense mesh meets thousands of boxes).
struct PlanEnvelope {
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    double lo[2] = {0.0, 0.0};
    double step[2] = {1.0, 1.0};
    std::size_t n = 0;
    std::vector<std::uint32_t> seen;  // per cell, the triangle met first from below (or from above)

    // Each triangle is laid on the grid: the cells whose centres it covers (edges included) keep it where it
    // lies lower (or higher) than the triangle kept so far, the earlier one on a tie.
    PlanEnvelope(const HostMesh& mesh, const BoxTree& tree, std::size_t cells_per_side, bool from_above) : n(cells_per_side) {
        const BoxTreeNode& root = tree.nodes.front();
        for (int a = 0; a < 2; ++a) {
            lo[a] = root.lo[a];
            step[a] = (double(root.hi[a]) - double(root.lo[a])) / double(n);
        }
        seen.assign(n * n, kNone);
        std::vector<double> best(n * n, from_above ? -HUGE_VAL : HUGE_VAL);
        // The first cell whose centre lies at or past x: with lo 0 and step 1, x = 2.3 gives
        // ceil(1.8) = 2, whose centre is 2.5. A box with no width along the axis has step 0 and
        // uses cell 0.
        const auto index = [&](double x, int a) {
            const double f = step[a] > 0.0 ? (x - lo[a]) / step[a] - 0.5 : 0.0;
            return std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(std::ceil(f)), 0, static_cast<std::ptrdiff_t>(n) - 1);
        };
        for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
            Vec3d p[3];
            for (int k = 0; k < 3; ++k) p[k] = corner(mesh, mesh.triangles[t], k);
            const double area2 = (p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (p[1][1] - p[0][1]);
            if (area2 == 0.0) continue;  // upright: no vertical line meets it
            // The upper end is moved on by one step and taken inclusively, so the range may run
            // past the triangle. The weights below drop the cells whose centres it does not cover.
            const std::ptrdiff_t i0 = index(std::min({p[0][0], p[1][0], p[2][0]}), 0), i1 = index(std::max({p[0][0], p[1][0], p[2][0]}) + step[0], 0);
            const std::ptrdiff_t j0 = index(std::min({p[0][1], p[1][1], p[2][1]}), 1), j1 = index(std::max({p[0][1], p[1][1], p[2][1]}) + step[1], 1);
            for (std::ptrdiff_t j = j0; j <= j1; ++j) {
                const double y = lo[1] + (double(j) + 0.5) * step[1];
                for (std::ptrdiff_t i = i0; i <= i1; ++i) {
                    const double x = lo[0] + (double(i) + 0.5) * step[0];
                    // barycentric weights of (x, y) from the signed areas of the sub-triangles
                    const double w1 = ((x - p[0][0]) * (p[2][1] - p[0][1]) - (p[2][0] - p[0][0]) * (y - p[0][1])) / area2;
                    const double w2 = ((p[1][0] - p[0][0]) * (y - p[0][1]) - (x - p[0][0]) * (p[1][1] - p[0][1])) / area2;
                    if (w1 < 0.0 || w2 < 0.0 || w1 + w2 > 1.0) continue;
                    const double z = p[0][2] + w1 * (p[1][2] - p[0][2]) + w2 * (p[2][2] - p[0][2]);
                    const auto cell = static_cast<std::size_t>(j) * n + static_cast<std::size_t>(i);
                    if (from_above ? z > best[cell] : z < best[cell]) {
                        best[cell] = z;
                        seen[cell] = static_cast<std::uint32_t>(t);
                    }
                }
            }
        }
    }

    // The triangles of the cell over object plan point (u, v) and of its four neighbours (kNone for none);
    // false off the grid.
    bool near(double u, double v, std::uint32_t out[5]) const {
        const double fi = (u - lo[0]) / step[0], fj = (v - lo[1]) / step[1];
        // Written as a negated test so that NaN, which 0 / 0 gives on a grid without width, also
        // counts as off the grid. Past this point both values are at least 0, so the casts below
        // round down.
        if (!(fi >= 0.0 && fj >= 0.0 && fi < double(n) && fj < double(n))) return false;
        const auto i = static_cast<std::ptrdiff_t>(fi), j = static_cast<std::ptrdiff_t>(fj), side = static_cast<std::ptrdiff_t>(n);
        // The neighbours are asked too because a cell knows just the triangle seen at its centre,
        // and the point may lie beyond that triangle's edge.
        const std::ptrdiff_t di[5] = {0, -1, 1, 0, 0}, dj[5] = {0, 0, 0, -1, 1};
        for (int k = 0; k < 5; ++k) {
            const std::ptrdiff_t a = i + di[k], b = j + dj[k];
            out[k] = a >= 0 && b >= 0 && a < side && b < side ? seen[static_cast<std::size_t>(b * side + a)] : kNone;
        }
        return true;
    }
};

// Where the line y = const crosses a plan triangle: its x from..to, a rounding wider on either side (a line
// a rounding outside may still meet the triangle in the mesh's own space); empty (from > to) where it
// misses it.
std::pair<double, double> row_span(const std::array<std::array<double, 2>, 3>& plan, double y) {
    // The pad grows with the coordinates, as their rounding does: corners up to 1000 away from the
    // origin give 1e-6, and corners within 1 of it give 1e-9.
    double reach = 1.0;
    for (const std::array<double, 2>& p : plan) reach = std::max({reach, std::fabs(p[0]), std::fabs(p[1])});
    const double pad = 1e-9 * reach;
    double from = HUGE_VAL, to = -HUGE_VAL;
    // Each edge whose y range holds the line adds its crossing to the span. For the triangle
    // (0,0), (4,0), (0,4) and y = 1 the first edge is passed over, the second crosses at 3 and the
    // third at 0, so the span is 0 to 3 before padding.
    for (std::size_t k = 0; k < 3; ++k) {
        const std::array<double, 2>& a = plan[k];
        const std::array<double, 2>& b = plan[(k + 1) % 3];
        const double low = std::min(a[1], b[1]), high = std::max(a[1], b[1]);
        if (!(low - pad <= y && y <= high + pad)) continue;
        // An edge that is level to within the pad would divide by almost nothing below, so both
        // its ends are taken instead.
        if (high - low <= pad) {
            from = std::min({from, a[0], b[0]});
            to = std::max({to, a[0], b[0]});
            continue;
        }
        // The clamp keeps a line that passes just beyond an edge's end, within the pad, at that
        // end rather than on the edge's extension.
        const double x = a[0] + (std::clamp(y, low, high) - a[1]) / (b[1] - a[1]) * (b[0] - a[0]);
        from = std::min(from, x);
        to = std::max(to, x);
    }
    // Where no edge was crossed the two ends are still infinite and the pad does not change them,
    // so the span stays empty.
    return {from - pad, to + pad};
}

}  // namespace

// ---- lattices, blocks and the raster --------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> CellLattice::cells_within(int axis, double lo, double hi) const {
    // The negated test also turns a NaN bound into an empty range.
    if (!(lo <= hi)) return {0, 0};
    // Cell numbers are clamped as doubles before they are cast, since casting a value outside the
    // 64-bit range is undefined. The limits used for an unbounded lattice also lie where a double
    // still holds every whole number exactly.
    const double lowest = bounded() ? 0.0 : -4.0e15, highest = bounded() ? double(extent[axis]) : 4.0e15;
    const auto clamped = [&](double k) { return static_cast<std::int64_t>(std::clamp(k, lowest, highest)); };
    const auto low = static_cast<std::int64_t>(lowest), high = static_cast<std::int64_t>(highest);
    // from an estimate, set right by the centres themselves
    std::int64_t first = clamped(std::ceil((lo - origin[axis]) / step[axis] - 0.5));
    while (first > low && centre(axis, first - 1) >= lo) --first;
    while (first < high && centre(axis, first) < lo) ++first;
    // The range is half open, so this is one past the last centre at or below hi. With origin 0,
    // step 1 and bounds 0.6 and 2.5, first is ceil(0.1) = 1 and last is floor(2.0) + 1 = 3, which
    // takes in the centres 1.5 and 2.5.
    std::int64_t last = clamped(std::floor((hi - origin[axis]) / step[axis] - 0.5) + 1.0);
    while (last < high && centre(axis, last) <= hi) ++last;
    while (last > first && centre(axis, last - 1) > hi) --last;
    // Where no centre lies within the bounds, last may come out below first; raising it keeps the
    // size of the range from going negative.
    return {first, std::max(first, last)};
}

// Chooses the cell size for one instance from its mesh's own box and its scale, and the cell range
// from its world box. Sizes are powers of two so that instances of like size share a lattice
// through lattice_of(). The result must depend on the arguments alone, because move_raster_lines()
// calls this again for the former placement to take back exactly the users that were added.
OwnCells own_cells(const HostMesh& mesh, const float transform[12], const std::array<double, 6>& box) {
    OwnCells own;
    if (!(std::isfinite(box[0]) && std::isfinite(box[1]) && std::isfinite(box[3]) && std::isfinite(box[4]))) return own;
    const std::array<float, 6>& b = mesh_box(mesh);
    // The cube root of the volume's change stands for the scale along each axis: a determinant of
    // 8 gives 2. Taking the absolute value gives mirrored instances the same cells.
    const double scale = std::cbrt(std::fabs(linear_determinant(transform)));
    double d[3], narrow = HUGE_VAL;
    for (int a = 0; a < 3; ++a) {
        d[a] = (double(b[3 + a]) - double(b[a])) * scale;
        // Sides of no length are left out, or a flat mesh would ask for cells of no width.
        if (d[a] > 0.0) narrow = std::min(narrow, d[a]);
    }
    const double face = std::max({d[0] * d[1], d[1] * d[2], d[0] * d[2]});
    const double target = std::clamp(kOwnCellsPerTriangle * double(mesh.triangles.size()), kFewestOwnCells, kMostOwnCells);
    // a mesh with no area, a segment, has its cells along its length
    const double side = face > 0.0 ? std::sqrt(face / target) : std::max({d[0], d[1], d[2]}) / target;
    // No size can be had from a mesh that is a single point, from a transform that flattens volume
    // to nothing, or from values that are not finite. The default result then goes back and
    // add_users() leaves it out if it is empty.
    if (!(side > 0.0) || !std::isfinite(side)) return own;
    // A flat square of side 10 made of two triangles has a face of 100 and a target of 16 cells,
    // so side = 2.5. Its log2 of 1.32 rounds to exponent 1, and cells of width 2 make a 5 by 5
    // range under the square when it lies along the axes from the origin.
    int exponent = static_cast<int>(std::lround(std::log2(side)));
    // a sliver narrower than its cells gets cells as narrow as itself
    if (narrow < HUGE_VAL) exponent = std::min(exponent, static_cast<int>(std::floor(std::log2(narrow))));
    // Doubles the cells until the range is small enough. A flat sliver 1000 long and 0.25 wide
    // starts at exponent -2; turned by 45 degrees its plan box is about 707 on a side, over 2800
    // cells each way, and the loop ends at exponent 2 with about 177 by 177.
    for (;; ++exponent) {
        CellLattice lattice;
        lattice.step[0] = lattice.step[1] = std::ldexp(1.0, exponent);
        const auto [i0, i1] = lattice.cells_within(0, box[0], box[3]);
        const auto [j0, j1] = lattice.cells_within(1, box[1], box[4]);
        // The product is formed in double because two ranges of an unbounded lattice could
        // overflow 64 bits.
        if (double(i1 - i0) * double(j1 - j0) <= double(kOwnCellsAtMost)) return {exponent, i0, i1, j0, j1};
    }
}

// Looks the block up in the lattice's dense table where one is built (nx > 0) and in the hash
// otherwise; both answer -1 for a block that does not exist. Dropping a table is therefore
// harmless to the result and costs just speed.
std::int64_t GroundRaster::find(std::uint32_t lattice, std::int64_t bx, std::int64_t by) const {
    if (lattice < directories_.size() && directories_[lattice].nx > 0) {
        const Directory& d = directories_[lattice];
        const std::int64_t i = bx - d.bx0, j = by - d.by0;
        if (i < 0 || j < 0 || i >= d.nx || j >= d.ny) return -1;
        return d.block[static_cast<std::size_t>(j * d.nx + i)];
    }
    const auto at = index_.find(Key{lattice, bx, by});
    return at == index_.end() ? -1 : static_cast<std::int64_t>(at->second);
}

std::uint32_t GroundRaster::block(std::uint32_t lattice, std::int64_t bx, std::int64_t by) {
    // The new entry is given the index the block is about to have, so nothing may be appended to
    // blocks between this line and the emplace_back below.
    const auto [at, added] = index_.try_emplace(Key{lattice, bx, by}, static_cast<std::uint32_t>(blocks.size()));
    if (!added) return at->second;
    try {
        RasterBlock& b = blocks.emplace_back();
        b.lattice = lattice;
        b.bx = bx;
        b.by = by;
        b.instance.fill(-1);
        per_lattice_[lattice].push_back(at->second);
        // The dense table does not know the new block and would answer -1 for it. It is thrown
        // away, and find() uses the hash until index_lattices() builds the table again.
        if (lattice < directories_.size()) directories_[lattice] = Directory{};
    } catch (...) {
        // The block is taken off just where it had been appended, and the hash entry goes with it.
        // A failed allocation thus leaves no index that points past the end of blocks.
        if (blocks.size() > at->second) blocks.pop_back();
        index_.erase(at);
        throw;
    }
    return at->second;
}

// Searches for an unbounded lattice of this cell size and makes one where there is none. Instances
// with the same exponent then count their users on the same cells. The bounded lattice of a tile
// is passed over, since its cells are sized to the tile.
std::uint32_t GroundRaster::lattice_of(int exponent) {
    for (std::uint32_t l = 0; l < lattices.size(); ++l) {
        if (!lattices[l].bounded() && lattices[l].exponent == exponent) return l;
    }
    CellLattice lattice;
    lattice.exponent = exponent;
    lattice.step[0] = lattice.step[1] = std::ldexp(1.0, exponent);
    return add_lattice(lattice);
}

// Keeps per_lattice_ as long as lattices, because block() indexes it by lattice number. If the
// second append throws, the first is undone.
std::uint32_t GroundRaster::add_lattice(const CellLattice& lattice) {
    per_lattice_.emplace_back();
    try {
        lattices.push_back(lattice);
    } catch (...) {
        per_lattice_.pop_back();
        throw;
    }
    return static_cast<std::uint32_t>(lattices.size() - 1);
}

void GroundRaster::index_lattices() {
    directories_.resize(per_lattice_.size());
    for (std::size_t l = 0; l < per_lattice_.size(); ++l) {
        Directory& d = directories_[l];
        // A table that still stands is up to date, since block() drops it on each addition. Only
        // lattices that gained blocks are built anew.
        if (d.nx > 0 || per_lattice_[l].empty()) continue;
        std::int64_t bx0 = INT64_MAX, bx1 = INT64_MIN, by0 = INT64_MAX, by1 = INT64_MIN;
        for (const std::uint32_t b : per_lattice_[l]) {
            bx0 = std::min(bx0, blocks[b].bx);
            bx1 = std::max(bx1, blocks[b].bx);
            by0 = std::min(by0, blocks[b].by);
            by1 = std::max(by1, blocks[b].by);
        }
        // a lattice whose blocks lie far apart (a far object's) keeps to the hash
        const double places = (double(bx1) - double(bx0) + 1.0) * (double(by1) - double(by0) + 1.0);
        // The table may have four places per block plus 4,096: 100 blocks allow 4,496 places. A
        // lattice passed over here keeps nx = 0, which is what sends find() to the hash.
        if (places > 4.0 * double(per_lattice_[l].size()) + 4096.0) continue;
        d.bx0 = bx0;
        d.by0 = by0;
        d.nx = bx1 - bx0 + 1;
        d.ny = by1 - by0 + 1;
        d.block.assign(static_cast<std::size_t>(d.nx * d.ny), -1);
        for (const std::uint32_t b : per_lattice_[l]) {
            d.block[static_cast<std::size_t>((blocks[b].by - by0) * d.nx + (blocks[b].bx - bx0))] = static_cast<std::int32_t>(b);
        }
    }
}

void GroundRaster::clear() {
    lattices.clear();
    blocks.clear();
    blocks.shrink_to_fit();
    index_ = {};
    per_lattice_.clear();
    directories_.clear();
    basis = RasterBasis{};
}

bool GroundRaster::cell_at(std::uint32_t lattice, std::int64_t i, std::int64_t j, CellRef& cell) const {
    // floor_div() is needed because cell numbers may be negative: plain division rounds towards
    // zero and would put cell -1 in block 0 instead of block -1. The position within the block
    // then comes out between 0 and kRasterBlock - 1.
    const std::int64_t b = find(lattice, floor_div(i, kRasterBlock), floor_div(j, kRasterBlock));
    if (b < 0) return false;
    const auto k = static_cast<std::uint32_t>((j - floor_div(j, kRasterBlock) * kRasterBlock) * kRasterBlock +
                                              (i - floor_div(i, kRasterBlock) * kRasterBlock));
    // Blocks are made whole, so they also hold cells that no instance uses. Those count as absent,
    // and `cell` is left as it was.
    if (blocks[static_cast<std::size_t>(b)].users[k] == 0) return false;
    cell = {static_cast<std::uint32_t>(b), k};
    return true;
}

CellRange cells_under(const CellLattice& lattice, std::uint32_t index, const double lo[2], const double hi[2]) {
    const auto [i0, i1] = lattice.cells_within(0, lo[0], hi[0]);
    const auto [j0, j1] = lattice.cells_within(1, lo[1], hi[1]);
    return {index, i0, i1, j0, j1};
}

// ---- the scene as the rule reads it ---------------------------------------------------------------------

void Placed::object_line(double x, double y, Vec3d& o, Vec3d& d) const {
    const float* m = transform;
    // The line's start, a point at height line_start over (x, y), is taken relative to the
    // transform's translation, so that the linear inverse alone brings it into the mesh's space.
    const Vec3d w{x - m[3], y - m[7], line_start - m[11]};
    o = {inverse[0] * w[0] + inverse[1] * w[1] + inverse[2] * w[2], inverse[3] * w[0] + inverse[4] * w[1] + inverse[5] * w[2],
         inverse[6] * w[0] + inverse[7] * w[1] + inverse[8] * w[2]};
    // This is the world's upward unit vector in the mesh's space, left at whatever length it has.
    // A hit at t therefore lies at world height line_start + t, whatever the instance's scale, and
    // must not be read as a distance within the mesh.
    d = {inverse[2], inverse[5], inverse[8]};
}

GroundScene::GroundScene(const SurveyInput& in, PlacedSet& placed_set)
    : input(in), set(placed_set), placed(placed_set.instances), placed_boxes(placed_set.boxes) {
    tiled = core::tiles_periodically(in.tiling);
    if (tiled) {
        tile[0] = in.tiling.scene_x_size;
        tile[1] = in.tiling.scene_y_size;
    }
    // Surveys and closed flags are asked for on first use and kept; a null pointer or -1 means not
    // asked yet.
    surveys_.assign(in.meshes.size(), nullptr);
    closed_.assign(in.meshes.size(), -1);
}

const MeshSurvey& GroundScene::mesh_survey(std::uint32_t mesh) {
    if (surveys_[mesh] == nullptr) surveys_[mesh] = &input.mesh_survey(mesh);
    return *surveys_[mesh];
}

std::uint8_t GroundScene::closed(std::uint32_t mesh) {
    if (closed_[mesh] < 0) closed_[mesh] = mesh_survey(mesh).closed ? 1 : 0;
    return static_cast<std::uint8_t>(closed_[mesh]);
}

const MeshSurvey* GroundScene::placed_survey(const MeshInstance& instance) {
    // A negative mesh_id becomes a very large number in this cast, so the one comparison below
    // turns it down along with ids past the end. left_out may be shorter than the mesh list, and
    // meshes beyond it count as kept.
    const auto m = static_cast<std::size_t>(instance.mesh_id);
    if (m >= input.meshes.size() || (m < input.left_out.size() && input.left_out[m])) return nullptr;
    const MeshSurvey& survey = mesh_survey(static_cast<std::uint32_t>(m));
    return survey.triangles.nodes.empty() ? nullptr : &survey;
}

// Decides whether an instance takes part at all, and place() relies on it: the survey must have a
// tree and the determinant must not be 0, since place() divides by it. In a tiled scene a box that
// just touches the tile's edge still takes part.
bool GroundScene::places(const MeshInstance& instance, const std::array<double, 6>& box) {
    if (placed_survey(instance) == nullptr) return false;
    const float* x = instance.transform;
    const double det = linear_determinant(x);
    if (det == 0.0 || !std::isfinite(det) || !std::isfinite(box[2]) || !std::isfinite(box[5])) return false;
    return !(tiled && (box[3] < 0.0 || box[0] > tile[0] || box[4] < 0.0 || box[1] > tile[1]));
}

namespace {

// A box rounded outwards to float, so that the float box holds the double one.
std::array<float, 6> rounded_out(const std::array<double, 6>& box) {
    std::array<float, 6> rough;
    for (int a = 0; a < 3; ++a) {
        rough[a] = float_below(box[a]);
        // Rounding up is done by rounding the negated value down. A box side at 0.1 becomes about
        // 0.099999994 as a lower bound and 0.1000000015 as an upper one.
        rough[3 + a] = -float_below(-box[3 + a]);
    }
    return rough;
}

}  // namespace

// Prepares an instance for casting. Call it just for instances that places() accepts, as those in
// `placed` were when they were listed.
Placed GroundScene::place(std::uint32_t instance) {
    const MeshInstance& placed_instance = input.instances[instance];
    const float* x = placed_instance.transform;
    Placed p;
    p.instance = instance;
    p.mesh = static_cast<std::uint32_t>(placed_instance.mesh_id);
    p.host = &input.meshes[p.mesh];
    p.survey = placed_survey(placed_instance);
    p.transform = x;
    p.c = plan_normal(x);
    const double det = linear_determinant(x);
    float cof[9];
    transform_cofactor(x, cof);
    // the inverse is the transposed cofactor matrix over the determinant
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) p.inverse[3 * r + c] = double(cof[3 * c + r]) / det;
    }
    const BoxTreeNode& root = p.survey->triangles.nodes.front();
    // The lines start a little below this box. For heights 10 to 30 that is 10 - 1 - 0.02 = 8.98,
    // so a hit at height 12 has t = 3.02, and a triangle of the instance has no cause to fall
    // behind the start.
    p.box = world_box(std::array<double, 6>{root.lo[0], root.lo[1], root.lo[2], root.hi[0], root.hi[1], root.hi[2]}, x);
    // below the instance itself, so that what its lines meet of it depends on it alone
    p.line_start = p.box[2] - 1.0 - 1e-3 * (p.box[5] - p.box[2]);
    return p;
}

void GroundScene::scan() {
    const std::size_t meshes = input.meshes.size();
    // `placed` and `placed_boxes` refer to members of this set, so the assignment empties them as
    // well and scan() can be run again.
    set = PlacedSet{};
    set.mesh_first.assign(meshes + 1, 0);
    placed.reserve(input.instances.size());
    placed_boxes.reserve(input.instances.size());
    set.solid.resize(input.instances.size());
    std::vector<std::uint32_t> mesh_of;  // per entry of placed
    mesh_of.reserve(input.instances.size());
    for (std::size_t i = 0; i < input.instances.size(); ++i) {
        const MeshInstance& instance = input.instances[i];
        set.solid[i] = closed(static_cast<std::uint32_t>(instance.mesh_id));
        const std::array<double, 6> box = instance_box(input, instance);
        if (!places(instance, box)) continue;
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        mesh_of.push_back(static_cast<std::uint32_t>(m));
        set.low = std::min(set.low, box[2]);
        set.high = std::max(set.high, box[5]);
        // Counting one place further on lets the running sum below turn the counts into starts.
        // Meshes placed 2, 0 and 3 times give 0, 2, 0, 3 here and 0, 2, 2, 5 after it, so the
        // placements of mesh m lie from mesh_first[m] up to mesh_first[m + 1].
        ++set.mesh_first[m + 1];
        // Instances are appended in ascending order, which the binary search of follow_moves()
        // depends on.
        placed.push_back(static_cast<std::uint32_t>(i));
        placed_boxes.push_back(rounded_out(box));
    }
    for (std::size_t m = 0; m < meshes; ++m) set.mesh_first[m + 1] += set.mesh_first[m];
    set.mesh_placed.resize(placed.size());
    // The starts are copied because filling moves them forward, while mesh_first has to keep them.
    std::vector<std::uint32_t> fill(set.mesh_first.begin(), set.mesh_first.end() - 1);
    for (std::size_t e = 0; e < placed.size(); ++e) set.mesh_placed[fill[mesh_of[e]]++] = placed[e];
}

// Updates the boxes of moved instances in place, which works as long as the same instances take
// part as before. It returns false as soon as one would join or drop out. Boxes handled up to then
// are already changed, so the set is then brought into line by a new scan().
bool GroundScene::follow_moves(const std::vector<std::pair<std::size_t, MeshInstance>>& moved) {
    for (const auto& [index, before] : moved) {
        const auto at = std::lower_bound(placed.begin(), placed.end(), static_cast<std::uint32_t>(index));
        const bool was = at != placed.end() && *at == index;
        const MeshInstance& now = input.instances[index];
        const std::array<double, 6> box = instance_box(input, now);
        if (places(now, box) != was) return false;
        if (!was) continue;
        placed_boxes[static_cast<std::size_t>(at - placed.begin())] = rounded_out(box);
        // the height order of the cast needs no more than a bound
        set.low = std::min(set.low, box[2]);
        set.high = std::max(set.high, box[5]);
    }
    return true;
}

// ---- laying out the lines ---------------------------------------------------------------------------------

namespace {

// Adds `by` users to the cells of `own` (untiled), calling fresh(cell range of one row part) for cells that get
// their first user and gone(...) for cells that lose their last.
template <class Changed>
void add_users(GroundRaster& raster, const OwnCells& own, int by, const Changed& changed) {
    if (own.empty()) return;
    const std::uint32_t lattice = raster.lattice_of(own.exponent);
    // j1 is exclusive, so the last block is that of j1 - 1. With j1 itself, a range ending right
    // on a block's edge would create a block none of its cells lie in.
    for (std::int64_t by0 = floor_div(own.j0, kRasterBlock); by0 <= floor_div(own.j1 - 1, kRasterBlock); ++by0) {
        for (std::int64_t bx0 = floor_div(own.i0, kRasterBlock); bx0 <= floor_div(own.i1 - 1, kRasterBlock); ++bx0) {
            const std::uint32_t b = raster.block(lattice, bx0, by0);
            RasterBlock& block = raster.blocks[b];
            const std::int64_t i0 = std::max(own.i0, bx0 * kRasterBlock), i1 = std::min(own.i1, (bx0 + 1) * kRasterBlock);
            const std::int64_t j0 = std::max(own.j0, by0 * kRasterBlock), j1 = std::min(own.j1, (by0 + 1) * kRasterBlock);
            for (std::int64_t j = j0; j < j1; ++j) {
                for (std::int64_t i = i0; i < i1; ++i) {
                    const auto k = static_cast<std::size_t>((j - by0 * kRasterBlock) * kRasterBlock + (i - bx0 * kRasterBlock));
                    const std::uint32_t before = block.users[k];
                    // `by` is 1 or -1 and the sum is taken in 64 bits. The count must not be taken
                    // below 0: whoever removes users has to pass the same range that was added.
                    block.users[k] = static_cast<std::uint32_t>(std::int64_t{before} + by);
                    // Reports just the cells whose count goes from 0 to something or back to 0. A
                    // change from 2 users to 1 leaves the cell's line in place.
                    if ((before == 0) != (block.users[k] == 0)) changed(CellRef{b, static_cast<std::uint32_t>(k)}, before == 0);
                }
            }
        }
    }
}

}  // namespace

// Gathers what the layout of the lattices is derived from, so that it can be compared with what a
// raster was laid out for. An untiled scene has no extent, as its lattices come from the
// instances.
RasterBasis raster_basis(GroundScene& scene) {
    RasterBasis basis;
    basis.tiled = scene.tiled;
    basis.instances = scene.input.instances.size();
    basis.left_out = scene.input.left_out;
    if (!scene.tiled) return basis;
    basis.tile[0] = scene.tile[0];
    basis.tile[1] = scene.tile[1];
    const std::size_t wanted = std::clamp(kTileCellsPerInstance * scene.placed.size(), kFewestTileCells, kMostTileCells);
    // h is the side of a square cell that would give the wanted count. A tile of 100 by 50 with
    // 2,000 instances wants 8,000 cells, so h is about 0.79 and the tile gets 127 by 64, or 8,128
    // cells.
    const double h = std::sqrt(scene.tile[0] * scene.tile[1] / double(wanted));
    const auto nx = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(scene.tile[0] / h)), 1, kMostTileCells);
    // The upper bound keeps nx times ny within kMostTileCells even for a long, narrow tile. It is
    // at least 1, because nx itself was held to that number.
    const auto ny = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(scene.tile[1] / h)), 1, kMostTileCells / nx);
    basis.extent[0] = static_cast<std::int64_t>(nx);
    basis.extent[1] = static_cast<std::int64_t>(ny);
    return basis;
}

void lay_out_raster(GroundScene& scene, GroundRaster& raster) {
    raster.clear();
    raster.basis = raster_basis(scene);
    if (scene.tiled) {
        CellLattice lattice;
        lattice.extent[0] = raster.basis.extent[0];
        lattice.extent[1] = raster.basis.extent[1];
        // The step is the tile divided by the whole number of cells, so that the cells end at the
        // tile's far wall; h was just an estimate and would overshoot it.
        lattice.step[0] = scene.tile[0] / double(lattice.extent[0]);
        lattice.step[1] = scene.tile[1] / double(lattice.extent[1]);
        const std::uint32_t index = raster.add_lattice(lattice);
        for (std::int64_t by = 0; by * kRasterBlock < lattice.extent[1]; ++by) {
            for (std::int64_t bx = 0; bx * kRasterBlock < lattice.extent[0]; ++bx) {
                RasterBlock& block = raster.blocks[raster.block(index, bx, by)];
                for (std::size_t k = 0; k < kBlockCells; ++k) {
                    const std::int64_t i = bx * kRasterBlock + static_cast<std::int64_t>(k % kRasterBlock);
                    const std::int64_t j = by * kRasterBlock + static_cast<std::int64_t>(k / kRasterBlock);
                    // Blocks at the far walls may reach past the tile. Their outer cells get no
                    // user, so they are neither cast nor found by cell_at().
                    block.users[k] = i < lattice.extent[0] && j < lattice.extent[1] ? 1 : 0;
                }
            }
        }
        raster.index_lattices();
        return;
    }
    // Each instance adds one user to each of its own cells, so a cell shared by three instances
    // survives until all three have left it. The callback has nothing to do, since no hits are
    // held yet after clear().
    for (const std::uint32_t i : scene.placed) {
        const MeshInstance& instance = scene.input.instances[i];
        add_users(raster, own_cells(scene.input.meshes[static_cast<std::size_t>(instance.mesh_id)], instance.transform,
                                    instance_box(scene.input, instance)),
                  1, [](CellRef, bool) {});
    }
    raster.index_lattices();
}

// Call it once the input holds the new placements, with the former ones in `moved`. It changes
// users and collects ranges, while the hits themselves wait for cast_raster().
void move_raster_lines(GroundScene& scene, GroundRaster& raster, const std::vector<std::pair<std::size_t, MeshInstance>>& moved,
                       std::vector<CellRange>& cast) {
    for (const auto& [index, before] : moved) {
        const MeshInstance* const stands[2] = {&before, &scene.input.instances[index]};
        for (int now = 0; now < 2; ++now) {
            const MeshInstance& at = *stands[now];
            const std::array<double, 6> box = instance_box(scene.input, at);
            // Applies the same test as scan(), so that users are taken back just for a placement
            // that had added some.
            if (!scene.places(at, box)) continue;
            if (!scene.tiled) {
                const OwnCells own = own_cells(scene.input.meshes[static_cast<std::size_t>(at.mesh_id)], at.transform, box);
                add_users(raster, own, now == 0 ? -1 : 1, [&](CellRef cell, bool fresh) {
                    if (fresh) return;  // cast with the range below
                    // A cell without users will not be cast again, so its old hit has to be wiped
                    // here.
                    raster.blocks[cell.block].instance[cell.k] = -1;
                    raster.blocks[cell.block].triangle[cell.k] = 0;
                });
            }
            const double lo[2] = {box[0], box[1]}, hi[2] = {box[3], box[4]};
            // Ranges are taken on all lattices, not just the instance's own: a line belonging to
            // another instance's cells may have met this one, or may meet it now. Ranges may
            // overlap, which mark() allows for.
            for (std::uint32_t l = 0; l < raster.lattices.size(); ++l) {
                const CellRange range = cells_under(raster.lattices[l], l, lo, hi);
                if (!range.empty()) cast.push_back(range);
            }
        }
    }
    // Blocks added above have dropped the tables of their lattices.
    raster.index_lattices();
}

// ---- casting ------------------------------------------------------------------------------------------------

namespace {

// Casts the marked cells instance by instance rather than line by line. run() marks the cells and
// orders the instances, cast_instance() picks the blocks an instance could still change, and
// either lay_triangles() or walk_cell() finds hits, which offer() weighs against those held. The
// lists filled by run() and mark() are not all emptied again, so one object serves one run.
class Caster {
public:
    Caster(GroundScene& scene, GroundRaster& raster) : scene_(scene), raster_(raster) {}
    void run(const std::vector<CellRange>& cast, bool all);

private:
    struct Scratch {  // per block with cells to cast
        std::array<double, kBlockCells> z;  // the hit held: +inf to be cast, -inf kept (not cast)
        std::uint32_t open = 0;              // cells to be cast still without a hit
        // Not lowered when a cell later gets a lower hit, so it is an upper bound on the hits
        // held. That can cost a needless visit but cannot make a block be passed over wrongly.
        double reach = -HUGE_VAL;            // the highest hit taken
    };
    struct Triangle {  // a triangle of the instance being laid, in world plan
        std::array<std::array<double, 2>, 3> plan;
        double lo[2], hi[2];
    };
    struct Visit {
        std::uint32_t lattice;
        std::uint32_t block;
    };

    void mark(std::uint32_t b, std::size_t k);
    void cast_instance(std::uint32_t entry);
    // A cell still without a hit may take any, one that is kept takes none, and one with a hit at
    // 2.0 is worth testing just for instances whose lowest point is at or below 2.0 plus the
    // slack.
    bool may_beat(const Scratch& s, std::size_t k, double z_low, double slack) const {
        const double held = s.z[k];
        return held == HUGE_VAL || (held > -HUGE_VAL && z_low <= held + slack);
    }
    void offer(std::uint32_t b, std::size_t k, double z, std::uint32_t instance, std::uint32_t triangle);
    double limit(std::uint32_t b, std::size_t k, const Placed& p) const;
    void walk_cell(const Placed& p, std::uint32_t b, std::size_t k, double x, double y);
    void lay_triangles(const Placed& p, const CellRange& cells, std::uint32_t b, double z_low, double slack);
    const PlanEnvelope* envelope(const Placed& p);

    GroundScene& scene_;
    GroundRaster& raster_;
    std::vector<std::int32_t> scratch_of_;  // per block, its entry of scratch_ or -1
    std::vector<Scratch> scratch_;
    std::vector<std::uint32_t> lattices_;  // with cells to cast
    // Keyed by mesh and by the side seen, as upright and overturned placements of one mesh meet
    // different triangles first.
    std::map<std::pair<std::uint32_t, bool>, std::unique_ptr<PlanEnvelope>> envelopes_;
    std::vector<Triangle> laid_;  // of the instance being cast
    std::vector<std::unique_ptr<LineTriangle>> lines_;
    std::vector<Visit> visits_;
};

void Caster::mark(std::uint32_t b, std::size_t k) {
    if (scratch_of_[b] < 0) {
        scratch_of_[b] = static_cast<std::int32_t>(scratch_.size());
        Scratch& s = scratch_.emplace_back();
        // The first marked cell of a block sets up the whole block as kept, so cells that are not
        // marked hold their earlier hits through the cast.
        s.z.fill(-HUGE_VAL);
    }
    Scratch& s = scratch_[static_cast<std::size_t>(scratch_of_[b])];
    // Overlapping ranges mark a cell more than once. Counting it again would leave `open` above 0
    // for good, and the block could no longer be passed over.
    if (s.z[k] == HUGE_VAL) return;
    s.z[k] = HUGE_VAL;
    ++s.open;
    raster_.blocks[b].instance[k] = -1;
    raster_.blocks[b].triangle[k] = 0;
}

void Caster::offer(std::uint32_t b, std::size_t k, double z, std::uint32_t instance, std::uint32_t triangle) {
    Scratch& s = scratch_[static_cast<std::size_t>(scratch_of_[b])];
    RasterBlock& block = raster_.blocks[b];
    const double held = s.z[k];
    const std::int32_t by = block.instance[k];
    // The lower hit wins, then the lower instance number, then the lower triangle number. If
    // instances 7 and 3 both meet a line at height 2.0, the cell ends with 3 in either order, so
    // the result does not depend on the order of casting.
    if (!(z < held || (z == held && (by < 0 || instance < static_cast<std::uint32_t>(by) ||
                                    (instance == static_cast<std::uint32_t>(by) && triangle < block.triangle[k]))))) {
        return;
    }
    // Must be tested before the instance is overwritten below: just a cell's first hit closes it.
    if (by < 0) --s.open;
    s.reach = std::max(s.reach, z);
    s.z[k] = z;
    block.instance[k] = static_cast<std::int32_t>(instance);
    block.triangle[k] = triangle;
}

// How far a line of the cell may look for a hit of `p` that comes before the one the cell holds: a few roundings
// past it, where offer() decides.
double Caster::limit(std::uint32_t b, std::size_t k, const Placed& p) const {
    const double held = scratch_[static_cast<std::size_t>(scratch_of_[b])].z[k];
    if (held == HUGE_VAL) return HUGE_VAL;
    const double t = held - p.line_start;
    // walk_mesh() accepts only t strictly below the limit. Without the margin a hit at the very
    // height already held would not reach offer(), and the choice between equals would depend on
    // which came first.
    return t + 1e-12 * (1.0 + std::fabs(held) + std::fabs(p.line_start));
}

const PlanEnvelope* Caster::envelope(const Placed& p) {
    const auto [first, last] = scene_.placements(p.mesh);
    // Building the grid goes over all triangles of the mesh, so a mesh with fewer placements than
    // this is walked without a guess.
    if (static_cast<std::size_t>(last - first) < kEnvelopeInstances) return nullptr;
    // inverse[8] is the z component of the line's direction in the mesh's space. Where it is
    // negative the instance is overturned, and the line climbing through the world meets the
    // mesh's upper side first.
    const bool from_above = p.inverse[8] < 0.0;
    std::unique_ptr<PlanEnvelope>& held = envelopes_[{p.mesh, from_above}];
    if (!held) held = std::make_unique<PlanEnvelope>(*p.host, p.survey->triangles, kEnvelopeCells, from_above);
    return held.get();
}

// The line of a cell through one instance: where it is upright, the triangle its mesh's envelope guesses there
// bounds a walk of its mesh's tree.
void Caster::walk_cell(const Placed& p, std::uint32_t b, std::size_t k, double x, double y) {
    Vec3d o, d;
    p.object_line(x, y, o, d);
    double bound = HUGE_VAL;
    // The envelope looks along the mesh's own z axis, so it is of use just where the line runs
    // exactly parallel to that axis.
    if (d[0] == 0.0 && d[1] == 0.0) {
        std::uint32_t near[5];
        const PlanEnvelope* shown = envelope(p);
        if (shown != nullptr && shown->near(o[0], o[1], near)) {
            for (const std::uint32_t triangle : near) {
                const double t = triangle == PlanEnvelope::kNone ? -1.0 : meets_triangle(*p.host, triangle, o, d);
                if (t >= 0.0) {
                    // The guess is a true hit on the line, so it is offered at once; the walk then
                    // needs to look no further than it. Should the guess not be the first triangle
                    // met, the walk still finds the lower one.
                    offer(b, k, p.line_start + t, p.instance, triangle);
                    bound = std::min(bound, t);
                }
            }
        }
    }
    const double pad = 1e-12 * (1.0 + std::fabs(bound));
    // The limit is worked out anew at each box and triangle, so each hit offered narrows the rest
    // of the walk. The callback returns false because a triangle visited later may still be lower.
    walk_mesh(*p.host, p.survey->triangles, o, d, [&] { return std::min(limit(b, k, p), bound + pad); },
              [&](std::uint32_t triangle, double t) {
                  offer(b, k, p.line_start + t, p.instance, triangle);
                  return false;
              });
}

// Each triangle of an instance on the cells of `cells` of block b, each cell's line tested against it.
void Caster::lay_triangles(const Placed& p, const CellRange& cells, std::uint32_t b, double z_low, double slack) {
    const CellLattice& lattice = raster_.lattices[cells.lattice];
    const RasterBlock& block = raster_.blocks[b];
    const Scratch& s = scratch_[static_cast<std::size_t>(scratch_of_[b])];
    const std::int64_t bi0 = block.bx * kRasterBlock, bj0 = block.by * kRasterBlock;
    const Vec3d direction{p.inverse[2], p.inverse[5], p.inverse[8]};
    // An empty list means that the instance is new, since cast_instance() clears it. The plan
    // corners are worked out once and then serve all the blocks of that instance.
    if (laid_.empty()) {
        const float* m = p.transform;
        laid_.resize(p.host->triangles.size());
        lines_.clear();
        lines_.resize(p.host->triangles.size());
        for (std::size_t t = 0; t < laid_.size(); ++t) {
            Triangle& out = laid_[t];
            for (int a = 0; a < 2; ++a) {
                out.lo[a] = HUGE_VAL;
                out.hi[a] = -HUGE_VAL;
            }
            for (int k = 0; k < 3; ++k) {
                const Vec3d v = corner(*p.host, p.host->triangles[t], k);
                for (int a = 0; a < 2; ++a) {
                    const double w = double(m[4 * a]) * v[0] + double(m[4 * a + 1]) * v[1] + double(m[4 * a + 2]) * v[2] + m[4 * a + 3];
                    out.plan[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)] = w;
                    out.lo[a] = std::min(out.lo[a], w);
                    out.hi[a] = std::max(out.hi[a], w);
                }
            }
            // a line a rounding outside the plan triangle may still meet it in the mesh's own space
            for (int a = 0; a < 2; ++a) {
                // For plan coordinates near 1000 the pad is about 2e-6. It can just add cells to
                // be tested, and the test itself still decides.
                const double pad = 1e-9 * (1.0 + std::fabs(out.lo[a]) + std::fabs(out.hi[a]));
                out.lo[a] -= pad;
                out.hi[a] += pad;
            }
        }
    }
    const std::int64_t i0 = std::max(cells.i0, bi0), i1 = std::min(cells.i1, bi0 + kRasterBlock);
    const std::int64_t j0 = std::max(cells.j0, bj0), j1 = std::min(cells.j1, bj0 + kRasterBlock);
    for (std::uint32_t t = 0; t < laid_.size(); ++t) {
        const Triangle& tri = laid_[t];
        // The cells under the triangle are cut to those of the instance and then to this block.
        // Other blocks get their share in their own call.
        CellRange covered = cells_under(lattice, cells.lattice, tri.lo, tri.hi);
        covered.i0 = std::max(covered.i0, i0);
        covered.i1 = std::min(covered.i1, i1);
        covered.j0 = std::max(covered.j0, j0);
        covered.j1 = std::min(covered.j1, j1);
        if (covered.empty()) continue;
        // Prepared when the triangle first covers a cell and kept for later blocks. This holds
        // because all lines through one instance have the same direction in its mesh's space.
        if (!lines_[t]) lines_[t] = std::make_unique<LineTriangle>(*p.host, t, direction);
        const LineTriangle& line = *lines_[t];
        // a triangle over many cells is laid row by row over the stretch it spans there
        const bool by_rows = covered.i1 - covered.i0 > kSpannedCells;
        for (std::int64_t j = covered.j0; j < covered.j1; ++j) {
            std::int64_t from = covered.i0, to = covered.i1;
            if (by_rows) {
                // For a long triangle lying across the lattice most cells of its box are outside
                // it, so each row is narrowed to the stretch that the triangle crosses at the
                // row's centre.
                const auto [x0, x1] = row_span(tri.plan, lattice.centre(1, j));
                std::tie(from, to) = lattice.cells_within(0, x0, x1);
                from = std::max(from, covered.i0);
                to = std::min(to, covered.i1);
            }
            for (std::int64_t i = from; i < to; ++i) {
                const auto k = static_cast<std::size_t>((j - bj0) * kRasterBlock + (i - bi0));
                // Read again for each triangle, as an earlier triangle of this same instance may
                // have lowered the cell's hit.
                if (!may_beat(s, k, z_low, slack)) continue;
                Vec3d o, d;
                p.object_line(lattice.centre(0, i), lattice.centre(1, j), o, d);
                const double hit = line.meets(o, d);
                if (hit >= 0.0) offer(b, k, p.line_start + hit, p.instance, t);
            }
        }
    }
}

void Caster::cast_instance(std::uint32_t entry) {
    const std::array<float, 6>& rough = scene_.placed_boxes[entry];
    const double lo[2] = {rough[0], rough[1]}, hi[2] = {rough[3], rough[4]};
    double size = 1.0;
    for (const float c : rough) size = std::max(size, double(std::fabs(c)));
    // Heights come out of line_start + t with rounding that grows with the coordinates. The slack
    // keeps an instance from being turned away over a difference of that size.
    const double slack = 1e-9 * size;
    const double z_low = rough[2];
    // the blocks the instance may take a cell of: not every one of their cells held lower already
    visits_.clear();
    for (const std::uint32_t l : lattices_) {
        const CellRange range = cells_under(raster_.lattices[l], l, lo, hi);
        raster_.blocks_within(l, range.i0, range.i1, range.j0, range.j1, [&](std::uint32_t b) {
            const std::int32_t s = scratch_of_[b];
            if (s < 0) return;
            const Scratch& scratch = scratch_[static_cast<std::size_t>(s)];
            // Every cell to be cast here has a hit, and the instance starts above the highest of
            // them. With reach 2.0, an instance from 5.0 up is passed over, but a single open cell
            // is enough to have it visited.
            if (scratch.open == 0 && z_low > scratch.reach + slack) return;
            visits_.push_back({l, b});
        });
    }
    // Preparing an instance costs more than this look at its rounded box, so it is done just where
    // some block may change.
    if (visits_.empty()) return;
    const Placed p = scene_.place(scene_.placed[entry]);
    const double exact_lo[2] = {p.box[0], p.box[1]}, exact_hi[2] = {p.box[3], p.box[4]};
    laid_.clear();
    std::uint32_t lattice = ~0u;
    CellRange under;
    bool laid = false;
    for (const Visit& visit : visits_) {
        // Visits were gathered lattice by lattice, so the range and the choice of method are
        // worked out once for each lattice.
        if (visit.lattice != lattice) {
            lattice = visit.lattice;
            under = cells_under(raster_.lattices[lattice], lattice, exact_lo, exact_hi);
            // a mesh of fewer triangles than the cells under it is laid on them triangle by triangle; a larger
            // one walked cell by cell
            const double cells = double(under.i1 - under.i0) * double(under.j1 - under.j0);
            // With 100 cells below it, a mesh of up to 800 triangles is laid out triangle by
            // triangle and a larger one is walked. The same instance may be laid on a fine lattice
            // and walked on a coarse one.
            laid = double(p.host->triangles.size()) <= double(kWalkedTriangles) * cells;
        }
        // The rounded box is a little larger than the exact one, so a block may have been listed
        // although no centre lies under the instance.
        if (under.empty()) continue;
        if (laid) {
            lay_triangles(p, under, visit.block, z_low, slack);
            continue;
        }
        const RasterBlock& block = raster_.blocks[visit.block];
        const Scratch& s = scratch_[static_cast<std::size_t>(scratch_of_[visit.block])];
        const CellLattice& cells = raster_.lattices[lattice];
        const std::int64_t bi0 = block.bx * kRasterBlock, bj0 = block.by * kRasterBlock;
        for (std::int64_t j = std::max(under.j0, bj0); j < std::min(under.j1, bj0 + kRasterBlock); ++j) {
            for (std::int64_t i = std::max(under.i0, bi0); i < std::min(under.i1, bi0 + kRasterBlock); ++i) {
                const auto k = static_cast<std::size_t>((j - bj0) * kRasterBlock + (i - bi0));
                if (may_beat(s, k, z_low, slack)) walk_cell(p, visit.block, k, cells.centre(0, i), cells.centre(1, j));
            }
        }
    }
}

void Caster::run(const std::vector<CellRange>& cast, bool all) {
    scratch_of_.assign(raster_.blocks.size(), -1);
    // Bounds the marked centres in plan, so that instances lying wholly to one side of them are
    // dropped before they are sorted.
    double cast_lo[2] = {HUGE_VAL, HUGE_VAL}, cast_hi[2] = {-HUGE_VAL, -HUGE_VAL};  // the centres of the cells cast
    const auto note = [&](std::uint32_t b, std::size_t k) {
        mark(b, k);
        const CellRef cell{b, static_cast<std::uint32_t>(k)};
        cast_lo[0] = std::min(cast_lo[0], raster_.x(cell));
        cast_hi[0] = std::max(cast_hi[0], raster_.x(cell));
        cast_lo[1] = std::min(cast_lo[1], raster_.y(cell));
        cast_hi[1] = std::max(cast_hi[1], raster_.y(cell));
    };
    std::vector<char> has(raster_.lattices.size(), 0);
    if (all) {
        for (std::uint32_t b = 0; b < raster_.blocks.size(); ++b) {
            for (std::size_t k = 0; k < kBlockCells; ++k) {
                if (raster_.blocks[b].users[k] > 0) note(b, k);
            }
            if (scratch_of_[b] >= 0) has[raster_.blocks[b].lattice] = 1;
        }
    } else {
        for (const CellRange& r : cast) {
            raster_.blocks_within(r.lattice, r.i0, r.i1, r.j0, r.j1, [&](std::uint32_t b) {
                const RasterBlock& block = raster_.blocks[b];
                const std::int64_t bi0 = block.bx * kRasterBlock, bj0 = block.by * kRasterBlock;
                for (std::int64_t j = std::max(r.j0, bj0); j < std::min(r.j1, bj0 + kRasterBlock); ++j) {
                    for (std::int64_t i = std::max(r.i0, bi0); i < std::min(r.i1, bi0 + kRasterBlock); ++i) {
                        const auto k = static_cast<std::size_t>((j - bj0) * kRasterBlock + (i - bi0));
                        // A range covers whatever lies under a moved box, including cells that no
                        // instance uses any more; those stay uncast.
                        if (block.users[k] > 0) note(b, k);
                    }
                }
                if (scratch_of_[b] >= 0) has[r.lattice] = 1;
            });
        }
    }
    for (std::uint32_t l = 0; l < has.size(); ++l) {
        if (has[l]) lattices_.push_back(l);
    }
    if (lattices_.empty()) return;
    // the placed instances over the cells cast, dealt into bands of their lowest point, lowest first: the
    // lower ones' hits let the boxes of most above them be passed over
    std::vector<std::uint32_t> band_first(kHeightBands + 1, 0);
    std::vector<std::uint32_t> over;  // entries of placed
    std::vector<std::uint16_t> band;
    const double band_height = (scene_.set.high - scene_.set.low) / double(kHeightBands);
    for (std::uint32_t e = 0; e < scene_.placed.size(); ++e) {
        const std::array<float, 6>& b = scene_.placed_boxes[e];
        if (b[0] > cast_hi[0] || b[3] < cast_lo[0] || b[1] > cast_hi[1] || b[4] < cast_lo[1]) continue;
        // With heights from 0 to 1024 each band is 1 high, and a lowest point at 2.7 falls in band
        // 2. The clamp on the next line is needed because a box rounded outwards can start a hair
        // below set.low.
        const double f = band_height > 0.0 ? (double(b[2]) - scene_.set.low) / band_height : 0.0;
        const auto k = static_cast<std::uint16_t>(std::clamp(f, 0.0, double(kHeightBands - 1)));
        over.push_back(e);
        band.push_back(k);
        ++band_first[k + 1u];
    }
    // Turns the counts into the first position of each band, as scan() does for the meshes.
    for (std::size_t k = 0; k < kHeightBands; ++k) band_first[k + 1] += band_first[k];
    std::vector<std::uint32_t> order(over.size());
    // The order affects just the work done, not the result, because offer() settles ties by
    // number. Rough bands are therefore enough and no full sort by height is needed.
    for (std::size_t n = 0; n < over.size(); ++n) order[band_first[band[n]]++] = over[n];
    for (const std::uint32_t e : order) cast_instance(e);
}

}  // namespace

// Casts all used cells, or else the used cells within the ranges of `cast`, which is not read when
// `all` is set. The blocks must already stand, as lay_out_raster() or move_raster_lines() leaves
// them.
void cast_raster(GroundScene& scene, GroundRaster& raster, const std::vector<CellRange>& cast, bool all) {
    Caster(scene, raster).run(cast, all);
}

// The result is a height above p.line_start, not a world height, and is negative where the line
// misses the triangle.
double line_meets(const Placed& p, std::uint32_t triangle, double x, double y) {
    Vec3d o, d;
    p.object_line(x, y, o, d);
    return meets_triangle(*p.host, triangle, o, d);
}

// The walk has no upper limit, so on_hit is told of every triangle met until it returns true.
// Nearer boxes come first, but boxes may overlap and a leaf's triangles come in tree order, so the
// hits need not arrive sorted by height.
void walk_line(const Placed& p, double x, double y, const std::function<bool(std::uint32_t, double)>& on_hit) {
    Vec3d o, d;
    p.object_line(x, y, o, d);
    walk_mesh(*p.host, p.survey->triangles, o, d, [] { return HUGE_VAL; }, on_hit);
}

}  // namespace vorn::backend
