// Which boxes meet another, the search that decides where instances may meet at a seam and where coincident
// triangles are sought, against every pair compared: on the layouts users build (a ground of touching tiles,
// sloped tiles, crowns that overlap, a wide ground under plants, tiles a margin apart, sheets stacked in one
// place).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/box_meetings.h"
#include "core/coincident_geometry.h"
#include "core/instance_seams.h"
#include "core/traced_scene.h"
#include "core/world_geometry.h"
#include "embree/embree_scene_manager.h"

namespace {

using Box = std::array<double, 6>;

using vorn::backend::BoxMeeting;

// Every pair: they touch or overlap along every axis (to within the margin), and for an area overlap by
// more than the margin along two.
std::vector<char> every_pair(const std::vector<Box>& boxes, double margin, BoxMeeting meeting) {
    std::vector<char> sharing(boxes.size(), 0);
    for (std::size_t p = 0; p < boxes.size(); ++p) {
        for (std::size_t q = 0; q < boxes.size(); ++q) {
            int wide = 0;
            bool meet = p != q;
            for (int c = 0; c < 3; ++c) {
                const double overlap = std::min(boxes[p][3 + c], boxes[q][3 + c]) - std::max(boxes[p][c], boxes[q][c]);
                meet = meet && overlap >= -margin;
                wide += overlap > margin ? 1 : 0;
            }
            if (meet && (meeting == BoxMeeting::touching || wide >= 2)) sharing[p] = 1;
        }
    }
    return sharing;
}

struct Layout {
    std::string name;
    std::vector<Box> boxes;
    bool crowded = false;  // more than 64 in one place: those may count as sharing unasked
};

std::vector<Layout> layouts() {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Layout> out;
    Layout flat{"touching flat tiles, one doubled", {}};
    Layout sloped{"touching sloped tiles", {}};
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 20; ++j) {
            const double x = 0.37 + i;
            const double y = 1.13 + j;
            flat.boxes.push_back({x, y, 0.0, x + 1.0, y + 1.0, 0.0});
            sloped.boxes.push_back({x, y, 0.1 * i, x + 1.0, y + 1.0, 0.1 * i + 0.1});
        }
    }
    flat.boxes.push_back(flat.boxes[217]);
    out.push_back(flat);
    out.push_back(sloped);
    Layout crowns{"crowns, some overlapping, under a wide ground", {{-1.0, -1.0, 0.0, 41.0, 41.0, 0.0}}};
    for (int k = 0; k < 500; ++k) {
        const double x = 40.0 * unit(random);
        const double y = 40.0 * unit(random);
        const double r = 0.3 + 0.7 * unit(random);
        crowns.boxes.push_back({x - r, y - r, 1.0, x + r, y + r, 1.0 + 2.0 * r});
    }
    out.push_back(crowns);
    Layout near{"boxes a margin apart or overlapping by less", {}};
    for (int k = 0; k < 300; ++k) {
        const double x = 3.0 * static_cast<double>(k % 20);
        const double y = 3.0 * static_cast<double>(k / 20);
        const double gap = (unit(random) - 0.5) * 4e-3;  // margins of 1e-3
        near.boxes.push_back({x, y, 0.0, x + 1.0, y + 1.0, 1.0});
        near.boxes.push_back({x + 1.0 + gap, y + 0.5 * unit(random), 0.0, x + 2.0 + gap, y + 1.0, 1.0});
    }
    out.push_back(near);
    Layout stacked{"sheets stacked in one place beside tiles", {}, true};
    for (int k = 0; k < 100; ++k) stacked.boxes.push_back({0.0, 0.0, 0.01 * k, 1.0, 1.0, 0.01 * k});
    for (int k = 0; k < 50; ++k) stacked.boxes.push_back({2.0 + k, 0.0, 0.0, 3.0 + k, 1.0, 0.0});
    stacked.boxes.push_back(stacked.boxes[50]);
    out.push_back(stacked);
    return out;
}

