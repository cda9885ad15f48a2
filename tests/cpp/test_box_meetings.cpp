// Which boxes meet another, the search that decides where instances may meet at a seam and where coincident
// triangles are sought, against every pair compared: on the layouts users build (a ground of touching tiles,
// sloped tiles, crowns that overlap, a wide ground under plants, tiles a margin apart, sheets stacked in one
// place).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "core/box_meetings.h"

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

}  // namespace
