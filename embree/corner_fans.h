#pragma once
// The fans the robust triangles of a ground sealed at its seams leave open (embree/watertight_geometry.h,
// WatertightFans): around every weld point that instances on a seam share, where the fans of their
// triangles close across the seam (a corner where tiles meet, a vertex along a tile's edge), and around
// every point at which a mesh's own triangles close a fan (embree/closed_fans.h), in each copy. Host code
// alone, so which triangles a fan holds is tested without Embree.
#include <cstdint>
#include <vector>

#include "core/instance_seams.h"
#include "core/scene_description.h"
#include "embree/scene_build_plan.h"

namespace vorn::embree {

// Fans as WatertightFans reads them: fan k holds members first[k] .. first[k + 1] - 1, member j triangle
// triangle[j] of the geometry of flattened mesh source[j] (copy triangle / FlattenedMesh::triangles), and
// its point is corner centre[k] of its first member. Fans are ordered by weld point, then by flattened
// mesh, copy and point; members by flattened mesh, copy and triangle: the same scene gives the same fans.
struct CornerFans {
    std::vector<std::uint32_t> first{0};
    std::vector<std::uint32_t> source;
    std::vector<std::uint32_t> triangle;
    std::vector<std::uint8_t> centre;
    bool operator==(const CornerFans&) const = default;
    std::uint32_t count() const { return static_cast<std::uint32_t>(centre.size()); }
};

// The fans of the flattened meshes that hold their triangles with corner fans (FlattenedMesh::corner_fans),
// their corners where `seams` puts them, each mesh's own closed fans those its FlattenedMesh::centres holds.
// Throws std::length_error past 2^32 - 1 members.
CornerFans corner_fans(const std::vector<backend::HostMesh>& meshes, const backend::InstanceSeams& seams,
                       const std::vector<FlattenedMesh>& flattened);

// The box about a fan's point p, lower x, y, z then upper: along each axis a float step of the point's
// coordinate and four of a kilometre's coordinates beside it, a few float steps wherever the scene lies.
// Embree's test rounds near the point by steps of the differences between the point's coordinates and a
// ray origin's (exact between neighbouring coordinates far out), a traversal of boxes by those of the
// coordinates: four steps hold both for rays from up to about a kilometre away.
void fan_box(const float p[3], float box[6]);

// The fans dealt into Embree's primitives, in their order. A fan of its own costs the hierarchy a
// primitive; fans along a line (the corners of a row of a ground's tiles) share one, whose box stays as
// thin across the line as a fan's: a ray meets it hardly more often than one of its fans, and reaches
// along the line only the fans near where it crosses. Group g holds fans first[g] .. first[g + 1] - 1,
// its box box[6 g .. 6 g + 5], its line along axis[g]; fan k's box is fan_box[6 k .. 6 k + 5] (fan_box).
inline constexpr std::uint32_t kFansPerGroup = 16;
struct FanGroups {
    std::vector<std::uint32_t> first{0};
    std::vector<float> box;
    std::vector<std::uint8_t> axis;
    std::vector<float> fan_box;
    std::uint32_t count() const { return static_cast<std::uint32_t>(first.size() - 1); }
};
// The groups of `fans`, whose members' corners `corners` holds per source geometry (nine floats a
// triangle, as WatertightFans reads them).
FanGroups group_fans(const CornerFans& fans, const float* const* corners);

}  // namespace vorn::embree
