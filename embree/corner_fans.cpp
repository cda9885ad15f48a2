#include "embree/corner_fans.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "embree/closed_fans.h"

namespace vorn::embree {

CornerFans corner_fans(const std::vector<backend::HostMesh>& meshes, const backend::InstanceSeams& seams,
                       const std::vector<FlattenedMesh>& flattened) {
    constexpr std::uint64_t kNone = UINT64_MAX;
    // Keys of the points: the weld points first, then each copy's own closed-fan points.
    std::vector<std::uint64_t> base(flattened.size(), 0);
    std::uint64_t keys = seams.weld_count();
    for (std::size_t f = 0; f < flattened.size(); ++f) {
        if (!flattened[f].corner_fans) continue;
        base[f] = keys;
        keys += std::uint64_t{flattened[f].centres.count} * flattened[f].instances.size();
    }
    // each corner of each triangle that is a point of some fan: use(key, flattened mesh, triangle, corner);
    // a copy's points are looked up once a vertex, not once a corner of each triangle on it
    std::vector<std::uint64_t> key_of;
    const auto visit = [&](auto&& use) {
        for (std::size_t f = 0; f < flattened.size(); ++f) {
            const FlattenedMesh& flat = flattened[f];
            if (!flat.corner_fans) continue;
            const backend::HostMesh& mesh = meshes[static_cast<std::size_t>(flat.mesh_id)];
            const ClosedFanCentres& own = flat.centres;
            key_of.resize(mesh.vertices.size());
            for (std::size_t copy = 0; copy < flat.instances.size(); ++copy) {
                // a copy on no seam keeps its own corners (write_instance_corners): none is a weld point
                const auto instance = static_cast<std::size_t>(flat.instances[copy]);
                const bool welded = seams.on_seam()[instance] != 0;
                for (std::size_t v = 0; v < key_of.size(); ++v) {
                    key_of[v] = welded ? seams.weld_of(instance, flat.mesh_id, v) : kNone;
                    if (key_of[v] == kNone && !own.of_vertex.empty() && own.of_vertex[v] != kNoCentre) {
                        key_of[v] = base[f] + copy * own.count + own.of_vertex[v];
                    }
                }
                for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
                    std::uint64_t at[3];
                    for (int c = 0; c < 3; ++c) {
                        at[c] = key_of[static_cast<std::size_t>(mesh.triangles[t][c])];
                        // corners welded to one point: one member
                        if (at[c] == kNone || (c > 0 && at[c] == at[0]) || (c > 1 && at[c] == at[1])) continue;
                        use(at[c], f, copy * flat.triangles + t, c);
                    }
                }
            }
        }
    };
    std::vector<std::uint64_t> start(keys + 1, 0);
    visit([&](std::uint64_t key, std::size_t, std::uint64_t, int) { ++start[key + 1]; });
    for (std::uint64_t k = 0; k < keys; ++k) start[k + 1] += start[k];
    if (start[keys] > UINT32_MAX) throw std::length_error("Embree: the corner fans exceed 2^32 - 1 triangles");
    CornerFans fans;
    fans.source.resize(start[keys]);
    fans.triangle.resize(start[keys]);
    std::vector<std::uint8_t> corner(start[keys]);
    {
        std::vector<std::uint64_t> next(start.begin(), start.end() - 1);
        visit([&](std::uint64_t key, std::size_t f, std::uint64_t triangle, int c) {
            const std::uint64_t j = next[key]++;
            fans.source[j] = static_cast<std::uint32_t>(f);
            fans.triangle[j] = static_cast<std::uint32_t>(triangle);
            corner[j] = static_cast<std::uint8_t>(c);
        });
    }
    // Kept: a weld point's fan where it holds triangles of two instances or more (a weld point of one
    // instance alone is on the ground's rim), every fan of a mesh's own; moved down in place.
    // A point's members come in visit order, so its first and last tell whether it holds two copies.
    const auto copy_of = [&](std::uint64_t j) { return fans.triangle[j] / flattened[fans.source[j]].triangles; };
    std::uint64_t kept = 0;
    for (std::uint64_t k = 0; k < keys; ++k) {
        const std::uint64_t begin = start[k];
        const std::uint64_t end = start[k + 1];
        if (end - begin < 3) continue;  // no loop around the point
        const bool keep = k >= seams.weld_count() || fans.source[end - 1] != fans.source[begin] ||
                          copy_of(end - 1) != copy_of(begin);
        if (!keep) continue;
        fans.centre.push_back(corner[begin]);
        for (std::uint64_t j = begin; j < end; ++j, ++kept) {
            fans.source[kept] = fans.source[j];
            fans.triangle[kept] = fans.triangle[j];
        }
        fans.first.push_back(static_cast<std::uint32_t>(kept));
    }
    fans.source.resize(kept);
    fans.triangle.resize(kept);
    // given back where much went, not for a ground's rim (copying costs more than the room)
    if (kept < fans.source.capacity() / 4 * 3) {
        fans.source.shrink_to_fit();
        fans.triangle.shrink_to_fit();
    }
    return fans;
}

void fan_box(const float p[3], float box[6]) {
    constexpr float kReachSteps = 4.0f * 0x1p-13f;  // four float steps of a kilometre's coordinates (1024 m)
    for (int c = 0; c < 3; ++c) {
        // one step of the point's own coordinate keeps it inside the box in float however far out it lies
        const float own = p[c] != 0.0f ? std::ldexp(1.0f, std::ilogb(p[c]) - 23) : 0.0f;
        box[c] = p[c] - (own + kReachSteps);
        box[c + 3] = p[c] + (own + kReachSteps);
    }
}

FanGroups group_fans(const CornerFans& fans, const float* const* corners) {
    const std::uint32_t count = fans.count();
    FanGroups groups;
    groups.fan_box.resize(6 * std::size_t{count});
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint32_t m = fans.first[k];
        fan_box(corners[fans.source[m]] + 9 * std::uint64_t{fans.triangle[m]} + 3 * unsigned{fans.centre[k]},
                &groups.fan_box[6 * std::size_t{k}]);
    }
    // A fan joins the group before it while the group's box stays within two of the fans' widths across
    // two of the axes: a line of points along the third, its longest.
    float group[6] = {};
    const auto close = [&](std::uint32_t end) {
        groups.first.push_back(end);
        groups.box.insert(groups.box.end(), group, group + 6);
        const float extent[3] = {group[3] - group[0], group[4] - group[1], group[5] - group[2]};
        groups.axis.push_back(static_cast<std::uint8_t>(std::max_element(extent, extent + 3) - extent));
    };
    for (std::uint32_t k = 0; k < count; ++k) {
        const float* box = &groups.fan_box[6 * std::size_t{k}];
        const std::uint32_t held = k - groups.first.back();
        int thin = 0;
        for (int c = 0; c < 3; ++c) {
            const float across = std::max(group[c + 3], box[c + 3]) - std::min(group[c], box[c]);
            thin += across <= 2.0f * (box[3] - box[0]) ? 1 : 0;
        }
        if (held > 0 && held < kFansPerGroup && thin >= 2) {
            for (int c = 0; c < 3; ++c) {
                group[c] = std::min(group[c], box[c]);
                group[c + 3] = std::max(group[c + 3], box[c + 3]);
            }
            continue;
        }
        if (k > 0) close(k);
        std::copy_n(box, 6, group);
    }
    if (count > 0) close(count);
    return groups;
}

}  // namespace vorn::embree
