#include "core/box_meetings.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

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

}  // namespace

std::vector<char> boxes_meeting(const std::vector<std::array<double, 6>>& boxes, double margin, BoxMeeting meeting) {
    const std::size_t n = boxes.size();
    std::vector<char> sharing(n, 0);
    if (n < 2) return sharing;
    const auto share = [&](std::size_t p, std::size_t q) {
        const auto& a = boxes[p];
        const auto& b = boxes[q];
        int wide = 0;
        for (int c = 0; c < 3; ++c) {
            const double overlap = std::min(a[3 + c], b[3 + c]) - std::max(a[c], b[c]);
            if (!(overlap >= -margin)) return false;
            wide += overlap > margin ? 1 : 0;
        }
        return meeting == BoxMeeting::touching || wide >= 2;
    };
    const auto side = [&](std::size_t k) { return std::max(boxes[k][3] - boxes[k][0], boxes[k][4] - boxes[k][1]); };
    // Boxes up to kSmall times the median side are filed by the plan cell of their lower corner, in cells as
    // wide as the widest of them, so two that meet lie in the same or neighbouring cells; a wider box is
    // compared with every box. Past kMostWide of those, or where a cell holds more than kMostPerCell boxes,
    // the boxes so placed count as sharing without being compared.
    constexpr double kSmall = 4.0;
    constexpr std::size_t kMostWide = 64;
    constexpr std::size_t kMostPerCell = 64;
    std::vector<double> sides(n);
    for (std::size_t k = 0; k < n; ++k) sides[k] = side(k);
    std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(n / 2), sides.end());
    const double small = kSmall * sides[n / 2];
    double lower[2] = {HUGE_VAL, HUGE_VAL};
    double upper[2] = {-HUGE_VAL, -HUGE_VAL};
    double widest = 0.0;
    std::vector<std::uint32_t> wide;
    for (std::size_t k = 0; k < n; ++k) {
        if (!(side(k) <= small)) {
            wide.push_back(static_cast<std::uint32_t>(k));
            continue;
        }
        widest = std::max(widest, side(k));
        for (int c = 0; c < 2; ++c) {
            lower[c] = std::min(lower[c], boxes[k][c]);
            upper[c] = std::max(upper[c], boxes[k][3 + c]);
        }
    }
    if (wide.size() > kMostWide) return std::vector<char>(n, 1);
    for (const std::uint32_t w : wide) {
        for (std::size_t k = 0; k < n; ++k) {
            if (k != w && share(w, k)) sharing[w] = sharing[k] = 1;
        }
    }
    if (!(lower[0] <= upper[0])) return sharing;
    // at least a 2^-30 part of the plan, so that a cell's index fits 32 bits
    const double reach = std::max(upper[0] - lower[0], upper[1] - lower[1]);
    const double cell = std::max({widest + 2.0 * margin, std::ldexp(reach, -30), std::numeric_limits<double>::min()});
    const auto cell_of = [&](std::size_t k, int c) {
        return static_cast<std::uint64_t>(std::floor((boxes[k][c] - lower[c]) / cell)) + 1;  // 0: a neighbour's
    };
    std::vector<Filed> filed;
    filed.reserve(n - wide.size());
    for (std::size_t k = 0; k < n; ++k) {
        if (side(k) <= small) filed.push_back({(cell_of(k, 0) << 32) | cell_of(k, 1), static_cast<std::uint32_t>(k)});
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
            for (std::size_t p = runs[a]; p < runs[a + 1]; ++p) sharing[filed[p].box] = 1;
            for (std::size_t q = runs[b]; q < runs[b + 1]; ++q) sharing[filed[q].box] = 1;
            return;
        }
        for (std::size_t p = runs[a]; p < runs[a + 1]; ++p) {
            for (std::size_t q = a == b ? p + 1 : runs[b]; q < runs[b + 1]; ++q) {
                if (share(filed[p].box, filed[q].box)) sharing[filed[p].box] = sharing[filed[q].box] = 1;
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

}  // namespace vorn::backend
