#include "core/python/stand_warnings.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/boxes.h"
#include "core/ground_survey.h"
#include "core/instance_seams.h"
#include "core/scene_measurements.h"
#include "core/tile_sides.h"
#include "core/transport_steps.h"
#include "module/python/user_warnings.h"

namespace vorn::backend {

namespace {

// Heights elevation rasters write where they hold none.
constexpr double kRasterNoDataHeights[] = {-9999.0, -32768.0, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)};

bool raster_nodata(float z) {
    return std::any_of(std::begin(kRasterNoDataHeights), std::end(kRasterNoDataHeights), [z](double v) { return z == v; });
}

std::string listed_instances(const std::vector<std::size_t>& ids, std::size_t shown) {
    std::string text;
    for (std::size_t i = 0; i < std::min(ids.size(), shown); ++i) text += (i > 0 ? ", " : "") + std::to_string(ids[i]);
    if (ids.size() > shown) text += ", ...";
    return text;
}

const char* plan_axis_name(int axis) { return axis == 0 ? "x" : "y"; }

// The points of a plan box a ground must stand over: its corners and its middle.
constexpr int kFootprintPoints = 5;

// Whether (x, y) lies in the plan of triangle a, b, c, its edges included.
bool over_triangle(double x, double y, const std::array<double, 3>& a, const std::array<double, 3>& b,
                   const std::array<double, 3>& c) {
    const auto side = [x, y](const std::array<double, 3>& p, const std::array<double, 3>& q) {
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]);
    };
    const double s0 = side(a, b), s1 = side(b, c), s2 = side(c, a);
    return (s0 >= 0.0 && s1 >= 0.0 && s2 >= 0.0) || (s0 <= 0.0 && s1 <= 0.0 && s2 <= 0.0);
}

// A raster over the ground's plan box of lower bounds of its height: per cell the lowest z of the boxes of the
// ground's tree nodes over it, each node opened down to the cell's size (its leaves, where they are larger); +inf
// where no ground lies. One pass over the ground's trees bounds what every instance's check then reads.
class GroundFloor {
public:
    static constexpr int kSide = 256;

    GroundFloor(const SceneDescription& scene, const std::vector<std::size_t>& ground) {
        for (const std::size_t g : ground) boxes_.push_back(root_box(scene, g));
        for (const std::array<double, 6>& b : boxes_) {
            for (int a = 0; a < 2; ++a) {
                lo_[a] = std::min(lo_[a], b[a]);
                hi_[a] = std::max(hi_[a], b[3 + a]);
            }
        }
        cell_ = std::max(hi_[0] - lo_[0], hi_[1] - lo_[1]) / kSide;
        if (!(cell_ > 0.0) || !std::isfinite(cell_)) return;
        low_.assign(static_cast<std::size_t>(kSide) * kSide, HUGE_VAL);
        for (const std::size_t g : ground) add(scene, g);
    }

    // The lowest bound of the ground over the plan box (x lo, y lo, x hi, y hi); +inf where some of it has no
    // ground, or lies outside.
    double lowest(const double box[4]) const {
        if (low_.empty() || box[0] < lo_[0] || box[1] < lo_[1] || box[2] > hi_[0] || box[3] > hi_[1]) return HUGE_VAL;
        const int x0 = column(box[0]), x1 = column(box[2]), y0 = row(box[1]), y1 = row(box[3]);
        double z = -HUGE_VAL;
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const double cell = low_[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)];
                if (cell == HUGE_VAL) return HUGE_VAL;
                z = z == -HUGE_VAL ? cell : std::min(z, cell);
            }
        }
        return z;
    }

