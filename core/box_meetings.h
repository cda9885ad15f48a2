#pragma once
// Which of many boxes meet another, in time that grows with the boxes (a grid of cells as wide as the boxes,
// not every pair): where instances may meet at a seam, or hold coincident triangles.
#include <array>
#include <cstdint>
#include <vector>

namespace vorn::backend {

enum class BoxMeeting : std::uint8_t {
    touching,         // the boxes overlap or touch along every axis, to within the margin
    sharing_an_area,  // and overlap by more than the margin along two axes at least: a triangle fits in both
};

// Per box (lower x, y, z, upper x, y, z), whether it meets another as `meeting` says. A box that lies among
// very many others in one place counts as meeting one without being compared.
std::vector<char> boxes_meeting(const std::vector<std::array<double, 6>>& boxes, double margin, BoxMeeting meeting);

}  // namespace vorn::backend