TEST(BoxMeetings, TheBoxesMeetingAnotherAreThoseEveryPairFinds) {
    constexpr double kMargin = 1e-3;
    for (const BoxMeeting meeting : {BoxMeeting::touching, BoxMeeting::sharing_an_area}) {
        const std::string kind = meeting == BoxMeeting::touching ? "touching" : "sharing an area";
        for (const Layout& layout : layouts()) {
            const std::vector<char> expected = every_pair(layout.boxes, kMargin, meeting);
            const std::vector<char> found = vorn::backend::boxes_meeting(layout.boxes, kMargin, meeting);
            ASSERT_EQ(found.size(), expected.size()) << layout.name;
            std::size_t met = 0;
            for (std::size_t k = 0; k < found.size(); ++k) {
                met += expected[k] ? 1 : 0;
                // a box that meets another is always found; a crowded place may add some that do not
                if (layout.crowded) {
                    EXPECT_TRUE(found[k] || !expected[k]) << kind << ", " << layout.name << ": box " << k;
                } else {
                    EXPECT_EQ(found[k], expected[k]) << kind << ", " << layout.name << ": box " << k;
                }
            }
            EXPECT_GT(met, 0u) << kind << ", " << layout.name;
            if (layout.name == "touching sloped tiles") {
                EXPECT_EQ(met, layout.boxes.size());  // their walls
            }
            if (meeting == BoxMeeting::sharing_an_area && layout.name == "touching flat tiles, one doubled") {
                EXPECT_EQ(met, 2u);  // the doubled tile alone
            }
        }
    }
}

// Boxes of bounds that are not numbers (of a transform that overflowed) among the others change what the
// others meet in no way: they take no part in the median side by which the others are filed.
TEST(BoxMeetings, BoxesOfNanBoundsLeaveTheOthersTheirMeetings) {
    constexpr double kMargin = 1e-3;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const Layout& layout : layouts()) {
        if (layout.crowded) continue;
        std::vector<Box> among;
        std::vector<std::size_t> place;  // of each of layout's boxes in `among`
        for (std::size_t k = 0; k < layout.boxes.size(); ++k) {
            // more NaN boxes than half of all, so that a median taken over them is theirs
            for (int n = 0; n < 2; ++n) among.push_back({nan, nan, nan, nan, nan, nan});
            place.push_back(among.size());
            among.push_back(layout.boxes[k]);
        }
        const std::vector<char> alone = vorn::backend::boxes_meeting(layout.boxes, kMargin, BoxMeeting::touching);
        const std::vector<char> found = vorn::backend::boxes_meeting(among, kMargin, BoxMeeting::touching);
        for (std::size_t k = 0; k < layout.boxes.size(); ++k) {
            ASSERT_EQ(found[place[k]], alone[k]) << layout.name << ": box " << k;
        }
    }
}