private:
    static std::array<double, 6> node_box(const BoxTreeNode& node, const float* transform) {
        return world_box(std::array<double, 6>{node.lo[0], node.lo[1], node.lo[2], node.hi[0], node.hi[1], node.hi[2]},
                         transform);
    }
    static std::array<double, 6> root_box(const SceneDescription& scene, std::size_t instance) {
        const MeshInstance& placed = scene.traced_instance(instance);
        const BoxTree& tree = scene.mesh_survey(static_cast<std::size_t>(placed.mesh_id)).triangles;
        if (tree.nodes.empty()) return {HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        return node_box(tree.nodes.front(), placed.transform);
    }
    int column(double x) const { return std::clamp(static_cast<int>((x - lo_[0]) / cell_), 0, kSide - 1); }
    int row(double y) const { return std::clamp(static_cast<int>((y - lo_[1]) / cell_), 0, kSide - 1); }

    void add(const SceneDescription& scene, std::size_t instance) {
        const MeshInstance& placed = scene.traced_instance(instance);
        const BoxTree& tree = scene.mesh_survey(static_cast<std::size_t>(placed.mesh_id)).triangles;
        std::vector<std::uint32_t> stack;
        if (!tree.nodes.empty()) stack.push_back(0);
        while (!stack.empty()) {
            const BoxTreeNode& node = tree.nodes[stack.back()];
            stack.pop_back();
            const std::array<double, 6> w = node_box(node, placed.transform);
            if (node.count == 0 && std::max(w[3] - w[0], w[4] - w[1]) > cell_) {
                stack.push_back(static_cast<std::uint32_t>(&node - tree.nodes.data()) + 1);
                stack.push_back(node.first);
                continue;
            }
            for (int y = row(w[1]); y <= row(w[4]); ++y) {
                for (int x = column(w[0]); x <= column(w[3]); ++x) {
                    double& cell = low_[static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)];
                    cell = std::min(cell, w[2]);
                }
            }
        }
    }

    std::vector<std::array<double, 6>> boxes_;
    double lo_[2] = {HUGE_VAL, HUGE_VAL};
    double hi_[2] = {-HUGE_VAL, -HUGE_VAL};
    double cell_ = 0.0;
    std::vector<double> low_;
};

// Walks the ground instance `placed` (its mesh, survey and transform) under the plan box `box` (x lo, y lo,
// x hi, y hi): false as soon as a ground triangle over the box reaches down to `top` or below; else marks the
// footprint points that stand over one of its triangles in `covered`.
bool ground_above(const HostMesh& mesh, const MeshSurvey& survey, const float* transform, const double box[4],
                  const double points[kFootprintPoints][2], double top, bool covered[kFootprintPoints]) {
    const BoxTree& tree = survey.triangles;
    if (tree.nodes.empty()) return true;
    const auto overlaps = [box](double x0, double y0, double x1, double y1) {
        return x0 <= box[2] && x1 >= box[0] && y0 <= box[3] && y1 >= box[1];
    };
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
        const BoxTreeNode& node = tree.nodes[stack.back()];
        stack.pop_back();
        const std::array<double, 6> w = world_box(std::array<double, 6>{node.lo[0], node.lo[1], node.lo[2], node.hi[0],
                                                                         node.hi[1], node.hi[2]},
                                                  transform);
        if (!overlaps(w[0], w[1], w[3], w[4])) continue;
        if (w[2] > top) {
            // all of it lies above the top: it matters only where it may cover a point not yet covered
            bool wanted = false;
            for (int p = 0; p < kFootprintPoints; ++p) {
                wanted = wanted || (!covered[p] && points[p][0] >= w[0] && points[p][0] <= w[3] &&
                                    points[p][1] >= w[1] && points[p][1] <= w[4]);
            }
            if (!wanted) continue;
        }
        if (node.count == 0) {
            stack.push_back(static_cast<std::uint32_t>(&node - tree.nodes.data()) + 1);
            stack.push_back(node.first);
            continue;
        }
        for (std::uint32_t k = node.first; k < node.first + node.count; ++k) {
            const std::array<std::int32_t, 3>& t = mesh.triangles[tree.order[k]];
            std::array<std::array<double, 3>, 3> v;
            for (int i = 0; i < 3; ++i) {
                const std::array<float, 3>& p = mesh.vertices[static_cast<std::size_t>(t[static_cast<std::size_t>(i)])];
                for (int c = 0; c < 3; ++c) {
                    v[i][c] = double(transform[4 * c]) * p[0] + double(transform[4 * c + 1]) * p[1] +
                              double(transform[4 * c + 2]) * p[2] + double(transform[4 * c + 3]);
                }
            }
            const double x0 = std::min({v[0][0], v[1][0], v[2][0]}), x1 = std::max({v[0][0], v[1][0], v[2][0]});
            const double y0 = std::min({v[0][1], v[1][1], v[2][1]}), y1 = std::max({v[0][1], v[1][1], v[2][1]});
            if (!overlaps(x0, y0, x1, y1)) continue;
            if (std::min({v[0][2], v[1][2], v[2][2]}) <= top) return false;
            for (int p = 0; p < kFootprintPoints; ++p) {
                covered[p] = covered[p] || over_triangle(points[p][0], points[p][1], v[0], v[1], v[2]);
            }
        }
    }
    return true;
}

