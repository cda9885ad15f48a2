#include "core/box_meetings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "core/boxes.h"
#include "core/instance_seams.h"

namespace vorn::backend {

namespace {

struct Filed {
    std::uint64_t cell;  // x << 32 | y
    std::uint32_t box;
};

// Sorts by cell, boxes in one cell in the order given: two counting passes (by y, then by x) where the
// cells' columns and rows are no more than the boxes, else a comparison sort.
void sort_by_cell(std::vector<Filed>& filed) {
    std::uint64_t most[2] = {0, 0};
    for (const Filed& f : filed) {
        most[0] = std::max(most[0], f.cell >> 32);
        most[1] = std::max(most[1], f.cell & 0xFFFFFFFFu);
    }
    const std::uint64_t room = 4 * filed.size() + 16;
    if (most[0] >= room || most[1] >= room) {
        std::sort(filed.begin(), filed.end(),
                  [](const Filed& a, const Filed& b) { return a.cell != b.cell ? a.cell < b.cell : a.box < b.box; });
        return;
    }
    std::vector<Filed> dealt(filed.size());
    for (const int axis : {1, 0}) {
        const auto digit = [axis](const Filed& f) { return axis == 0 ? f.cell >> 32 : f.cell & 0xFFFFFFFFu; };
        std::vector<std::size_t> starts(most[axis] + 2, 0);
        for (const Filed& f : filed) ++starts[digit(f) + 1];
        for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
        for (const Filed& f : filed) dealt[starts[digit(f)]++] = f;
        filed.swap(dealt);
    }
}

// A test of two boxes: they overlap by at least -margin along every axis, and by more than wide_margin along
// wide_axes of them at least.
struct BoxTest {
    double margin;
    double wide_margin;
    int wide_axes;
};

// Per box, bit t set where the box and another pass tests[t], in one walk over the boxes for every test:
// boxes_meeting over boxes of float or double bounds (measured in double alike), with the cells as wide as
// the widest margin asks.
template <class Real>
std::vector<char> meeting_tests(const std::vector<std::array<Real, 6>>& boxes, const BoxTest* tests, int test_count) {
    const std::size_t n = boxes.size();
    const auto at = [&](std::size_t k, int c) { return static_cast<double>(boxes[k][c]); };
    std::vector<char> sharing(n, 0);
    if (n < 2) return sharing;
    const char every = static_cast<char>((1 << test_count) - 1);
    double margin = 0.0;
    for (int t = 0; t < test_count; ++t) margin = std::max(margin, tests[t].margin);
    const auto share = [&](std::size_t p, std::size_t q) {
        double overlap[3];
        for (int c = 0; c < 3; ++c) overlap[c] = std::min(at(p, 3 + c), at(q, 3 + c)) - std::max(at(p, c), at(q, c));
        char passed = 0;
        for (int t = 0; t < test_count; ++t) {
            int wide = 0;
            bool near = true;
            for (int c = 0; c < 3; ++c) {
                near = near && overlap[c] >= -tests[t].margin;
                wide += overlap[c] > tests[t].wide_margin ? 1 : 0;
            }
            if (near && wide >= tests[t].wide_axes) passed = static_cast<char>(passed | (1 << t));
        }
        return passed;
    };
    const auto side = [&](std::size_t k) { return std::max(at(k, 3) - at(k, 0), at(k, 4) - at(k, 1)); };
    // Boxes up to kSmall times the median side are filed by the plan cell of their lower corner, in cells as
    // wide as the widest of them, so two that meet lie in the same or neighbouring cells; a wider box is
    // compared with every box. Past kMostWide of those, or where a cell holds more than kMostPerCell boxes,
    // the boxes so placed count as sharing without being compared.
    constexpr double kSmall = 4.0;
    constexpr std::size_t kMostWide = 64;
    constexpr std::size_t kMostPerCell = 64;
    // A box with a bound that is not a number meets none (no overlap with it is a number): it is neither
    // compared nor filed, and its side, which nth_element could not order, is no part of the median.
    const auto unordered = [&](std::size_t k) {
        for (int c = 0; c < 6; ++c) {
            if (std::isnan(at(k, c))) return true;
        }
        return false;
    };
    std::vector<double> sides;
    sides.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (!unordered(k)) sides.push_back(side(k));
    }
    if (sides.empty()) return sharing;
    const auto middle = sides.begin() + static_cast<std::ptrdiff_t>(sides.size() / 2);
    std::nth_element(sides.begin(), middle, sides.end());
    const double small = kSmall * *middle;
    double lower[2] = {HUGE_VAL, HUGE_VAL};
    double upper[2] = {-HUGE_VAL, -HUGE_VAL};
    double widest = 0.0;
    std::vector<std::uint32_t> wide;
    for (std::size_t k = 0; k < n; ++k) {
        if (unordered(k)) continue;
        if (!(side(k) <= small)) {
            wide.push_back(static_cast<std::uint32_t>(k));
            continue;
        }
        widest = std::max(widest, side(k));
        for (int c = 0; c < 2; ++c) {
            lower[c] = std::min(lower[c], at(k, c));
            upper[c] = std::max(upper[c], at(k, 3 + c));
        }
    }
    if (wide.size() > kMostWide) return std::vector<char>(n, every);
    for (const std::uint32_t w : wide) {
        for (std::size_t k = 0; k < n; ++k) {
            const char passed = k != w && !unordered(k) ? share(w, k) : 0;
            sharing[w] = static_cast<char>(sharing[w] | passed);
            sharing[k] = static_cast<char>(sharing[k] | passed);
        }
    }
    if (!(lower[0] <= upper[0])) return sharing;
    // at least a 2^-30 part of the plan, so that a cell's index fits 32 bits
    const double reach = std::max(upper[0] - lower[0], upper[1] - lower[1]);
    const double cell = std::max({widest + 2.0 * margin, std::ldexp(reach, -30), std::numeric_limits<double>::min()});
    const auto cell_of = [&](std::size_t k, int c) {
        return static_cast<std::uint64_t>(std::floor((at(k, c) - lower[c]) / cell)) + 1;  // 0: a neighbour's
    };
    std::vector<Filed> filed;
    filed.reserve(n - wide.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (!unordered(k) && side(k) <= small) filed.push_back({(cell_of(k, 0) << 32) | cell_of(k, 1), static_cast<std::uint32_t>(k)});
    }
    sort_by_cell(filed);
    // the runs of `filed` in one cell, in cell order: a cell's neighbours after it are the next run (y + 1)
    // and three runs of the next column (x + 1; y - 1, y, y + 1), which a second cursor walks to as the first
    // walks the cells
    std::vector<std::uint32_t> runs;
    for (std::size_t k = 0; k < filed.size(); ++k) {
        if (k == 0 || filed[k].cell != filed[k - 1].cell) runs.push_back(static_cast<std::uint32_t>(k));
    }
    runs.push_back(static_cast<std::uint32_t>(filed.size()));
    const std::size_t run_count = runs.size() - 1;
    const auto cell_at = [&](std::size_t r) { return filed[runs[r]].cell; };
    const auto crowded = [&](std::size_t r) { return runs[r + 1] - runs[r] > kMostPerCell; };
    const auto compare = [&](std::size_t a, std::size_t b) {
        if (crowded(a) || crowded(b)) {
            for (std::size_t p = runs[a]; p < runs[a + 1]; ++p) sharing[filed[p].box] = every;
            for (std::size_t q = runs[b]; q < runs[b + 1]; ++q) sharing[filed[q].box] = every;
            return;
        }
        for (std::size_t p = runs[a]; p < runs[a + 1]; ++p) {
            for (std::size_t q = a == b ? p + 1 : runs[b]; q < runs[b + 1]; ++q) {
                const char passed = share(filed[p].box, filed[q].box);
                sharing[filed[p].box] = static_cast<char>(sharing[filed[p].box] | passed);
                sharing[filed[q].box] = static_cast<char>(sharing[filed[q].box] | passed);
            }
        }
    };
    std::size_t next_column = 0;
    for (std::size_t r = 0; r < run_count; ++r) {
        const std::uint64_t x = cell_at(r) >> 32;
        const std::uint64_t y = cell_at(r) & 0xFFFFFFFFu;
        compare(r, r);
        if (r + 1 < run_count && cell_at(r + 1) == ((x << 32) | (y + 1))) compare(r, r + 1);
        const std::uint64_t first = ((x + 1) << 32) | (y - 1);
        while (next_column < run_count && cell_at(next_column) < first) ++next_column;
        for (std::size_t c = next_column; c < run_count && cell_at(c) <= (((x + 1) << 32) | (y + 1)); ++c) compare(r, c);
    }
    return sharing;
}

}  // namespace