// Grounds as users lay them, each tile off its place by a gap drawn about the seam tolerance and the 2^-20
// part of the extent (the margins the sharing passes ask), in rows long enough that the two differ: one tile
// mesh instanced, or a mesh per tile; with a tile copied exactly, a tile moved onto its neighbour (its
// triangles coincide), plants standing on the ground, and a plant far off that widens the reach.
vorn::backend::SceneDescription& ground_with_gaps(vorn::backend::SceneDescription& scene, std::uint32_t seed, bool separate) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pick(0, 7);
    const int columns = 40;
    const int rows = 6;
    const double reach = 0.37 + columns;
    const double tolerance = vorn::backend::seam_tolerance(static_cast<float>(reach));
    const double area = std::ldexp(reach, -20);
    const double gaps[8] = {0.0, 0.0, 0.5 * tolerance, 0.9 * tolerance, 1.1 * tolerance, 0.5 * (tolerance + area),
                            0.9 * area, 1.1 * area};
    const float w = 1.0f;
    const std::int32_t tile = scene.add_mesh({{0, 0, 0}, {w, 0, 0}, {w, w, 0}, {0, w, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0);
    double y = 1.13;
    for (int j = 0; j < rows; ++j) {
        double x = 0.37;
        for (int i = 0; i < columns; ++i) {
            if (separate) {
                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                scene.add_instance(scene.add_mesh({{fx, fy, 0}, {fx + w, fy, 0}, {fx + w, fy + w, 0}, {fx, fy + w, 0}}, {},
                                                  {{0, 1, 2}, {0, 2, 3}}, 0),
                                   0.0f, 0.0f, 0.0f, 1.0f);
            } else {
                scene.add_instance(tile, static_cast<float>(x), static_cast<float>(y), 0.0f, 1.0f);
            }
            x += 1.0 + gaps[pick(random)];
        }
        y += 1.0 + gaps[pick(random)];
    }
    const std::size_t n = scene.instances().size();
    const vorn::backend::MeshInstance copied = scene.instances()[static_cast<std::size_t>(random() % n)];
    scene.add_instance_xform(copied.mesh_id, copied.transform);
    // a float step along x: no exact copy, but its triangles coincide
    vorn::backend::MeshInstance moved = scene.instances()[static_cast<std::size_t>(random() % n)];
    moved.transform[3] = std::nextafter(moved.transform[3], 1e30f);
    scene.add_instance_xform(moved.mesh_id, moved.transform);
    const std::int32_t plant = scene.add_mesh({{-0.2f, 0, 0}, {0.2f, 0, 0.3f}, {0, 0.2f, 0.6f}, {0, -0.2f, 0.6f}}, {},
                                              {{0, 1, 2}, {0, 2, 3}}, 0);
    for (int k = 0; k < 5; ++k) scene.add_instance(plant, 3.0f + 7.0f * k, 2.5f, 0.0f, 1.0f);
    scene.add_instance(plant, 0.0f, -150.0f, 0.0f, 1.0f);
    return scene;
}

// The seams, exact copies and coincident triangles found through the instance contacts are those the passes
// find comparing every instance's box themselves: the contacts leave out no instance that meets another.
TEST(InstanceContacts, ThePassesFindWhatTheyFindWithoutThem) {
    for (const bool separate : {false, true}) {
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            SCOPED_TRACE(std::string(separate ? "a mesh per tile" : "one tile mesh") + ", seed " + std::to_string(seed));
            vorn::backend::SceneDescription scene{vorn::embree::kEmbreeSceneRules};
            ground_with_gaps(scene, seed, separate);
            const auto& meshes = scene.meshes();
            const auto& instances = scene.instances();
            const std::shared_ptr<const vorn::backend::TracedScene> staged = scene.staged();
            const vorn::backend::InstanceContacts& contacts = *staged->contacts();

            const vorn::backend::InstanceSeams alone(meshes, instances);
            const vorn::backend::InstanceSeams through(meshes, instances, &contacts);
            EXPECT_GT(alone.count(), 0u);
            EXPECT_EQ(through.on_seam(), alone.on_seam());
            EXPECT_EQ(through.tolerance(), alone.tolerance());
            for (std::size_t i = 0; i < instances.size(); ++i) {
                const auto& vertices = meshes[static_cast<std::size_t>(instances[i].mesh_id)].vertices;
                for (std::size_t v = 0; v < vertices.size(); ++v) {
                    float a[3], b[3];
                    alone.place(meshes, instances[i], i, v, a);
                    through.place(meshes, instances[i], i, v, b);
                    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "instance " << i << " vertex " << v;
                }
            }
            const std::vector<std::int32_t> copies = vorn::backend::first_coincident_copies(instances);
            EXPECT_EQ(staged->first_copies(), copies);
            std::size_t copied = 0;
            for (std::size_t i = 0; i < copies.size(); ++i) copied += copies[i] != static_cast<std::int32_t>(i) ? 1 : 0;
            EXPECT_EQ(copied, 1u);

            std::int64_t repeats = 0;
            std::array<std::int64_t, 2> first{-1, -1};
            vorn::backend::visit_coincident_triangles(meshes, instances, copies,
                                                      [&](std::int64_t, std::uint32_t, std::int64_t i, std::uint32_t t) {
                                                          if (repeats++ == 0 || std::array<std::int64_t, 2>{i, t} < first) first = {i, t};
                                                      });
            const vorn::backend::CoincidentGeometry found = vorn::backend::find_coincident_geometry(*staged);
            EXPECT_GT(repeats, 0);
            EXPECT_EQ(found.triangles, repeats);
            EXPECT_EQ(found.triangle, first);
        }
    }
}


