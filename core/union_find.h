#pragma once
// Sets of the numbers 0 .. n-1 joined pair by pair: which points a mesh's triangles connect.
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace vorn::backend {

class UnionFind {
public:
    // n sets of one number each; the storage of an earlier use is kept.
    void reset(std::size_t n) {
        parent_.resize(n);
        std::iota(parent_.begin(), parent_.end(), std::uint32_t{0});
    }

    // The number standing for the set of `node`; the path to it is halved on the way.
    std::uint32_t root(std::uint32_t node) {
        while (parent_[node] != node) node = parent_[node] = parent_[parent_[node]];
        return node;
    }

    // Joins the sets of a and b: false where they were one set already.
    bool join(std::uint32_t a, std::uint32_t b) {
        a = root(a);
        b = root(b);
        if (a == b) return false;
        parent_[a] = b;
        return true;
    }

private:
    std::vector<std::uint32_t> parent_;
};

}  // namespace vorn::backend