// The posts of every ground instance on the wall at `at` of axis `axis`, sorted along it.
std::vector<SidePost> wall_posts(const std::vector<PlacedSides>& ground, int axis, double at, double tolerance) {
    std::vector<SidePost> posts;
    for (const PlacedSides& sides : ground) {
        for (int end = 0; end < 2; ++end) {
            const std::vector<SidePost>& side = sides.sides[2 * axis + end];
            if (!side.empty() && std::fabs(sides.box[3 * end + axis] - at) <= tolerance) {
                posts.insert(posts.end(), side.begin(), side.end());
            }
        }
    }
    std::sort(posts.begin(), posts.end(), [](const SidePost& a, const SidePost& b) { return a.along < b.along; });
    return posts;
}

}  // namespace

void warn_nodata_heights(const SceneDescription& scene) {
    const std::vector<HostMesh>& meshes = scene.meshes();
    std::vector<char> used(meshes.size(), 0);
    for (const MeshInstance& instance : scene.instances()) used[static_cast<std::size_t>(instance.mesh_id)] = 1;
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        if (!used[m] || meshes[m].vertices.empty()) continue;
        const std::array<float, 6> box = mesh_box(meshes[m]);
        const float z = raster_nodata(box[2]) ? box[2] : box[5];
        if (!raster_nodata(z)) continue;
        const auto posts = static_cast<std::size_t>(std::count_if(
            meshes[m].vertices.begin(), meshes[m].vertices.end(), [z](const auto& v) { return v[2] == z; }));
        warn_user(WarningId::nodata_height, "add_mesh vertices: mesh " + std::to_string(m) + " has " +
                  std::to_string(posts) + (posts == 1 ? " vertex" : " vertices") + " at height " + quoted_number(z) +
                  ", a no-data value of elevation rasters, so the ground there is a spike and the mesh spans " +
                  quoted_number(static_cast<double>(box[5]) - box[2]) +
                  " m in height, and the scene's box with it; fill the posts that hold no height from their "
                  "neighbours (or leave their cells out) before add_mesh");
    }
}