std::vector<char> boxes_meeting(const std::vector<std::array<double, 6>>& boxes, double margin, BoxMeeting meeting) {
    const BoxTest test{margin, margin, meeting == BoxMeeting::touching ? 0 : 2};
    return meeting_tests(boxes, &test, 1);
}

std::vector<char> boxes_meeting(const std::vector<std::array<float, 6>>& boxes, double margin, BoxMeeting meeting) {
    const BoxTest test{margin, margin, meeting == BoxMeeting::touching ? 0 : 2};
    return meeting_tests(boxes, &test, 1);
}

InstanceContacts measure_instance_contacts(const std::vector<HostMesh>& meshes, const std::vector<MeshInstance>& instances) {
    InstanceContacts out;
    std::vector<std::array<float, 6>> mesh_boxes(meshes.size());
    std::vector<char> measured(meshes.size(), 0);
    out.boxes.resize(instances.size());
    constexpr double far = std::numeric_limits<double>::infinity();
    std::array<double, 6> extent{far, far, far, -far, -far, -far};
    float seam_margin = 0.0f;
    std::vector<std::size_t> unbounded;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        const auto m = static_cast<std::size_t>(instances[i].mesh_id);
        if (!measured[m]) mesh_boxes[m] = mesh_box(meshes[m]);
        measured[m] = 1;
        const std::array<float, 6>& box = out.boxes[i] = world_box(mesh_boxes[m], instances[i].transform);
        bool finite = true;
        for (const float c : box) finite = finite && std::isfinite(c);
        if (!finite) {
            unbounded.push_back(i);
            continue;
        }
        seam_margin = std::max(seam_margin, instance_seam_tolerance(mesh_boxes[m], instances[i].transform));
        for (int a = 0; a < 3; ++a) {
            extent[a] = std::min(extent[a], static_cast<double>(box[a]));
            extent[3 + a] = std::max(extent[3 + a], static_cast<double>(box[3 + a]));
        }
    }
    const double size = std::max({extent[3] - extent[0], extent[4] - extent[1], extent[5] - extent[2]});
    out.seam_margin = seam_margin;
    out.area_margin = size > 0.0 ? std::ldexp(size, -20) : 0.0;
    const BoxTest tests[2] = {{out.seam_margin, out.seam_margin, 0}, {out.area_margin, 0.0, 2}};
    out.meets = meeting_tests(out.boxes, tests, 2);
    for (const std::size_t i : unbounded) out.meets[i] = InstanceContacts::kTouching | InstanceContacts::kSharingAnArea;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        out.touching_count += out.touching(i) ? 1 : 0;
        out.sharing_count += out.sharing_an_area(i) ? 1 : 0;
    }
    return out;
}

}  // namespace vorn::backend
