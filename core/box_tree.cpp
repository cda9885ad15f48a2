/*
 * Builds the tree by recursive median splits over a working array of items, reordering that array
 * in place. Each node's items stay one contiguous range, so when the recursion ends the array's
 * sequence of indices is the tree's order and the leaf ranges already point into it.
 */
#include "core/box_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorn::backend {

namespace {

constexpr std::uint32_t kLeafItems = 4;

// An item with its box and centre beside it, so that each level of the build reads them in order
// rather than through the order's indices.
struct Item {
    std::uint32_t index;
    std::array<float, 6> box;
    std::array<double, 3> centre;
};

struct Builder {
    std::vector<Item>& items;
    BoxTree& tree;

    // The node of items[first, last); returns its index.
    std::uint32_t node(std::uint32_t first, std::uint32_t last) {
        const auto index = static_cast<std::uint32_t>(tree.nodes.size());
        // The slot is taken before the children are built, which puts the first child at index +
        // 1. The node is filled in a local and stored by index, since the recursion may reallocate
        // the vector.
        tree.nodes.emplace_back();
        BoxTreeNode made;
        constexpr float far = std::numeric_limits<float>::infinity();
        made.lo = {far, far, far};
        made.hi = {-far, -far, -far};
        double spread_lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, spread_hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::uint32_t k = first; k < last; ++k) {
            const Item& item = items[k];
            for (int a = 0; a < 3; ++a) {
                made.lo[a] = std::min(made.lo[a], item.box[a]);
                made.hi[a] = std::max(made.hi[a], item.box[3 + a]);
                spread_lo[a] = std::min(spread_lo[a], item.centre[a]);
                spread_hi[a] = std::max(spread_hi[a], item.centre[a]);
            }
        }
        int axis = 0;
        for (int a = 1; a < 3; ++a) {
            if (spread_hi[a] - spread_lo[a] > spread_hi[axis] - spread_lo[axis]) axis = a;
        }
        // items whose centres coincide cannot be parted: they share a leaf
        if (last - first <= kLeafItems || !(spread_hi[axis] > spread_lo[axis])) {
            made.first = first;
            made.count = last - first;
            tree.nodes[index] = made;
            return index;
        }
        // At least five items get here, so neither half is empty: five split into two and three.
        const std::uint32_t middle = first + (last - first) / 2;
        std::nth_element(items.begin() + first, items.begin() + middle, items.begin() + last,
                         [&](const Item& a, const Item& b) {
                             const double ca = a.centre[axis], cb = b.centre[axis];
                             // Ties fall back to the index, so which items go to each half is
                             // fully determined.
                             return ca != cb ? ca < cb : a.index < b.index;
                         });
        node(first, middle);
        made.first = node(middle, last);
        made.count = 0;
        tree.nodes[index] = made;
        return index;
    }
};

}  // namespace

BoxTree build_box_tree(const std::vector<std::array<float, 6>>& boxes) {
    BoxTree tree;
    std::vector<Item> items;
    for (std::uint32_t i = 0; i < boxes.size(); ++i) {
        const std::array<float, 6>& b = boxes[i];
        // Written as a negation so that a NaN bound fails too; a flat box, lower equal to upper,
        // stays.
        if (!(b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5])) continue;
        Item& item = items.emplace_back(Item{i, b, {}});
        for (int a = 0; a < 3; ++a) item.centre[a] = 0.5 * (double(b[a]) + double(b[3 + a]));
    }
    // A leaf of no items would have count 0, which marks an inner node.
    if (items.empty()) return tree;
    // An estimate, not a bound: ten items with distinct centres reserve 6 nodes but make 7.
    tree.nodes.reserve(2 * (items.size() / kLeafItems + 1));
    Builder{items, tree}.node(0, static_cast<std::uint32_t>(items.size()));
    tree.order.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) tree.order[k] = items[k].index;
    return tree;
}

}  // namespace vorn::backend