void warn_tiles_apart(const TracedScene& staged) {
    const TileLayout layout = facing_tiles(staged.meshes(), staged.instances());
    const std::vector<FacingTiles>& pairs = layout.pairs;
    if (pairs.empty()) return;
    std::size_t apart = 0, stepped = 0;
    const FacingTiles* first_apart = nullptr;
    const FacingTiles* first_step = nullptr;
    // the seams weld what lies within a pair's tolerance: a gap inside it is sealed
    for (const FacingTiles& p : pairs) {
        if (std::fabs(p.gap) > p.tolerance) {
            if (apart++ == 0) first_apart = &p;
        } else if (p.step > std::max(p.tolerance, 1e-3 * p.shared)) {
            if (stepped++ == 0) first_step = &p;
        }
    }
    const auto others = [](std::size_t n) {
        return n > 1 ? " (and " + std::to_string(n - 1) + " more pair" + (n > 2 ? "s" : "") + ")" : std::string();
    };
    if (first_apart != nullptr) {
        const FacingTiles& p = *first_apart;
        warn_user(WarningId::tiles_apart, "build: tiles " + std::to_string(p.low) + " and " + std::to_string(p.high) +
                  " face each other along " + plan_axis_name(p.axis) + " " + (p.gap > 0.0 ? "with a gap of " : "overlapping by ") +
                  quoted_number(std::fabs(p.gap)) + " m between their sides at " + plan_axis_name(p.axis) + " = " +
                  quoted_number(p.at) + others(apart) + ", so " +
                  (p.gap > 0.0 ? "light passes between them through the ground" : "the ground there is doubled") +
                  "; a DEM tile of n posts spans n - 1 cells: place tile i at i * (posts - 1) * spacing so that "
                  "neighbours share their edge posts");
    }
    if (first_step != nullptr) {
        const FacingTiles& p = *first_step;
        warn_user(WarningId::tile_heights_differ, "build: tiles " + std::to_string(p.low) + " and " +
                  std::to_string(p.high) + " meet along " + plan_axis_name(p.axis) + " = " + quoted_number(p.at) +
                  " but their edge heights differ by up to " + quoted_number(p.step) + " m" + others(stepped) +
                  ", so a cliff stands between them and rays pass through the crack; give each tile its heights "
                  "(the z of add_instance, when one tile mesh is placed many times) so that neighbours share "
                  "their edge posts");
    }
}

void warn_ground_across_walls(const SceneDescription& scene, const char* call) {
    const RepetitiveConfig& tiling = scene.repetitive();
    if (!core::tiles_periodically(tiling)) return;
    const std::vector<std::size_t>& ground = scene.ground_survey().ground;
    if (ground.empty()) return;
    const double tile[2] = {tiling.scene_x_size, tiling.scene_y_size};
    // the largest step and its axis: measured once per traced record and ground (its terms hold the tiling)
    struct WallStep {
        int axis = -1;
        double step = 0.0;
    };
    struct WallStepTag {};
    const WallStep found = scene.traced().derived<WallStepTag>(scene.ground_terms(), [&] {
        const double near_wall = 1e-3 * std::max(tile[0], tile[1]);
        std::vector<PlacedSides> sides;
        double reach = 0.0;
        // the sides of the instances along the walls alone are placed
        for (const std::size_t k : ground) {
            // where the ground is traced, as the survey judged it (a move waits for refit_ias())
            const MeshInstance& instance = scene.traced_instance(k);
            const HostMesh& mesh = scene.meshes()[static_cast<std::size_t>(instance.mesh_id)];
            const std::array<float, 6>& b = mesh.facts.box;
            const std::array<double, 6> box = world_box(std::array<double, 6>{b[0], b[1], b[2], b[3], b[4], b[5]},
                                                        instance.transform);
            for (const double c : box) reach = std::max(reach, std::fabs(c));
            bool on_wall = false;
            for (int a = 0; a < 2; ++a) {
                on_wall = on_wall || std::fabs(box[a]) <= near_wall || std::fabs(box[3 + a] - tile[a]) <= near_wall;
            }
            if (!on_wall) continue;
            PlacedSides placed = placed_sides(mesh, instance.transform);
            if (placed.placed) sides.push_back(std::move(placed));
        }
        // a float32 ground cut at the walls reaches them to within rounding
        const double tolerance =
            std::max(static_cast<double>(seam_tolerance(static_cast<float>(reach))), 1e-5 * std::max(tile[0], tile[1]));
        for (int axis = 0; axis < 2; ++axis) {
            const std::vector<SidePost> low = wall_posts(sides, axis, 0.0, tolerance);
            const std::vector<SidePost> high = wall_posts(sides, axis, tile[axis], tolerance);
            const double step = largest_height_step(low, high);
            if (step > 0.01 * tile[axis]) return WallStep{axis, step};
        }
        return WallStep{};
    });
    if (found.axis < 0) return;
    const int axis = found.axis;
    const double step = found.step;
    warn_user(WarningId::ground_differs_across_walls, std::string(call) + ": the ground (" +
              (ground.size() == 1 ? "instance " : "instances ") + listed_instances(ground, 4) + ") differs in height by up to " +
              quoted_number(step) + " m between the tile walls " + plan_axis_name(axis) + " = 0 and " + plan_axis_name(axis) +
              " = " + quoted_number(tile[axis]) + " (set_repetitive), so a path that leaves through one wall comes "
              "back through the other under the ground or above it, and a slope becomes a staircase; tile only a "
              "ground whose heights match across the walls, and run a hillside crop without tiling");
}

