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
    // per instance, whether its box touches another's within `margin` (or has a bound that is not finite)
    std::vector<char> touching;
    std::size_t touching_count = 0;
    // the seam tolerance of the instances' reach or a 2^-20 part of their extent, whichever is wider: no
    // narrower than the margin any of those passes asks of the boxes of some of the instances
    double margin = 0.0;
};
InstanceContacts measure_instance_contacts(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances);

}  // namespace vorn::backend