// What a reader of the seams sees: which instances are on one, the largest tolerance welded, where every
// corner is placed, and, among the instances on a seam, which corners share a weld point and in what order
// the points come (the order of the corner fans).
void expect_same_seams(const vorn::backend::InstanceSeams& got, const vorn::backend::InstanceSeams& want,
                       const std::vector<vorn::backend::HostMesh>& meshes,
                       const std::vector<vorn::backend::MeshInstance>& instances) {
    EXPECT_EQ(got.on_seam(), want.on_seam());
    EXPECT_EQ(got.count(), want.count());
    EXPECT_EQ(got.tolerance(), want.tolerance());
    std::map<std::uint64_t, std::uint64_t> fresh_of;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const std::int32_t mesh = instances[i].mesh_id;
        for (std::size_t v = 0; v < meshes[static_cast<std::size_t>(mesh)].vertices.size(); ++v) {
            float a[3], b[3];
            got.place(meshes, instances[i], i, v, a);
            want.place(meshes, instances[i], i, v, b);
            ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "instance " << i << " vertex " << v;
            if (!want.on_seam()[i]) continue;
            const std::uint64_t g = got.weld_of(i, mesh, v);
            const std::uint64_t w = want.weld_of(i, mesh, v);
            ASSERT_EQ(g == UINT64_MAX, w == UINT64_MAX) << "instance " << i << " vertex " << v;
            if (g == UINT64_MAX) continue;
            const auto [at, made] = fresh_of.emplace(g, w);
            ASSERT_EQ(at->second, w) << "instance " << i << " vertex " << v << " takes another's point";
        }
    }
    // one point for one point, in the same order
    std::uint64_t last = 0;
    bool first = true;
    for (const auto& [g, w] : fresh_of) {
        ASSERT_TRUE(first || w > last) << "weld point " << g << " comes before one it followed";
        last = w;
        first = false;
    }
}