namespace {

// The instances that lie wholly below the ground, ascending, with their tops, and the ground they were
// judged under.
struct UnderGround {
    std::vector<std::pair<std::size_t, double>> under;
    std::vector<std::size_t> ground;
};
struct UnderGroundTag {};

// Whether the ground lies over instance k all over it: its top then, else none.
std::optional<double> top_under_ground(const SceneDescription& scene, const std::vector<std::size_t>& ground,
                                       const GroundFloor& floor, std::size_t k) {
    const MeshInstance& instance = scene.traced_instance(k);
    const BoxTree& tree = scene.mesh_survey(static_cast<std::size_t>(instance.mesh_id)).triangles;
    if (tree.nodes.empty()) return std::nullopt;
    const BoxTreeNode& root = tree.nodes.front();
    const std::array<double, 6> w = world_box(
        std::array<double, 6>{root.lo[0], root.lo[1], root.lo[2], root.hi[0], root.hi[1], root.hi[2]},
        instance.transform);
    const double box[4] = {w[0], w[1], w[3], w[4]};
    // every instance whose top the ground's lower bound over it does not pass stands clear of it; the rest
    // (those it may lie under) are walked triangle by triangle
    if (!(floor.lowest(box) > w[5])) return std::nullopt;
    const double points[kFootprintPoints][2] = {
        {w[0], w[1]}, {w[3], w[1]}, {w[0], w[4]}, {w[3], w[4]}, {0.5 * (w[0] + w[3]), 0.5 * (w[1] + w[4])}};
    bool covered[kFootprintPoints] = {};
    bool above = true;
    for (std::size_t i = 0; i < ground.size() && above; ++i) {
        const MeshInstance& placed = scene.traced_instance(ground[i]);
        const auto mesh = static_cast<std::size_t>(placed.mesh_id);
        above = ground_above(scene.meshes()[mesh], scene.mesh_survey(mesh), placed.transform, box, points, w[5], covered);
    }
    if (!above || !std::all_of(std::begin(covered), std::end(covered), [](bool c) { return c; })) return std::nullopt;
    return w[5];
}

UnderGround instances_under_ground(const SceneDescription& scene, const std::vector<std::size_t>& ground) {
    UnderGround found;
    found.ground = ground;
    const std::size_t count = scene.traced().instances().size();
    std::vector<char> is_ground(count, 0);
    for (const std::size_t g : ground) is_ground[g] = 1;
    const GroundFloor floor(scene, ground);
    for (std::size_t k = 0; k < count; ++k) {
        if (is_ground[k]) continue;
        if (const std::optional<double> top = top_under_ground(scene, ground, floor, k)) found.under.emplace_back(k, *top);
    }
    return found;
}

// The verdict of the record before, for the instances moved since it judged again: where the ground is the
// same instances and none of them moved.
bool renew_under_ground(const SceneDescription& scene, const std::vector<std::size_t>& ground, UnderGround& found,
                        const std::vector<std::size_t>& moved) {
    if (found.ground != ground) return false;
    for (const std::size_t k : moved) {
        if (std::binary_search(ground.begin(), ground.end(), k)) return false;
    }
    std::vector<std::pair<std::size_t, double>> kept;
    for (const auto& entry : found.under) {
        if (!std::binary_search(moved.begin(), moved.end(), entry.first)) kept.push_back(entry);
    }
    const GroundFloor floor(scene, ground);
    for (const std::size_t k : moved) {
        if (const std::optional<double> top = top_under_ground(scene, ground, floor, k)) kept.emplace_back(k, *top);
    }
    std::sort(kept.begin(), kept.end());
    found.under = std::move(kept);
    return true;
}

}  // namespace

