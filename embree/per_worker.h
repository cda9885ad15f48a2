#pragma once
// The one per-worker store of the CPU workflows: a value for each worker of a pool, indexed by the worker
// number the pool hands its body (as pbrt's ThreadLocal holds one per thread, but by index, not hashed by
// thread id). Tallies, band weights and the scheduler's scratch all live in one.
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace vorn::embree {

template <class T>
class PerWorker {
public:
    PerWorker() = default;
    PerWorker(int workers, std::function<T()> make)
        : make_(std::move(make)), slots_(static_cast<std::size_t>(workers > 0 ? workers : 0)) {}

    int size() const noexcept { return static_cast<int>(slots_.size()); }

    // The worker's value, made by the worker's first call: each worker sets up only its own, in parallel with
    // the others, and a worker that takes no work makes none. Call it from that worker alone.
    T& of(int worker) {
        std::optional<T>& value = slots_[static_cast<std::size_t>(worker)].value;
        if (!value) value.emplace(make_());
        return *value;
    }

    // The worker's value if it made one, else nullptr; for reading the values back in worker order once
    // the workers are done.
    const T* made(int worker) const noexcept {
        const std::optional<T>& value = slots_[static_cast<std::size_t>(worker)].value;
        return value ? &*value : nullptr;
    }

private:
    // a slot a cache line (and its prefetched pair) of its own, so that workers that write their values'
    // headers (a vector that grows) never share a line
    struct alignas(128) Slot {
        std::optional<T> value;
    };
    std::function<T()> make_;
    std::vector<Slot> slots_;
};

}  // namespace vorn::embree
