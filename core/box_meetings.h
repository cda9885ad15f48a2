#pragma once
// Which of many boxes meet another, in time that grows with the boxes (a grid of cells as wide as the boxes,
// not every pair): where instances may meet at a seam, or hold coincident triangles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/scene_description.h"

namespace vorn::backend {

enum class BoxMeeting : std::uint8_t {
    touching,         // the boxes overlap or touch along every axis, to within the margin
    sharing_an_area,  // and overlap by more than the margin along two axes at least: a triangle fits in both
};

// Per box (lower x, y, z, upper x, y, z), whether it meets another as `meeting` says. A box that lies among
// very many others in one place counts as meeting one without being compared.
std::vector<char> boxes_meeting(const std::vector<std::array<double, 6>>& boxes, double margin, BoxMeeting meeting);
std::vector<char> boxes_meeting(const std::vector<std::array<float, 6>>& boxes, double margin, BoxMeeting meeting);

// The world boxes of a scene's instances and which of them touch another's, measured in one pass for every
// pass that seeks what instances share (seams, exact copies, coincident triangles): each looks only among
// the touching ones, and a layout whose instances stand apart costs them nothing.
struct InstanceContacts {
    std::vector<std::array<float, 6>> boxes;  // per instance, its mesh's box moved by its transform (world_box)
    // per instance, the tests below its box passes with another's (every one for a bound that is not finite)
    std::vector<char> meets;
    // the boxes overlap by at least -seam_margin along every axis (a copy's box touches its original's)
    static constexpr char kTouching = 1;
    // by at least -area_margin along every axis, and by more than 0 along two
    static constexpr char kSharingAnArea = 2;
    // the largest of the instances' seam tolerances (instance_seam_tolerance): no narrower than a seam
    // search's among some of them
    double seam_margin = 0.0;
    // a 2^-20 part of the instances' extent: no narrower than the coincident-triangle test's among some
    double area_margin = 0.0;
    std::size_t touching_count = 0;
    std::size_t sharing_count = 0;

    bool touching(std::size_t i) const { return (meets[i] & kTouching) != 0; }
    bool sharing_an_area(std::size_t i) const { return (meets[i] & kSharingAnArea) != 0; }
};
InstanceContacts measure_instance_contacts(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances);

}  // namespace vorn::backend