void warn_instance_under_ground(const SceneDescription& scene, const char* call) {
    const std::vector<std::size_t>& ground = scene.ground_survey().ground;
    if (ground.empty()) return;
    // walked once per traced record and ground (the survey is judged against the same terms); a refit of a
    // few instances judges those again
    const UnderGround found = scene.traced().derived<UnderGroundTag>(
        scene.ground_terms(), [&] { return instances_under_ground(scene, ground); },
        [&](UnderGround& earlier, const std::vector<std::size_t>& moved) {
            return renew_under_ground(scene, ground, earlier, moved);
        });
    const std::size_t under = found.under.size();
    const std::size_t first = under > 0 ? found.under.front().first : 0;
    const double first_top = under > 0 ? found.under.front().second : 0.0;
    if (under == 0) return;
    warn_user(WarningId::instance_under_ground, std::string(call) + ": instance " + std::to_string(first) +
              (under > 1 ? " (and " + std::to_string(under - 1) + " more)" : std::string()) +
              " lies wholly below the ground (instance" + (ground.size() == 1 ? " " : "s ") + listed_instances(ground, 4) +
              "): its top at z " + quoted_number(first_top) + " lies under the ground's surface all over it, so no "
              "light reaches it; place it on the ground: the z of add_instance is the ground's height at its base "
              "(of a DEM of heights[row, column] with x along the columns, heights[j, i] at x = i, y = j)");
}

void warn_terrain_one_tile(const SceneDescription& scene, std::int32_t terrain_instance_id, const char* call) {
    // as traced: the tiles where the run meets them
    const std::vector<MeshInstance>& instances = scene.traced().instances();
    if (terrain_instance_id < 0 || static_cast<std::size_t>(terrain_instance_id) >= instances.size()) return;
    const auto terrain = static_cast<std::size_t>(terrain_instance_id);
    // walked once per traced record and terrain instance
    struct OtherTilesTag {};
    const std::vector<std::size_t> tiles = scene.traced().derived<OtherTilesTag>(terrain, [&] {
        const std::int32_t mesh = instances[terrain].mesh_id;
        std::vector<std::size_t> others;
        for (std::size_t k = 0; k < instances.size(); ++k) {
            if (k != terrain && instances[k].mesh_id == mesh) others.push_back(k);
        }
        for (const FacingTiles& p : facing_tiles(scene.meshes(), instances).pairs) {
            if (p.low == terrain || p.high == terrain) others.push_back(p.low == terrain ? p.high : p.low);
        }
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
        return others;
    });
    if (tiles.empty()) return;
    warn_user(WarningId::terrain_one_tile, std::string(call) + ": terrain_instance_id " + std::to_string(terrain) +
              " names one tile of a ground of several (instance" + (tiles.size() == 1 ? " " : "s ") + listed_instances(tiles, 6) +
              ", of its mesh or meeting its sides), so only its absorption is in `terrain` and the other tiles' is "
              "counted in the grid with the vegetation; merge the tiles into one mesh before add_mesh, or add the other "
              "tiles' rows of the per-triangle result (per_leaf=True, which then does not warn) to `terrain`");
}

}  // namespace vorn::backend