// A ground with gaps, a cluster of leaves whose boxes overlap, a row of leaves edge to edge (on seams) and a
// leaf a float step off a corner of the row's first: moving a few of them, seams taken over from the layout
// before are what a search of the layout after finds, and they are taken over only where the moved share no
// corner; a run of moves takes them over from those taken over. The scene's records, which take their seams,
// first copies and bounds over from the record before, hold what records made afresh hold.
TEST(InstanceSeams, SeamsTakenOverAfterAMoveAreThoseASearchFinds) {
    using vorn::backend::InstanceSeams;
    using vorn::backend::MeshInstance;
    std::size_t renewed = 0;
    std::size_t searched = 0;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        vorn::backend::SceneDescription scene{vorn::embree::kEmbreeSceneRules};
        ground_with_gaps(scene, seed, seed % 2 == 0);
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const float half_x = 0.1f, half_y = 0.05f;
        const std::int32_t leaf = scene.add_mesh({{-half_x, -half_y, 0}, {half_x, -half_y, 0}, {half_x, half_y, 0}, {-half_x, half_y, 0}},
                                                 {}, {{0, 1, 2}, {0, 2, 3}}, 0);
        const auto turned = [&](float angle, float x, float y, float z) {
            MeshInstance placed;
            placed.mesh_id = leaf;
            const float c = std::cos(angle), s = std::sin(angle);
            const float m[12] = {c, 0, s, x, 0, 1, 0, y, -s, 0, c, z};
            std::copy(m, m + 12, placed.transform);
            return placed;
        };
        const std::size_t first_leaf = scene.instances().size();
        // a leaf a float step off the first corner of the row's first leaf: the row's leaf takes its weld point
        const MeshInstance row_start = turned(0.0f, 5.0f, 3.0f, 0.7f);
        MeshInstance near = row_start;  // corner to corner, diagonally
        near.transform[3] = std::nextafter(5.0f - 2.0f * half_x, 0.0f);
        near.transform[7] = 3.0f - 2.0f * half_y;
        scene.add_instance_xform(leaf, near.transform);
        for (int k = 0; k < 40; ++k) {
            const MeshInstance at = turned(6.3f * unit(random), 2.0f + unit(random), 2.0f + unit(random), 0.5f + 0.5f * unit(random));
            scene.add_instance_xform(leaf, at.transform);
        }
        const std::size_t row = scene.instances().size();
        for (int k = 0; k < 5; ++k) {
            MeshInstance at = row_start;
            at.transform[3] += static_cast<float>(k) * 2.0f * half_x;
            scene.add_instance_xform(leaf, at.transform);
        }
        const std::vector<vorn::backend::HostMesh>& meshes = scene.meshes();
        std::vector<MeshInstance> before = scene.instances();
        auto contacts = vorn::backend::measure_instance_contacts(meshes, before);
        InstanceSeams seams(meshes, before, &contacts);
        ASSERT_GT(seams.count(), 5u);
        {
            const std::shared_ptr<const vorn::backend::TracedScene> record = scene.staged();
            record->first_copies();
            record->seams();
            scene.adopt(record);
        }
        const auto leaf_at = [&](std::size_t k) { return first_leaf + 1 + k % 40; };
        std::size_t original = SIZE_MAX;  // of a copy made by a move
        for (int trial = 0; trial < 24; ++trial) {
            std::vector<MeshInstance> after = before;
            std::vector<std::size_t> moved;
            const auto move = [&](std::size_t i, const MeshInstance& to) {
                after[i] = to;
                if (std::find(moved.begin(), moved.end(), i) == moved.end()) moved.push_back(i);
            };
            const std::size_t a = leaf_at(random()), b = leaf_at(random());
            switch (trial % 6) {
            case 0:  // a leaf of the cluster shifted a little, turned anew
                move(a, turned(6.3f * unit(random), before[a].transform[3] + 0.02f, before[a].transform[7], before[a].transform[11]));
                break;
            case 1:  // a leaf of the cluster onto another (an exact copy: every corner shared), or two at one place
                if (trial % 12 == 1 && a != b) {
                    move(a, before[b]);
                    original = std::min(a, b);
                } else if (original != SIZE_MAX) {  // the original of that copy moved off it
                    move(original, turned(2.0f, 2.2f, 2.8f, 0.9f));
                    original = SIZE_MAX;
                } else {
                    move(a, turned(1.0f, 2.5f, 2.5f, 0.7f));
                    move(b, turned(1.0f, 2.5f, 2.5f, 0.7f));
                }
                break;
            case 2: {  // a leaf of the cluster edge to edge with the row's last
                MeshInstance at = row_start;
                at.transform[3] += 5.0f * 2.0f * half_x;
                move(a, at);
                break;
            }
            case 3:  // the leaf by the row moved off it, or back
                move(first_leaf, after[first_leaf].transform[3] == near.transform[3] ? turned(0.0f, 4.0f, 2.0f, 0.7f) : near);
                break;
            case 4:  // a leaf of the row, or a tile of the ground, lifted
            {
                const std::size_t i = trial % 12 == 4 ? row + 2 : static_cast<std::size_t>(random() % first_leaf);
                MeshInstance at = before[i];
                at.transform[11] += 0.25f;
                move(i, at);
                break;
            }
            default:  // a leaf of the cluster far off, alone
                move(a, turned(0.3f, 40.0f + unit(random), -20.0f, 1.0f));
            }
            SCOPED_TRACE("trial " + std::to_string(trial));
            const auto after_contacts = vorn::backend::measure_instance_contacts(meshes, after);
            const InstanceSeams fresh(meshes, after, &after_contacts);
            InstanceSeams taken;
            if (seams.renew(meshes, after, moved, trial % 2 == 0 ? &after_contacts : nullptr, taken)) {
                expect_same_seams(taken, fresh, meshes, after);
                ++renewed;
                seams = taken;
            } else {
                ++searched;
                seams = fresh;
            }
            before = after;
            // The same through the scene's records, which take their seams, first copies and bounds over from
            // the record before: as a record of the instances made afresh has them.
            for (const std::size_t i : moved) scene.update_instance_transform(static_cast<std::int32_t>(i), after[i].transform);
            const std::shared_ptr<const vorn::backend::TracedScene> record = scene.staged();
            vorn::backend::SceneDescription anew{vorn::embree::kEmbreeSceneRules};
            for (const vorn::backend::HostMesh& mesh : meshes) anew.add_mesh(mesh.vertices, mesh.normals, mesh.triangles, mesh.material_id);
            for (const MeshInstance& instance : after) anew.add_instance_xform(instance.mesh_id, instance.transform);
            const std::shared_ptr<const vorn::backend::TracedScene> made = anew.staged();
            EXPECT_EQ(record->bounds(), made->bounds());
            EXPECT_EQ(record->first_copies(), made->first_copies());
            expect_same_seams(record->seams(), made->seams(), meshes, after);
            scene.adopt(record);
        }
    }
    // both ways were taken
    EXPECT_GT(renewed, 40u);
    EXPECT_GT(searched, 20u);
}

}  // namespace
